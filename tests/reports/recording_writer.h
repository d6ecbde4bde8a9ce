/*
 * Stands in for the PDF backend: the layout calls still run through the base PdfWriter, which
 * keeps the cursor and pages, while the backend hooks draw nothing. The overrides append an Op to
 * one shared log, in call order, for tests to read directly or filter by kind. Public switches
 * make measuring, images or the page-break threshold fail on demand.
 */
#pragma once
// A PdfWriter that paints nothing and records every drawing call with its position, measuring
// every code point as 2 mm wide, so tests can check the layout in millimetres.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "reports/pdf_writer.h"
#include "reports/text_util.h"

namespace brenmoor::reports::testing {

// What x and y mean depends on the kind: the cursor before the call for cells and line feeds, the
// given coordinates for rectangles, images and text, and the cursor after the call for a page.
struct Op {
  std::string kind;  // "cell", "multi_cell", "rect", "fill_rect", "image", "ln", "page", "text"
  double x = 0, y = 0, w = 0, h = 0;
  std::string text;
  Rgb colour;
  Align align = Align::Left;
  bool border = false, fill = false;
  int page = 0;
};

class RecordingWriter : public PdfWriter {
 public:
  explicit RecordingWriter(bool landscape = false) : PdfWriter(landscape) {}
  // Shared, so a test that holds a copy of the pointer can still read the log after the writer is
  // gone.
  std::shared_ptr<std::vector<Op>> log = std::make_shared<std::vector<Op>>();
  double char_width = 2.0;
  bool measuring_fails = false;
  bool no_threshold = false;
  bool image_fails = false;

  std::vector<Op> of(const std::string& kind) const {
    std::vector<Op> out;
    for (const auto& o : *log)
      if (o.kind == kind) out.push_back(o);
    return out;
  }

  void cell(double w, double h, std::string_view text, bool border, int ln, Align align, bool fill) override {
    // Built before the base call, which moves the cursor, so x is where the cell starts.
    Op o{"cell", get_x(), get_y(), w, h, std::string(text), text_color(), align, border, fill, page_count()};
    PdfWriter::cell(w, h, text, border, ln, align, fill);
    o.page = page_count();
    if (o.page != pages_before_) o.y = t_margin();  // broke the page first
    pages_before_ = page_count();
    log->push_back(o);
  }
  void multi_cell(double w, double h, std::string_view text, Align align) override {
    // Logged before the base call, so whatever that call logs comes after this entry.
    log->push_back({"multi_cell", get_x(), get_y(), w, h, std::string(text), text_color(), align, false, false,
                   page_count()});
    PdfWriter::multi_cell(w, h, text, align);
  }
  void rect(double x, double y, double w, double h, bool filled) override {
    // An outline is marked as border and a filled box as fill, never both; the colour is the
    // current fill colour in either case.
    log->push_back({filled ? "fill_rect" : "rect", x, y, w, h, "", fill_color(), Align::Left, !filled, filled,
                   page_count()});
    PdfWriter::rect(x, y, w, h, filled);
  }
  void ln(double h) override {
    log->push_back({"ln", get_x(), get_y(), 0, h, "", {}, Align::Left, false, false, page_count()});
    PdfWriter::ln(h);
  }
  void add_page() override {
    // The base call comes first, so the entry carries the new page's number.
    PdfWriter::add_page();
    pages_before_ = page_count();
    log->push_back({"page", get_x(), get_y(), 0, 0, "", {}, Align::Left, false, false, page_count()});
  }
  std::optional<double> page_break_trigger() const override {
    if (no_threshold) return std::nullopt;
    return PdfWriter::page_break_trigger();
  }

 protected:
  void backend_begin_page(double, double) override {}
  void backend_add_font(const std::string&, const std::string& path) override {
    // Nothing is loaded; the file is opened just so that a wrong font path throws.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    std::fclose(f);
  }
  void backend_select_font(const std::string&, double) override {}
  double backend_text_width(std::string_view text) override {
    if (measuring_fails) throw std::runtime_error("no metrics");
    // Counts code points, not bytes: "zażółć" is 6 long and 12 mm wide by default, though it takes
    // 10 bytes.
    return char_width * static_cast<double>(detail::utf8_length(text));
  }
  void backend_fill_rect(double, double, double, double, Rgb) override {}
  void backend_stroke_rect(double, double, double, double) override {}
  void backend_text(double x, double y, std::string_view text, Rgb c) override {
    log->push_back({"text", x, y, 0, 0, std::string(text), c, Align::Left, false, false, page_count()});
  }
  double backend_image(const std::string& path, double x, double y, double w) override {
    if (image_fails) throw std::runtime_error("damaged image");
    log->push_back({"image", x, y, w, w / 2, path, {}, Align::Left, false, false, page_count()});
    // Images are taken as half as high as wide, so one 40 mm wide moves the layout by a known 20
    // mm.
    return w / 2;
  }
  std::string backend_finish() override { return "%PDF-recorded"; }

 private:
  int pages_before_ = 0;
};

}  // namespace brenmoor::reports::testing
