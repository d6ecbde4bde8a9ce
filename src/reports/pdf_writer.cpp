/*
 * Turns layout calls in millimetres into a PDF held in memory. The base class keeps the position,
 * margins, font and colours, decides line and page breaks, and passes finished coordinates to the
 * backend_ methods, which the cairo class implements. A font must be selected before text is
 * measured or drawn, while a page is started on demand by the first cell or by output(). cairo
 * streams the document into a string, which output() hands over at the end.
 */
#include "reports/pdf_writer.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "reports/text_util.h"

namespace brenmoor::reports {

namespace {
// A text line may overhang its row's box by the row's text inset without breaking the page.
constexpr double kBreakTolerance = 0.5;
constexpr double kA4Short = 210.0, kA4Long = 297.0;
}  // namespace

PdfWriter::PdfWriter(bool landscape)
    : page_w_(landscape ? kA4Long : kA4Short), page_h_(landscape ? kA4Short : kA4Long) {}

PdfWriter::~PdfWriter() = default;

// Both the list and the name are wrapped in newlines so that only a whole name matches: with
// "DejaVu" registered, "Deja" stays unknown, and so does an empty name.
bool PdfWriter::knows_family(const std::string& family) const {
  if (family == BUILTIN_FAMILY) return true;
  return ("\n" + families_).find("\n" + family + "\n") != std::string::npos;
}

void PdfWriter::add_page() {
  ++pages_;
  backend_begin_page(page_w_, page_h_);
  x_ = l_margin_;
  y_ = t_margin_;
  // A backend may lose its font state between pages, so the current font is selected again. A page
  // may also come before the first set_font(), and then there is nothing to select.
  if (!family_.empty()) backend_select_font(family_, size_pt_);
}

void PdfWriter::set_auto_page_break(bool on, double margin) {
  auto_break_ = on;
  b_margin_ = margin;
}

void PdfWriter::add_font(const std::string& family, const std::string& path) {
  // A repeated registration is ignored and the first file stays. The built-in name is let through
  // because it counts as known from the start; a file added under it is then used in place of the
  // system face.
  if (knows_family(family) && family != BUILTIN_FAMILY) return;
  backend_add_font(family, path);
  // The name is recorded after the backend has accepted the file. When that throws, the family
  // stays unknown and add_builtin_alias() can still claim the name.
  families_ += family + "\n";
}

// Records the name without giving the backend a face for it. backend_select_font() then finds no
// entry and falls back to the system sans face.
void PdfWriter::add_builtin_alias(const std::string& family) {
  if (!knows_family(family)) families_ += family + "\n";
}

void PdfWriter::set_font(const std::string& family, double size_pt) {
  if (!knows_family(family)) throw std::runtime_error("Undefined font: " + family);
  family_ = family;
  size_pt_ = size_pt;
  backend_select_font(family_, size_pt_);
}

void PdfWriter::set_font_size(double size_pt) {
  if (family_.empty()) throw std::runtime_error("No font selected");
  size_pt_ = size_pt;
  backend_select_font(family_, size_pt_);
}

double PdfWriter::get_string_width(std::string_view text) {
  if (family_.empty()) throw std::runtime_error("No font selected");
  return backend_text_width(text);
}

void PdfWriter::set_fill_color(int r, int g, int b) { fill_ = {r, g, b}; }
void PdfWriter::set_text_color(int r, int g, int b) { text_ = {r, g, b}; }

void PdfWriter::rect(double x, double y, double w, double h, bool filled) {
  if (filled)
    backend_fill_rect(x, y, w, h, fill_);
  else
    backend_stroke_rect(x, y, w, h);
}

void PdfWriter::image(const std::string& path, double x, double y, double w) { backend_image(path, x, y, w); }

void PdfWriter::set_y(double y) {
  x_ = l_margin_;
  y_ = y;
}

void PdfWriter::set_xy(double x, double y) {
  // set_y() puts x back at the left margin, so x has to be assigned after it.
  set_y(y);
  x_ = x;
}

void PdfWriter::ln(double h) {
  x_ = l_margin_;
  y_ += h;
}

std::optional<double> PdfWriter::page_break_trigger() const {
  if (!auto_break_) return std::nullopt;
  return page_h_ - b_margin_;
}

void PdfWriter::cell(double w, double h, std::string_view text, bool border, int ln, Align align, bool fill) {
  if (pages_ == 0) add_page();
  // With a 20 mm bottom margin on a portrait page the threshold is 277 mm: a 7 mm box at y 270.5
  // ends at 277.5 and stays, one at 270.6 moves to a new page. add_page() resets x, so it is put
  // back to keep a cell in its column.
  if (auto_break_ && y_ + h > page_h_ - b_margin_ + kBreakTolerance) {
    const double x = x_;
    add_page();
    x_ = x;
  }
  // Zero means up to the right margin, taken from the x in force after a page break: 190 mm from
  // the left margin of a portrait page.
  if (w == 0) w = page_w_ - r_margin_ - x_;
  if (fill) backend_fill_rect(x_, y_, w, h, fill_);
  if (border) backend_stroke_rect(x_, y_, w, h);
  if (!text.empty()) {
    // Nothing clips the text. One wider than the box runs past its edge, and past both edges when
    // centred.
    const double tw = get_string_width(text);
    const double dx = align == Align::Right ? w - cell_margin_ - tw
                      : align == Align::Center ? (w - tw) / 2
                                               : cell_margin_;
    // The baseline lies 0.3 of the font size below the middle of the box, which makes the letters
    // look centred. At 10 pt (3.53 mm) in a 7 mm box it is 3.5 + 1.06 = 4.56 mm from the top.
    const double size_mm = size_pt_ * 25.4 / 72.0;
    backend_text(x_ + dx, y_ + 0.5 * h + 0.3 * size_mm, text, text_);
  }
  if (ln > 0) {
    y_ += h;
    if (ln == 1) x_ = l_margin_;
  } else {
    x_ += w;
  }
}

// Wraps the whole text first and draws afterwards. Each paragraph is decoded to code points, so a
// cut inside a word cannot split a UTF-8 sequence, and the candidate line is measured again for
// each added character.
void PdfWriter::multi_cell(double w, double h, std::string_view text, Align align) {
  if (w == 0) w = page_w_ - r_margin_ - x_;
  const double wmax = w - 2 * cell_margin_;
  std::vector<std::string> lines;
  std::string rest(text);
  std::size_t start = 0;
  while (true) {
    const auto nl = rest.find('\n', start);
    const auto para = detail::to_u32(rest.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    // Greedy: break at the last blank that fits, else inside the word.
    std::size_t i = 0;
    // An empty paragraph still takes one line, so blank lines in the text keep their height.
    if (para.empty()) lines.emplace_back();
    while (i < para.size()) {
      std::size_t end = i, last_space = std::u32string::npos;
      while (end < para.size()) {
        // The blank is noted before the width test, so a blank that itself overflows still serves
        // as the break: in "abc def" with room for just "abc", the line is "abc" and the next
        // starts at "d".
        if (para[end] == U' ') last_space = end;
        if (get_string_width(detail::to_utf8(para.substr(i, end - i + 1))) > wmax) break;
        ++end;
      }
      if (end >= para.size()) {
        lines.push_back(detail::to_utf8(para.substr(i)));
        break;
      }
      // A blank at the very start of the line is no use as a break, as it would give an empty
      // line. The blank chosen is dropped, and further ones after it open the next line.
      if (last_space != std::u32string::npos && last_space > i) {
        lines.push_back(detail::to_utf8(para.substr(i, last_space - i)));
        i = last_space + 1;
      } else {
        // At least one character is taken even when none fits, otherwise a very narrow column
        // would loop forever.
        const std::size_t take = end > i ? end - i : 1;
        lines.push_back(detail::to_utf8(para.substr(i, take)));
        i += take;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Mode 2 keeps x, so the lines stay in one column, and each cell checks the page threshold
  // itself, so a long text can continue on the next page.
  for (const auto& l : lines) cell(w, h, l, false, 2, align, false);
  x_ = l_margin_;
}

std::string PdfWriter::output() {
  // A writer that was never drawn on still yields a document with one blank page.
  if (pages_ == 0) add_page();
  return backend_finish();
}

namespace {

struct FontFaceDeleter {
  void operator()(cairo_font_face_t* f) const { cairo_font_face_destroy(f); }
};
using FontFacePtr = std::unique_ptr<cairo_font_face_t, FontFaceDeleter>;
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + path);
  return ss.str();
}

// Width and height from a JPEG's start-of-frame marker; throws for a file that is not a JPEG.
std::pair<int, int> jpeg_size(const std::string& d) {
  std::size_t i = 2;
  while (i + 9 < d.size()) {
    if (static_cast<unsigned char>(d[i]) != 0xFF) throw std::runtime_error("Damaged JPEG image");
    const auto marker = static_cast<unsigned char>(d[i + 1]);
    // Extra 0xFF bytes may pad the space before a marker; they are stepped over one at a time.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const std::size_t len = (static_cast<unsigned char>(d[i + 2]) << 8) | static_cast<unsigned char>(d[i + 3]);
    // Frame markers share their range with C4, C8 and CC, which carry no picture size and are
    // skipped like other segments.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Height comes before width, after the marker, the length and one precision byte: 01 2C 02
      // 58 means 300 high and 600 wide.
      const int h = (static_cast<unsigned char>(d[i + 5]) << 8) | static_cast<unsigned char>(d[i + 6]);
      const int w = (static_cast<unsigned char>(d[i + 7]) << 8) | static_cast<unsigned char>(d[i + 8]);
      if (w <= 0 || h <= 0) break;
      return {w, h};
    }
    if (len < 2) break;
    // The length counts its own two bytes but not the marker. A segment at offset 2 with length 16
    // leads to offset 20; a length under 2 is impossible and ends the search.
    i += 2 + len;
  }
  throw std::runtime_error("Damaged JPEG image");
}

struct PngReader {
  const std::string* data;
  std::size_t pos = 0;
};

// Feeds cairo from memory. A request beyond the end fails as a whole, so a truncated PNG ends in
// an error status, not in a partial copy.
cairo_status_t png_read(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->pos + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data->data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Logos are small; a header that claims more pixels than this is refused before any allocation.
constexpr long long kMaxImagePixels = 40'000'000;

class CairoPdfWriter final : public PdfWriter {
 public:
  explicit CairoPdfWriter(bool landscape) : PdfWriter(landscape) {
    // cairo measures PDF pages in points. The scale set below makes one user unit a millimetre, so
    // the layout's coordinates, widths and font sizes need no further conversion.
    surface_ = cairo_pdf_surface_create_for_stream(&CairoPdfWriter::write_cb, this, page_width() * 72 / 25.4,
                                                   page_height() * 72 / 25.4);
    cr_ = cairo_create(surface_);
    cairo_scale(cr_, 72 / 25.4, 72 / 25.4);
    // Hinting would round glyph widths to a pixel grid, and measured text would no longer match
    // its size in the PDF.
    auto* opts = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr_, opts);
    cairo_font_options_destroy(opts);
    check("cairo PDF surface");
  }
  ~CairoPdfWriter() override {
    // Destroying an unfinished surface still writes through write_cb, which is possible here
    // because buffer_ outlives the destructor's body.
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }

 protected:
  void backend_begin_page(double, double) override {
    // A page is closed when the next one starts; finishing the surface closes the last, so no
    // empty page trails the document.
    if (started_) cairo_show_page(cr_);
    started_ = true;
    check("new page");
  }

  void backend_add_font(const std::string& family, const std::string& path) override {
    read_all(path);  // unreadable: the error names the file
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FILE, reinterpret_cast<const FcChar8*>(path.c_str()));
    FcPatternAddInteger(pat, FC_INDEX, 0);
    FontFacePtr face(cairo_ft_font_face_create_for_pattern(pat));
    // The face holds its own reference to the pattern, so ours can go at once.
    FcPatternDestroy(pat);
    // Loading is lazy: make a scaled font now so a file that is no font fails here.
    cairo_matrix_t m, id;
    cairo_matrix_init_scale(&m, 10, 10);
    cairo_matrix_init_identity(&id);
    auto* opts = cairo_font_options_create();
    cairo_scaled_font_t* sf = cairo_scaled_font_create(face.get(), &m, &id, opts);
    cairo_font_options_destroy(opts);
    const auto st = cairo_scaled_font_status(sf);
    cairo_scaled_font_destroy(sf);
    if (st != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error("Cannot load font " + path + ": " + cairo_status_to_string(st));
    // Reached only by a face that loaded. The map keeps it alive for later selections.
    fonts_[family] = std::move(face);
  }

  void backend_select_font(const std::string& family, double size_pt) override {
    auto it = fonts_.find(family);
    if (it != fonts_.end()) {
      cairo_set_font_face(cr_, it->second.get());
    } else {
      // The built-in face: the system sans through fontconfig (DejaVu Sans on Debian), which
      // covers Polish letters.
      cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    }
    cairo_set_font_size(cr_, size_pt * 25.4 / 72.0);
    check("font");
  }

  double backend_text_width(std::string_view text) override {
    if (text.empty()) return 0;
    // Measures the same filtered text that backend_text() draws; otherwise dropped characters
    // would shift right-aligned and centred cells.
    const std::string s = drawable(text);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    check("text width");
    return ext.x_advance;
  }

  void backend_fill_rect(double x, double y, double w, double h, Rgb c) override {
    cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }

  void backend_stroke_rect(double x, double y, double w, double h) override {
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_set_line_width(cr_, 0.2);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_stroke(cr_);
  }

  void backend_text(double x, double y, std::string_view text, Rgb c) override {
    const std::string s = drawable(text);
    cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, s.c_str());
    check("text");
  }

  // The format is told from the leading bytes, not from the file name.
  double backend_image(const std::string& path, double x, double y, double w) override {
    const std::string data = read_all(path);
    SurfacePtr img;
    int iw = 0, ih = 0;
    if (data.size() >= 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
      PngReader r{&data};
      img.reset(cairo_image_surface_create_from_png_stream(&png_read, &r));
      if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("Damaged PNG image");
      iw = cairo_image_surface_get_width(img.get());
      ih = cairo_image_surface_get_height(img.get());
    } else if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
               static_cast<unsigned char>(data[1]) == 0xD8) {
      std::tie(iw, ih) = jpeg_size(data);
      if (static_cast<long long>(iw) * ih > kMaxImagePixels) throw std::runtime_error("JPEG image too large");
      img.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, iw, ih));
      // The PDF carries the JPEG bytes themselves; the blank pixels are never used.
      auto* copy = new std::string(data);
      const auto st = cairo_surface_set_mime_data(
          img.get(), CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()), copy->size(),
          [](void* p) { delete static_cast<std::string*>(p); }, copy);
      // cairo calls the deleter only once it has accepted the data. After a failure the copy is
      // still ours to delete.
      if (st != CAIRO_STATUS_SUCCESS) {
        delete copy;
        throw std::runtime_error("JPEG image not accepted");
      }
    } else {
      throw std::runtime_error("Unsupported image format: " + path);
    }
    if (iw <= 0 || ih <= 0) throw std::runtime_error("Empty image: " + path);
    // One factor serves both directions and keeps the proportions: a 400 x 100 pixel image placed
    // 40 mm wide is scaled by 0.1 and returns a height of 10 mm. The save and restore around it
    // bring back the millimetre scale.
    const double scale = w / iw;
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, scale, scale);
    cairo_set_source_surface(cr_, img.get(), 0, 0);
    cairo_paint(cr_);
    cairo_restore(cr_);
    check("image");
    return ih * scale;
  }

  // Finishing the surface writes the rest of the document through write_cb, so the buffer is taken
  // after it, and the status is read before the surface is destroyed.
  std::string backend_finish() override {
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    const auto st = cairo_surface_status(surface_);
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("PDF output: ") + cairo_status_to_string(st));
    return std::move(buffer_);
  }

 private:
  static cairo_status_t write_cb(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<CairoPdfWriter*>(closure)->buffer_.append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  }
  // The text without the characters the current face has no glyph for (an emoji in DejaVu Sans):
  // they would print as empty boxes.
  std::string drawable(std::string_view text) {
    // Plain ASCII, the common case, skips the font lookup.
    if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
      return std::string(text);
    cairo_scaled_font_t* sf = cairo_get_scaled_font(cr_);
    FT_Face face = sf ? cairo_ft_scaled_font_lock_face(sf) : nullptr;
    // Without a FreeType face there is nothing to look glyphs up in, so the text goes through
    // unchanged. A locked face must be unlocked before cairo uses the font again.
    if (!face) return std::string(text);
    std::u32string kept;
    for (char32_t cp : detail::to_u32(text))
      if (cp < 0x80 || FT_Get_Char_Index(face, cp) != 0) kept.push_back(cp);
    cairo_ft_scaled_font_unlock_face(sf);
    return detail::to_utf8(kept);
  }
  // A cairo context keeps its first error and ignores later drawing, so a failed rectangle shows
  // up at the next checked call.
  void check(const char* what) {
    if (!cr_) throw std::runtime_error("PDF writer already finished");
    const auto st = cairo_status(cr_);
    if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(st));
  }

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  bool started_ = false;
  std::string buffer_;
  std::map<std::string, FontFacePtr> fonts_;
};

}  // namespace

std::unique_ptr<PdfWriter> make_pdf_writer(bool landscape) { return std::make_unique<CairoPdfWriter>(landscape); }

}  // namespace brenmoor::reports
