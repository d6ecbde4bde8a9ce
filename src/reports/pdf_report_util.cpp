/*
 * Supplies the shared drawing layer of the PDF reports: font choice, colours, the page head, cell
 * text fitting and table rows. The drawing functions work on a PdfWriter passed in by the caller
 * and hand state on through its cursor, font and colours, so call order matters: register_dejavu
 * first, then the head, the table header and the rows, each starting where the previous one left
 * the cursor. Cell values arrive as JSON, become text through detail::text_form, and are measured
 * with the writer's current font before they are wrapped or cut. Column widths can be proposed
 * from the headers, then shifted towards columns whose words would break. Older backup rows are
 * brought to seven cells at the end.
 */
#include "reports/pdf_report_util.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "base/env.h"
#include "base/translations.h"
#include "metadata/app_zone.h"
#include "reports/text_util.h"
#include "util/text.h"

namespace brenmoor::reports {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- fonts, colours, head

std::string dejavu_font_path(const std::string& base_dir) {
  // The font ships in the static folder, which may live apart from the program (KELTO_STATIC_DIR,
  // as `scripts/run` sets it and the web front reads it).
  const std::string static_dir = util::trim(base::env_text("KELTO_STATIC_DIR"));
  // A set KELTO_STATIC_DIR replaces the whole static folder, so "fonts" sits directly below it.
  // When it is empty, a base_dir of /opt/app gives /opt/app/static/fonts/DejaVuSans.ttf.
  const fs::path root = static_dir.empty() ? fs::path(base_dir) / "static" : fs::path(static_dir);
  return (root / "fonts" / "DejaVuSans.ttf").string();
}

namespace {
bool exists(const std::string& p) {
  // The error_code overload turns a file system error, such as a folder that may not be read, into
  // false instead of an exception that would end the report.
  std::error_code ec;
  return fs::exists(p, ec);
}
}  // namespace

// The result tells whether the font file exists, not whether it loaded. pdf_font_name makes the
// same existence test and then returns REPORT_FONT_FAMILY, so this must run on the writer before
// draw_report_chrome selects that family.
bool register_dejavu(PdfWriter& pdf, const std::string& base_dir, double size) {
  const auto path = dejavu_font_path(base_dir);
  const std::string family(REPORT_FONT_FAMILY);
  if (!exists(path)) {
    pdf.set_font(std::string(PdfWriter::BUILTIN_FAMILY), size);
    return false;
  }
  try {
    pdf.add_font(family, path);
  } catch (const std::exception& e) {
    // The file is there but cannot be loaded. The alias puts the built-in face under the report
    // family's name, so later code can go on selecting that name.
    spdlog::warn("register_dejavu: {}", e.what());
    pdf.add_builtin_alias(family);
  }
  pdf.set_font(family, size);
  return true;
}

std::string pdf_font_name(const std::string& base_dir) {
  return exists(dejavu_font_path(base_dir)) ? std::string(REPORT_FONT_FAMILY) : std::string(PdfWriter::BUILTIN_FAMILY);
}

// Reads "#RRGGBB" or "#RGB", with or without the "#"; empty text, another length or a non-hex
// character gives dflt. "1a2" becomes "11aa22" and so {17, 170, 34}.
RgbColor parse_hex_rgb(const ordered_json& value, RgbColor dflt) {
  std::string s = detail::strip(detail::text_form(value));
  if (s.empty()) return dflt;
  if (s[0] != '#') s = "#" + s;
  const auto hex = s.substr(1);
  if (hex.size() != 3 && hex.size() != 6) return dflt;
  // Checked before std::stoi, which would read "1x" as 1 and throw on "xx".
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return dflt;
  std::string six = hex;
  if (hex.size() == 3) six = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
  auto ch = [&](int i) { return std::stoi(six.substr(i, 2), nullptr, 16); };
  return {ch(0), ch(2), ch(4)};
}

RgbColor lighten_rgb(RgbColor rgb, double factor) {
  // Moves each channel towards 255 by the given share: 0 keeps the colour, 1 gives white. A
  // channel of 100 with factor 0.78 becomes 100 + 155 * 0.78 = 220.9, rounded to 221.
  const double f = std::clamp(factor, 0.0, 1.0);
  // nearbyint rounds half to even in the default rounding mode.
  auto up = [&](int c) { return static_cast<int>(std::nearbyint(c + (255 - c) * f)); };
  return {up(rgb.r), up(rgb.g), up(rgb.b)};
}

// The tests run from specific to general and the first match decides, so their order is part of
// the result. Text that matches none of them is grey, like an empty status or a dash.
RgbColor status_rgb(const ordered_json& status_text) {
  const auto raw = detail::strip(detail::text_form(status_text));
  const auto s = util::upper_ascii(raw);
  constexpr RgbColor grey{50, 50, 50}, green{22, 120, 60}, red{180, 40, 40}, amber{180, 110, 20};
  // A status in the report's language: the Polish error word.
  if (raw.starts_with("Błąd") || raw.starts_with("BŁĄD")) return red;
  if (s.empty() || s == "-" || s == "\u2014" || s == "\u2013") return grey;
  // The blank in "OK " lets "OK (gzip)" through but not "OKAY", which ends up grey.
  if (s == "OK" || s.rfind("OK ", 0) == 0 || s == "SUCCESS" || s == "PASSED") return green;
  // These words match anywhere in the text, so "FAILED" and "CANCELLED" count too. They come
  // before the warning test, which makes "WARNING: FAILED" red rather than amber.
  for (const char* bad : {"ERROR", "FAIL", "NO_BACKUP", "CANCEL", "DENIED"})
    if (s.find(bad) != std::string::npos) return red;
  if (s.find("WARN") != std::string::npos || s == "SKIPPED") return amber;
  return grey;
}

double page_content_width(const PdfWriter& pdf) { return pdf.page_width() - pdf.l_margin() - pdf.r_margin(); }

void draw_accent_bar(PdfWriter& pdf, RgbColor accent_rgb, double height) {
  const double x = pdf.l_margin(), y = pdf.get_y(), w = page_content_width(pdf);
  pdf.set_fill_color(accent_rgb.r, accent_rgb.g, accent_rgb.b);
  pdf.rect(x, y, w, height, true);
  // Leaves the cursor 3 mm below the bar, where the logo and the title both start.
  pdf.set_y(y + height + 3);
}

// A section without lines draws nothing, not even its heading.
void draw_report_section(PdfWriter& pdf, const ReportSection& section, double width) {
  if (section.lines.empty()) return;
  // Kept so that the caller's font size can be put back at the end; 8 is used if the writer
  // reports no positive size.
  const double size = pdf.font_size();
  pdf.ln(6);
  pdf.set_text_color(0, 0, 0);
  pdf.set_font_size(10);
  pdf.multi_cell(width, 6, section.heading);
  pdf.set_font_size(8);
  for (const auto& line : section.lines) pdf.multi_cell(width, 4.5, line);
  pdf.set_font_size(size > 0 ? size : 8);
}

namespace {
constexpr std::string_view kConsoleTitle = "Brenmoor – Database backup console";
// The heads earlier versions and the factory settings stored.
constexpr std::string_view kShippedHeadPrefix = "Brenmoor – Panel ";
}  // namespace

std::string console_title(const std::string& lang) { return base::get_text(lang, kConsoleTitle); }

// A stored head that is the standard title, its Polish translation or a shipped older head is
// shown in the report's language. Other text stays as entered, apart from trimming, and an empty
// head stays empty, which makes draw_report_chrome leave the brand line out.
std::string report_header_in(std::string_view stored, const std::string& lang) {
  const std::string head = util::trim(std::string(stored));
  if (head == kConsoleTitle || head == base::get_text("pl", kConsoleTitle) || head.starts_with(kShippedHeadPrefix))
    return console_title(lang);
  return head;
}

// Draws from top to bottom: accent bar, logo, brand, title, subtitle and time line. The cursor
// ends below the head, ready for the table.
void draw_report_chrome(PdfWriter& pdf, const ReportChrome& c) {
  const std::string font = pdf_font_name(c.base_dir);
  // A caller whose table is not as wide as the page content passes content_width, so that the head
  // is centred over the table.
  const double usable = c.content_width ? *c.content_width : page_content_width(pdf);
  draw_accent_bar(pdf, c.accent_rgb);

  bool logo_drawn = false;
  if (c.show_logo) {
    fs::path logo = c.logo_path.empty() ? fs::path(c.base_dir) / "static" / "logo.png" : fs::path(c.logo_path);
    // A relative logo path counts from the program folder, not from the directory the process was
    // started in.
    if (logo.is_relative()) logo = fs::path(c.base_dir) / logo;
    if (exists(logo.string())) {
      try {
        pdf.image(logo.string(), pdf.l_margin(), pdf.get_y(), 38);
        // Set only after the image call returned, so a logo that throws neither indents the title
        // nor reserves height below.
        logo_drawn = true;
      } catch (const std::exception&) {
        // A logo that cannot be drawn leaves the head as without one.
      }
    }
  }
  const double title_x = pdf.l_margin() + (logo_drawn ? 42 : 0);
  // With a logo the text loses the 42 mm it is indented by, but keeps at least 40 mm: a usable
  // width of 70 would leave 28, so 40 is taken.
  const double title_w = std::max(40.0, logo_drawn ? usable - 42 : usable);
  const double y0 = pdf.get_y();
  pdf.set_xy(title_x, y0);

  pdf.set_text_color(c.accent_rgb.r, c.accent_rgb.g, c.accent_rgb.b);
  pdf.set_font(font, 13);
  const auto brand = detail::strip(report_header_in(c.header_text, c.lang));
  if (!brand.empty()) pdf.multi_cell(title_w, 6, brand, Align::Center);
  // x is set again before each text block so that title and subtitle share the brand line's left
  // edge instead of starting under the logo.
  pdf.set_x(title_x);
  pdf.set_font(font, 12);
  pdf.multi_cell(title_w, 6, c.title, Align::Center);
  if (!c.subtitle.empty()) {
    pdf.set_x(title_x);
    pdf.set_text_color(70, 70, 70);
    pdf.set_font(font, 10);
    pdf.multi_cell(title_w, 5, c.subtitle, Align::Center);
  }
  pdf.set_text_color(0, 0, 0);
  // Beside a logo the head takes at least 22 mm, so what follows does not run across the picture;
  // a longer title or subtitle pushes it further down.
  if (logo_drawn)
    pdf.set_y(std::max(pdf.get_y(), y0 + 22));
  else
    pdf.ln(2);
  if (c.show_generated_at) {
    pdf.set_font(font, 8);
    pdf.set_text_color(90, 90, 90);
    pdf.cell(usable, 5, c.generated_label + " " + metadata::app_time_now_text(c.lang), false, 1, Align::Center);
    pdf.set_text_color(0, 0, 0);
    pdf.ln(3);
  } else {
    pdf.ln(2);
  }
}

// ---------------------------------------------------------------- cell text

double _string_width(PdfWriter& pdf, std::string_view text) {
  // A measuring error does not end the report: the width is then estimated at 2.2 mm per
  // character, so ten characters count as 22 mm.
  try {
    return pdf.get_string_width(text);
  } catch (const std::exception&) {
    return 2.2 * static_cast<double>(detail::utf8_length(text));
  }
}

namespace {

// Line breaks become blanks, runs of white space one blank, no blanks at the ends.
std::u32string normalise(const ordered_json& value) {
  const auto u = detail::to_u32(detail::text_form(value));
  std::u32string out;
  bool pending = false;
  for (char32_t c : u) {
    if (c == U'\r' || c == U'\n' || detail::is_unicode_space(c)) {
      // The blank is only noted here and written before the next visible character. Leading white
      // space notes nothing because out is still empty, and trailing white space is never written.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(U' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

double width32(PdfWriter& pdf, std::u32string_view s) { return _string_width(pdf, detail::to_utf8(s)); }

const std::u32string kEllipsis = U"\u2026";

}  // namespace

// Cuts text to one line, with an ellipsis if anything was dropped. Works on whole code points, so
// a multi-byte character is not split.
std::string fit_cell_text(PdfWriter& pdf, const ordered_json& text, double max_width_mm) {
  const auto t = normalise(text);
  if (t.empty()) return "";
  // The same 0.5 mm allowance as in wrap_cell_lines, so both agree on what fits.
  const double limit = max_width_mm - 0.5;
  if (width32(pdf, t) <= limit) return detail::to_utf8(t);
  // Binary search for the longest prefix that fits together with the ellipsis. With ten characters
  // and an ellipsis of 2 mm each and a limit of 12, mid is 5 (fits), 8 (too wide), 6 (too wide),
  // and five characters remain.
  std::size_t lo = 0, hi = t.size();
  while (lo < hi) {
    // Rounded up so that lo = mid makes progress: with lo 3 and hi 4, rounding down would give 3
    // again and loop forever.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (width32(pdf, t.substr(0, mid) + kEllipsis) <= limit)
      lo = mid;
    else
      hi = mid - 1;
  }
  // If not even one character fits, the ellipsis alone stands for the text, however narrow the
  // cell.
  return detail::to_utf8(lo > 0 ? t.substr(0, lo) + kEllipsis : kEllipsis);
}

// Fills lines greedily with whole words and breaks a word only when it is wider than the cell. The
// result has at least one entry, "" for empty text, which draw_table_header relies on when it
// takes front().
std::vector<std::string> wrap_cell_lines(PdfWriter& pdf, const ordered_json& text, double max_width_mm,
                                         int max_lines) {
  const auto t = normalise(text);
  if (t.empty()) return {""};
  const double limit = max_width_mm - 0.5;
  // Tested after a line has been added, so a max_lines below 1 acts like 1. The signed comparison
  // keeps a negative limit from turning into a huge unsigned one.
  const auto at_limit = [&](const std::vector<std::u32string>& lines) {
    return static_cast<long long>(lines.size()) >= static_cast<long long>(max_lines);
  };
  std::vector<std::u32string> words;
  // normalise leaves single blanks and none at the ends, so no empty word arises. For "a bc" the
  // cuts are at 1 and 4, and i = 5 ends the loop.
  for (std::size_t i = 0; i <= t.size();) {
    auto sp = t.find(U' ', i);
    if (sp == std::u32string::npos) sp = t.size();
    words.push_back(t.substr(i, sp - i));
    i = sp + 1;
  }
  std::vector<std::u32string> lines;
  std::u32string cur;
  auto done = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(detail::to_utf8(l));
    if (out.empty()) out.emplace_back();
    return out;
  };
  for (const auto& word : words) {
    const std::u32string trial = cur.empty() ? word : cur + U' ' + word;
    if (width32(pdf, trial) <= limit) {
      cur = trial;
      continue;
    }
    if (!cur.empty()) {
      lines.push_back(cur);
      if (at_limit(lines)) {
        // The word that did not fit is joined on again on purpose: the text is then known to be
        // too wide, so fit_cell_text cuts it and the ellipsis shows that words are missing.
        auto cut = fit_cell_text(pdf, detail::to_utf8(lines.back() + U' ' + word), max_width_mm);
        lines.back() = detail::to_u32(cut);
        return done();
      }
      cur.clear();
      // A word that fits a line by itself starts the next one; a wider one falls through to the
      // splitting below.
      if (width32(pdf, word) <= limit) {
        cur = word;
        continue;
      }
    }
    // A word wider than the cell, wherever it stands, breaks after its last separator that fits (a
    // file name's "_", "-", "." or "/"), and only where it has none, between two characters.
    static constexpr std::u32string_view kSeparators = U"_-./\\:,;";
    std::u32string piece;
    for (std::size_t ci = 0; ci < word.size(); ++ci) {
      const char32_t ch = word[ci];
      if (width32(pdf, piece + ch) > limit) {
        // An empty piece means that this one character is already wider than the cell. It is taken
        // anyway, so no text is lost and the loop moves on.
        if (!piece.empty()) {
          const auto sep = piece.find_last_of(kSeparators);
          std::u32string carry;
          // The separator stays at the line's end and the rest is carried over. With room for ten
          // equal characters, "nightly_backup.sql" fills up at "nightly_ba", gives the line
          // "nightly_" and carries "ba", which grows into "backup.sql". A separator that is
          // already last needs no cut.
          if (sep != std::u32string::npos && sep + 1 < piece.size()) {
            carry = piece.substr(sep + 1);
            piece.resize(sep + 1);
          }
          lines.push_back(piece);
          if (at_limit(lines)) {
            // The last line allowed says that more follows.
            lines.back() = detail::to_u32(fit_cell_text(pdf, detail::to_utf8(piece + carry + word.substr(ci)), max_width_mm));
            return done();
          }
          // The carried text can still be too wide with the next character when the separator is
          // narrow: at a limit of 10 mm, a 1 mm "." and 9 mm of carry fit, but 9 mm plus a 2 mm
          // character do not.
          piece = carry;
          // What followed the separator may itself fill the line: it then goes on a line of its own.
          if (!piece.empty() && width32(pdf, piece + ch) > limit) {
            lines.push_back(piece);
            if (at_limit(lines)) {
              lines.back() = detail::to_u32(fit_cell_text(pdf, detail::to_utf8(piece + word.substr(ci)), max_width_mm));
              return done();
            }
            piece.clear();
          }
        }
        piece.push_back(ch);
      } else {
        piece.push_back(ch);
      }
    }
    // The tail of a broken word stays open, so the next word may share its line.
    cur = piece;
  }
  if (!cur.empty()) lines.push_back(cur);
  return done();
}

namespace {

// The pieces a cell's text is never broken inside: its words, cut after a file name's separators.
std::vector<std::u32string> unbreakable_pieces(const ordered_json& text) {
  // Must stay the same set as in wrap_cell_lines; otherwise columns would be sized for pieces that
  // the wrapping does not break at.
  static constexpr std::u32string_view kSeparators = U"_-./\\:,;";
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : normalise(text)) {
    if (c == U' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
    // A separator closes the piece it belongs to: "a_b.sql" gives "a_", "b." and "sql".
    if (kSeparators.find(c) != std::u32string_view::npos) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Widens columns whose longest unbreakable piece would not fit, at the cost of columns with room;
// the total width stays the same. The writer must already have the font and size of the table,
// since the pieces are measured with it.
std::vector<double> fit_widths_to_words(PdfWriter& pdf, const std::vector<ordered_json>& headers,
                                        const std::vector<std::vector<ordered_json>>& rows,
                                        std::vector<double> widths) {
  // A cell's lines get its width less 2.5 mm (see draw_table_row and wrap_cell_lines).
  constexpr double kInset = 2.6;
  const std::size_t n = widths.size();
  std::vector<double> need(n, 0.0);
  auto measure = [&](std::size_t i, const ordered_json& cell) {
    for (const auto& piece : unbreakable_pieces(cell)) need[i] = std::max(need[i], width32(pdf, piece) + kInset);
  };
  for (std::size_t i = 0; i < n && i < headers.size(); ++i) measure(i, headers[i]);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < n && i < row.size(); ++i) measure(i, row[i]);
  double short_by = 0, spare = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (need[i] > widths[i]) short_by += need[i] - widths[i];
    else spare += widths[i] - need[i];
  }
  // Nothing to do when every column fits, or nothing to give when none has room. This also keeps
  // both divisors below above zero.
  if (short_by <= 0 || spare <= 0) return widths;
  // What the narrow columns lack is taken from those with room, in proportion to their room.
  const double moved = std::min(short_by, spare);
  std::vector<double> out = widths;
  // Widths 20, 40, 40 with needs 30, 30, 10 lack 10 and have 10 + 30 to spare: the first gains 10,
  // the others give 2.5 and 7.5, leaving 30, 37.5, 32.5. If the room is too small, the givers
  // shrink to their need and the others share what that yields.
  for (std::size_t i = 0; i < n; ++i) {
    if (need[i] > widths[i]) out[i] += (need[i] - widths[i]) * moved / short_by;
    else out[i] -= (widths[i] - need[i]) * moved / spare;
  }
  return out;
}

std::vector<double> suggest_col_widths(const std::vector<ordered_json>& headers, double usable) {
  struct Group {
    std::vector<std::string_view> keywords;
    double weight;
  };
  // The first group with a keyword anywhere in the header wins, so the order matters: "File size"
  // is weighted as a file (2.6), not as a size (1.0). A header that matches no group gets 1.2.
  static const std::vector<Group> groups = {
      {{"file", "plik", "backup file"}, 2.6},
      {{"database", "baza", "target", "docel", "server", "serwer", "repo"}, 1.5},
      {{"status", "dump", "verification", "weryfik"}, 1.1},
      {{"result", "wynik", "detail"}, 1.8},
      {{"size", "rozmiar", "tables", "tabele", "rows", "wiersz", "duration", "czas", "time"}, 1.0},
  };
  std::vector<double> weights;
  for (const auto& h : headers) {
    const auto key = util::lower_ascii(detail::strip(detail::text_form(h)));
    double w = 1.2;
    for (const auto& g : groups) {
      bool hit = false;
      for (auto k : g.keywords) hit = hit || key.find(k) != std::string::npos;
      if (hit) {
        w = g.weight;
        break;
      }
    }
    weights.push_back(w);
  }
  double total = 0;
  for (double w : weights) total += w;
  if (total == 0) total = 1.0;
  std::vector<double> widths;
  // For 190 mm and the headers Database, File, Status the weights 1.5, 2.6 and 1.1 give about
  // 54.8, 95 and 40.2 mm.
  for (double w : weights) widths.push_back(std::max(14.0, usable * (w / total)));
  if (!widths.empty()) {
    double sum = 0;
    for (double w : widths) sum += w;
    // The 14 mm minimum can push the sum past the usable width. The last column absorbs the
    // difference, but not below 14 mm itself, so many columns can still come out wider than
    // usable.
    widths.back() = std::max(14.0, widths.back() + (usable - sum));
  }
  return widths;
}

// ---------------------------------------------------------------- table

void draw_table_header(PdfWriter& pdf, const std::vector<ordered_json>& headers, const std::vector<double>& widths,
                       double line_height, std::optional<RgbColor> fill_rgb) {
  const RgbColor fill = fill_rgb ? *fill_rgb : lighten_rgb(DEFAULT_ACCENT_RGB, 0.78);
  pdf.set_fill_color(fill.r, fill.g, fill.b);
  pdf.set_text_color(30, 40, 55);
  // A header too wide for its column wraps between its words (up to three lines), never cut.
  constexpr double kWrappedLine = 4.2;
  std::vector<std::vector<std::string>> lines;
  std::size_t most = 1;
  for (std::size_t i = 0; i < headers.size() && i < widths.size(); ++i) {
    lines.push_back(wrap_cell_lines(pdf, detail::text_form(headers[i]), widths[i] - 1, 3));
    most = std::max(most, lines.back().size());
  }
  // When each header fits on one line, plain bordered cells at line_height are enough; the
  // rectangles below are only for rows of unequal line counts.
  if (most == 1) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      pdf.cell(widths[i], line_height, lines[i].front(), true, 0, Align::Center, true);
    pdf.ln(line_height);
    pdf.set_text_color(0, 0, 0);
    return;
  }
  // Two lines need 2 * 4.2 + 1 = 9.4 mm, three need 13.6 mm; a larger line_height wins.
  const double row_h = std::max(line_height, static_cast<double>(most) * kWrappedLine + 1);
  const double x0 = pdf.get_x(), y0 = pdf.get_y();
  double x = x0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Fill first, then the outline, so that the border is not painted over.
    pdf.rect(x, y0, widths[i], row_h, true);
    pdf.rect(x, y0, widths[i], row_h, false);
    const double step = kWrappedLine;
    // Centres shorter headers in the row: one line in a 13.6 mm row starts (13.6 - 4.2) / 2 = 4.7
    // mm down.
    const double top = y0 + (row_h - static_cast<double>(lines[i].size()) * step) / 2;
    for (std::size_t li = 0; li < lines[i].size(); ++li) {
      pdf.set_xy(x, top + static_cast<double>(li) * step);
      pdf.cell(widths[i], step, lines[i][li], false, 0, Align::Center);
    }
    x += widths[i];
  }
  // Back to the left edge below the header, because draw_table_row takes its position from the
  // cursor.
  pdf.set_xy(x0, y0 + row_h);
  pdf.set_text_color(0, 0, 0);
}

// Draws one row at the cursor and leaves the cursor at the left edge of the next. All cells are
// wrapped first, since the tallest one sets the height of the whole row.
void draw_table_row(PdfWriter& pdf, const std::vector<ordered_json>& cells, const std::vector<double>& widths,
                    const TableRowStyle& st) {
  std::vector<std::string> alignments =
      st.alignments ? *st.alignments : std::vector<std::string>(widths.size(), "L");
  double x0 = pdf.get_x(), y0 = pdf.get_y();
  const double page_bottom = pdf.page_break_trigger().value_or(280.0);
  std::vector<std::vector<std::string>> wrapped;
  // Lines are drawn 0.5 mm in, in a cell 1 mm narrower with its 1 mm text margin: they must fit
  // that, or they run over the column's right border.
  for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
    wrapped.push_back(wrap_cell_lines(pdf, cells[i], widths[i] - 2, st.max_lines_per_cell));
  std::size_t max_line_count = 1;
  if (!wrapped.empty()) {
    max_line_count = 0;
    for (const auto& w : wrapped) max_line_count = std::max(max_line_count, w.size());
  }
  const double row_h = std::max(st.min_row_height, static_cast<double>(max_line_count) * st.line_height);
  // Decided before anything is drawn, so that background, borders and text of a row stay together.
  // The position is read again because the new page has its own start.
  if (y0 + row_h > page_bottom) {
    pdf.add_page();
    y0 = pdf.get_y();
    x0 = pdf.get_x();
  }
  // The background comes before borders and text, which it would otherwise cover. It spans all
  // columns, even if the row has fewer cells.
  if (st.zebra_fill) {
    double total = 0;
    for (double w : widths) total += w;
    pdf.set_fill_color(st.zebra_fill->r, st.zebra_fill->g, st.zebra_fill->b);
    pdf.rect(x0, y0, total, row_h, true);
  }
  double x = x0;
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    const double w = widths[i];
    pdf.rect(x, y0, w, row_h, false);
    RgbColor color = st.text_rgb ? *st.text_rgb : RgbColor{20, 20, 20};
    // The status column's own colour takes precedence over text_rgb. It is derived from the full
    // cell value, so a status shortened by wrapping keeps its colour.
    if (st.status_col_index && *st.status_col_index >= 0 && static_cast<std::size_t>(*st.status_col_index) == i)
      color = status_rgb(cells[i]);
    pdf.set_text_color(color.r, color.g, color.b);
    const std::string align = i < alignments.size() ? alignments[i] : "L";
    const Align a = align == "R" ? Align::Right : align == "C" ? Align::Center : Align::Left;
    for (std::size_t li = 0; li < wrapped[i].size(); ++li) {
      pdf.set_xy(x + 0.5, y0 + 0.5 + static_cast<double>(li) * st.line_height);
      pdf.cell(w - 1, st.line_height, wrapped[i][li], false, 0, a);
    }
    x += w;
  }
  pdf.set_text_color(0, 0, 0);
  pdf.set_xy(x0, y0 + row_h);
}

// The first match wins. "status" may be followed by more text, as in "Status kopii", while "dump"
// must be the whole header, so "Dump file" is not taken.
std::optional<int> find_status_column_index(const std::vector<ordered_json>& headers) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto key = util::lower_ascii(detail::strip(detail::text_form(headers[i])));
    if (key == "status" || key == "dump" || key.rfind("status", 0) == 0) return static_cast<int>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- legacy backup rows

namespace {
std::string without(std::string s, char c) {
  s.erase(std::remove(s.begin(), s.end(), c), s.end());
  return s;
}
}  // namespace

// Splits a combined status into status and compression: "OK (compression: gzip)" gives "OK" and
// "gzip". Text without a label is returned whole, with "-" as the compression.
std::pair<std::string, std::string> parse_backup_status_columns(const ordered_json& status_str) {
  const auto s = detail::strip(detail::text_form(status_str));
  const std::string pl = "kompresja:";
  if (auto at = s.find(pl); at != std::string::npos)
    return {detail::strip(without(s.substr(0, at), '(')), detail::strip(without(s.substr(at + pl.size()), ')'))};
  // Only the search uses the lowered copy; the parts are cut from s to keep their case. That works
  // because lowering ASCII letters leaves byte positions unchanged.
  const auto lower = util::lower_ascii(s);
  if (auto idx = lower.find("compression:"); idx != std::string::npos)
    return {detail::strip(without(s.substr(0, idx), '(')), detail::strip(without(s.substr(idx + 12), ')'))};
  return {s, "-"};
}

// Accepts any older row shape. {"db", "a.sql", "5 MB", "OK (compression: gzip)"} becomes db,
// a.sql, 5 MB, OK, gzip, -, -. A value that is not an array counts as the first cell, and cells
// after the seventh are dropped.
std::array<std::string, 7> normalize_backup_report_row(const ordered_json& row) {
  std::vector<ordered_json> r;
  if (row.is_array())
    r.assign(row.begin(), row.end());
  else
    r.push_back(row);
  while (r.size() < 4) r.emplace_back("");
  std::string dump_status, compression;
  // From five cells on, status and compression have their own cells; a four-cell row carries both
  // in the fourth. Shorter rows were padded to four above, so r[3] exists.
  if (r.size() >= 5) {
    dump_status = detail::text_form(r[3]);
    compression = detail::text_form(r[4]);
  } else {
    std::tie(dump_status, compression) = parse_backup_status_columns(r[3]);
  }
  return {detail::text_form(r[0]), detail::text_form(r[1]), detail::text_form(r[2]), dump_status, compression,
          r.size() >= 6 ? detail::text_form(r[5]) : "-", r.size() >= 7 ? detail::text_form(r[6]) : "-"};
}

}  // namespace brenmoor::reports
