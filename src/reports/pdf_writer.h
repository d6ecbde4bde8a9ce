#pragma once
// The panel's PDF writer: A4 pages in millimetres, single- and multi-line cells, text widths,
// rectangles, images and automatic page breaks, drawn on cairo's PDF surface with the TrueType
// font embedded as a subset. Layout (positions, margins, wrapping, page breaks) lives in this base
// class; a backend only paints, so a recording double sees the same layout as the real document.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::reports {

enum class Align { Left, Center, Right };

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class PdfWriter {
 public:
  //! A4 portrait (210 x 297 mm) or landscape; margins 10 mm; no page yet.
  explicit PdfWriter(bool landscape = false);
  virtual ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  //! The built-in font, available without registration.
  static constexpr std::string_view BUILTIN_FAMILY = "Helvetica";

  virtual void add_page();
  void set_auto_page_break(bool on, double margin);
  //! Registers a TrueType file under `family`; throws when it cannot be read or parsed.
  virtual void add_font(const std::string& family, const std::string& path);
  //! Makes `family` a name of the built-in face (a font file that could not be loaded).
  void add_builtin_alias(const std::string& family);
  //! Selects a registered family (or the built-in one); throws for an unknown family.
  virtual void set_font(const std::string& family, double size_pt);
  void set_font_size(double size_pt);
  const std::string& font_family() const { return family_; }
  double font_size() const { return size_pt_; }
  //! Width of `text` in the current font, mm. Throws when no font is selected.
  virtual double get_string_width(std::string_view text);

  virtual void set_fill_color(int r, int g, int b);
  virtual void set_text_color(int r, int g, int b);
  Rgb fill_color() const { return fill_; }
  Rgb text_color() const { return text_; }
  //! Outline (in black, 0.2 mm) or filled without outline.
  virtual void rect(double x, double y, double w, double h, bool filled);
  //! Places a PNG or JPEG at (x, y), `w` wide, height by the image's proportions; the position
  //! does not move. Throws for a file that cannot be read or decoded.
  virtual void image(const std::string& path, double x, double y, double w);

  double get_x() const { return x_; }
  double get_y() const { return y_; }
  void set_x(double x) { x_ = x; }
  //! Also returns the horizontal position to the left margin.
  void set_y(double y);
  void set_xy(double x, double y);
  //! x to the left margin, y down by `h`.
  virtual void ln(double h);

  //! One line of text in a box; `ln` 0: x moves to the box's right edge, 1: to the left margin
  //! below the box, 2: below the box at the same x. Breaks the page first when the box would cross
  //! the threshold (by more than a text inset).
  virtual void cell(double w, double h, std::string_view text, bool border = false, int ln = 0,
                    Align align = Align::Left, bool fill = false);
  //! Text wrapped into lines of width `w` (a "\n" starts a new line), each line one cell; ends at
  //! the left margin below the last line.
  virtual void multi_cell(double w, double h, std::string_view text, Align align = Align::Left);

  double page_width() const { return page_w_; }
  double page_height() const { return page_h_; }
  double l_margin() const { return l_margin_; }
  double r_margin() const { return r_margin_; }
  double t_margin() const { return t_margin_; }
  //! Page height less the bottom margin of the automatic page break; nothing when it is off.
  virtual std::optional<double> page_break_trigger() const;
  int page_count() const { return pages_; }

  //! The finished document. Throws on a drawing error; the writer is unusable afterwards.
  std::string output();

 protected:
  virtual void backend_begin_page(double w_mm, double h_mm) = 0;
  virtual void backend_add_font(const std::string& family, const std::string& path) = 0;
  virtual void backend_select_font(const std::string& family, double size_pt) = 0;
  virtual double backend_text_width(std::string_view text) = 0;
  virtual void backend_fill_rect(double x, double y, double w, double h, Rgb colour) = 0;
  virtual void backend_stroke_rect(double x, double y, double w, double h) = 0;
  //! Text with its baseline at (x, y).
  virtual void backend_text(double x, double y, std::string_view text, Rgb colour) = 0;
  //! Draws the image and returns its height in mm for width `w`; throws when it cannot.
  virtual double backend_image(const std::string& path, double x, double y, double w) = 0;
  virtual std::string backend_finish() = 0;

  //! Registered families (the built-in one is always known).
  bool knows_family(const std::string& family) const;

 private:
  double page_w_, page_h_;
  double l_margin_ = 10, t_margin_ = 10, r_margin_ = 10;
  double cell_margin_ = 1.0;
  bool auto_break_ = false;
  double b_margin_ = 20;
  double x_ = 10, y_ = 10;
  int pages_ = 0;
  std::string family_;
  double size_pt_ = 0;
  Rgb fill_{255, 255, 255}, text_{0, 0, 0};
  std::string families_;  // "\n"-separated registered names
};

//! A writer drawing with cairo (PDF surface) and FreeType. A missing font file is the caller's to
//! handle (register nothing and select the built-in family, a system sans face with Polish letters).
std::unique_ptr<PdfWriter> make_pdf_writer(bool landscape = false);

}  // namespace brenmoor::reports
