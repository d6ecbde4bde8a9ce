// Statement splitting and the date-literal repairs of a rejected import batch. Every rewrite works
// on whole string literals only: the text is cut into literals and the text between them first, so
// a date written inside a longer text, or a doubled quote, is never touched.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "db_engines/mssql.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

// A compiled pattern; immutable once built, so one instance serves every thread.
class Pattern {
 public:
  Pattern(const char* pattern, bool caseless) {
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, caseless ? PCRE2_CASELESS : 0,
                          &err, &at, nullptr);
    if (!code_) throw std::logic_error(std::string("bad pattern: ") + pattern);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  //! The groups (index 0: the whole match) when `text` matches from `start`; with `whole` the
  //! match must also reach the end. Unset groups are nullopt.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view text, bool whole,
                                                               std::size_t start = 0) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    const uint32_t opts = PCRE2_ANCHORED | (whole ? PCRE2_ENDANCHORED : 0);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, opts, md.get(),
                               nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::vector<std::optional<std::string>> groups;
    for (int g = 0; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET)
        groups.emplace_back();
      else
        groups.emplace_back(std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
    }
    return groups;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// The text cut into pieces: literals (from the opening quote to the closing one, or to the end
// when never closed) and the text between them.
struct Piece {
  std::string text;
  bool literal = false;
  bool closed = false;
};

std::vector<Piece> cut_literals(std::string_view sql) {
  std::vector<Piece> out;
  std::string cur;
  bool in = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c != '\'') {
      cur += c;
      continue;
    }
    if (!in) {
      if (!cur.empty()) out.push_back({std::move(cur), false, false});
      cur.assign(1, '\'');
      in = true;
    } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
      cur += "''";
      ++i;
    } else {
      cur += '\'';
      out.push_back({std::move(cur), true, true});
      cur.clear();
      in = false;
    }
  }
  if (!cur.empty() || in) out.push_back({std::move(cur), in, false});
  return out;
}

std::string join(const std::vector<Piece>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

// A literal's prefix: the capital N (or, where `any_case`, also n) that ends the text before it.
bool has_prefix(const std::vector<Piece>& pieces, std::size_t i, bool any_case) {
  if (i == 0 || pieces[i - 1].literal || pieces[i - 1].text.empty()) return false;
  const char c = pieces[i - 1].text.back();
  return c == 'N' || (any_case && c == 'n');
}

void drop_prefix(std::vector<Piece>& pieces, std::size_t i) { pieces[i - 1].text.pop_back(); }

std::string cut_fraction(const std::optional<std::string>& g) {
  if (!g || g->empty()) return "";
  std::string out(1, '.');
  out.append(*g, 1, 3);
  return out;
}

std::string part(const std::optional<std::string>& g) { return g && !g->empty() ? *g : "00"; }

}  // namespace

std::vector<std::string> MssqlAdapter::_split_sql_statements_safe(std::string_view sql) {
  std::vector<std::string> out;
  std::string piece;
  bool in = false;
  auto flush = [&] {
    std::string t = util::trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'') {
      piece += c;
      if (in && i + 1 < sql.size() && sql[i + 1] == '\'') {
        piece += '\'';
        ++i;
      } else {
        in = !in;
      }
    } else if (c == ';' && !in) {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

std::string MssqlAdapter::_normalize_datetime_literals_in_sql(std::string_view sql) {
  static const Pattern ymd_hms(R"('(\d{4}-\d{2}-\d{2})[ ](\d{2}:\d{2}:\d{2})(\.\d{1,7})?')", false);
  static const Pattern ymd_hm(R"('(\d{4}-\d{2}-\d{2})[ ](\d{2}:\d{2})(\.\d{1,7})?')", false);
  static const Pattern dmy_dot(R"('(\d{2})\.(\d{2})\.(\d{4})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?(\.\d{1,7})?)?')", false);
  static const Pattern dmy_slash(R"('(\d{2})/(\d{2})/(\d{4})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?(\.\d{1,7})?)?')", false);
  static const Pattern dmy_dash(R"('(\d{2})-(\d{2})-(\d{4})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?(\.\d{1,7})?)?')", false);

  // Each rewrite turns a literal into a shape none of the later ones takes, so the first that
  // matches a literal is the one the whole sequence gives.
  auto _ymd_space_to_t = [](const auto& g) { return "'" + *g[1] + "T" + *g[2] + cut_fraction(g[3]) + "'"; };
  auto _dmy_to_iso = [](const auto& g) {
    return "'" + *g[3] + "-" + *g[2] + "-" + *g[1] + "T" + part(g[4]) + ":" + part(g[5]) + ":" + part(g[6]) +
           cut_fraction(g[7]) + "'";
  };
  auto _normalize_hms = [](const auto& h, const auto& m, const auto& s) {
    return part(h) + ":" + part(m) + ":" + part(s);
  };
  auto _dmy_dash_to_iso = [&](const auto& g) {
    const bool timed = g.size() > 5 && g[4] && g[5];
    if (!timed) return "'" + *g[3] + "-" + *g[2] + "-" + *g[1] + "'";
    return "'" + *g[3] + "-" + *g[2] + "-" + *g[1] + "T" + _normalize_hms(g[4], g[5], g.size() > 6 ? g[6] : std::nullopt) +
           cut_fraction(g.size() > 7 ? g[7] : std::nullopt) + "'";
  };
  auto groups = [](auto g, std::size_t n) {
    g.resize(std::max(g.size(), n));
    return g;
  };

  auto pieces = cut_literals(sql);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto& p = pieces[i];
    if (!p.literal || !p.closed) continue;
    std::optional<std::string> repl;
    if (auto g = ymd_hms.match(p.text, true))
      repl = _ymd_space_to_t(groups(*g, 4));
    else if (auto g2 = ymd_hm.match(p.text, true)) {
      auto v = groups(*g2, 4);
      repl = "'" + *v[1] + "T" + *v[2] + ":00" + cut_fraction(v[3]) + "'";
    } else if (auto g3 = dmy_dot.match(p.text, true))
      repl = _dmy_to_iso(groups(*g3, 8));
    else if (auto g4 = dmy_slash.match(p.text, true))
      repl = _dmy_to_iso(groups(*g4, 8));
    else if (auto g5 = dmy_dash.match(p.text, true))
      repl = _dmy_dash_to_iso(groups(*g5, 8));
    if (!repl) continue;
    if (has_prefix(pieces, i, false)) drop_prefix(pieces, i);
    p.text = *repl;
  }
  return join(pieces);
}

std::string MssqlAdapter::_nullify_bad_date_literals_in_sql(std::string_view sql) {
  static const Pattern convert_head(
      R"(CONVERT\(\s*(?:date|datetime2?|smalldatetime|datetimeoffset|time)\s*,\s*[Nn]?\z)", true);
  static const Pattern convert_tail(R"(\s*,\s*\d+\s*\))", true);
  static const Pattern blank(R"('\s*')", false);
  static const Pattern zero(R"('0{4}-0{2}-0{2}(?:[ T]0{2}:0{2}(?::0{2})?(?:\.\d+)?)?')", true);

  auto pieces = cut_literals(sql);
  // CONVERT calls over a blank or all-zero literal become NULL as a whole.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    auto& lit = pieces[i];
    if (!lit.literal || !lit.closed || pieces[i - 1].literal || pieces[i + 1].literal) continue;
    if (!blank.match(lit.text, true) && !zero.match(lit.text, true)) continue;
    std::string& before = pieces[i - 1].text;
    // The head reaches the end of the text before, so only the last "convert" can start it.
    const auto at = util::lower_ascii(before).rfind("convert");
    if (at == std::string::npos || !convert_head.match(before, true, at)) continue;
    const std::optional<std::size_t> head_at = at;
    if (!head_at) continue;
    auto tail = convert_tail.match(pieces[i + 1].text, false);
    if (!tail) continue;
    before.erase(*head_at);
    before += "NULL";
    lit.text.clear();
    lit.literal = false;
    pieces[i + 1].text.erase(0, (*tail)[0]->size());
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto& p = pieces[i];
    if (!p.literal || !p.closed) continue;
    if (blank.match(p.text, true)) {
      if (has_prefix(pieces, i, false)) drop_prefix(pieces, i);
    } else if (zero.match(p.text, true)) {
      if (has_prefix(pieces, i, true)) drop_prefix(pieces, i);
    } else {
      continue;
    }
    p.text = "NULL";
    p.literal = false;
  }
  return join(pieces);
}

}  // namespace brenmoor::db_engines
