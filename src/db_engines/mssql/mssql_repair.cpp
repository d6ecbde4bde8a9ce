// Statement splitting and the date-literal repairs of a rejected import batch. Every rewrite works
// on whole string literals only: the text is cut into literals and the text between them first, so
// a date written inside a longer text, or a doubled quote, is never touched.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "db_engines/mssql/mssql.h"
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

// The fraction as written (at most 7 digits, what datetime2 holds): a value is never cut here; a
// column of the older types gets its cut where its type is known (rewrite_insert).
std::string cut_fraction(const std::optional<std::string>& g) {
  if (!g || g->empty()) return "";
  return *g;
}

//! "'...ss.fffffff'" with the fraction cut to `digits` (the older types take milliseconds).
std::string cut_fraction_to(std::string value, std::size_t digits) {
  const auto dot = value.rfind('.');
  const auto colon = value.rfind(':');
  if (dot == std::string::npos || colon == std::string::npos || dot < colon || value.back() != '\'') return value;
  const std::size_t have = value.size() - 1 - (dot + 1);
  if (have > digits) value.erase(dot + 1 + digits, have - digits);
  return value;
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
  // A slash date is read day-first only when it cannot be month-first, and month-first when it
  // cannot be day-first; one that reads either way is the server's to read and stays as written.
  auto _slash_to_iso = [&](auto g) -> std::optional<std::string> {
    const int a = std::stoi(*g[1]), b = std::stoi(*g[2]);
    if (a > 12 && b <= 12) return _dmy_to_iso(g);
    if (b > 12 && a <= 12) {
      std::swap(g[1], g[2]);
      return _dmy_to_iso(g);
    }
    return std::nullopt;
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
      repl = _slash_to_iso(groups(*g4, 8));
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

namespace brenmoor::db_engines {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads an INSERT INTO <name> [(<columns>)] VALUES (<values>)[, (...)] statement by position.
// Anything of another shape gives nothing, so no value of it is ever rewritten.
class InsertReader {
 public:
  struct Shape {
    std::optional<std::string> schema;
    std::string table;
    std::vector<std::string> columns;                                  // empty: every column in order
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> rows;  // [begin, end) of each value
  };

  explicit InsertReader(std::string_view s) : s_(s) {}

  std::optional<Shape> read() {
    Shape shape;
    skip();
    if (!keyword("INSERT") || !skip_some() || !keyword("INTO")) return std::nullopt;
    skip();
    std::vector<std::string> parts;
    while (true) {
      auto part = identifier();
      if (!part) return std::nullopt;
      parts.push_back(*part);
      skip();
      if (at_ < s_.size() && s_[at_] == '.') {
        ++at_;
        skip();
        continue;
      }
      break;
    }
    if (parts.size() > 2) return std::nullopt;  // another database: its columns are not looked up
    if (parts.size() == 2) shape.schema = parts[0];
    shape.table = parts.back();
    if (at_ < s_.size() && s_[at_] == '(') {
      ++at_;
      while (true) {
        skip();
        auto col = identifier();
        if (!col) return std::nullopt;
        shape.columns.push_back(*col);
        skip();
        if (at_ < s_.size() && s_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < s_.size() && s_[at_] == ')') {
          ++at_;
          break;
        }
        return std::nullopt;
      }
      skip();
    }
    if (!keyword("VALUES")) return std::nullopt;
    while (true) {
      skip();
      if (at_ >= s_.size() || s_[at_] != '(') return std::nullopt;
      ++at_;
      auto row = values();
      if (!row) return std::nullopt;
      shape.rows.push_back(std::move(*row));
      skip();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ';') ++at_;
      skip();
      if (at_ != s_.size()) return std::nullopt;
      return shape;
    }
  }

 private:
  void skip() {
    while (at_ < s_.size()) {
      if (is_space(s_[at_])) {
        ++at_;
      } else if (s_.substr(at_, 2) == "--") {
        while (at_ < s_.size() && s_[at_] != '\n') ++at_;
      } else if (s_.substr(at_, 2) == "/*") {
        const auto end = s_.find("*/", at_ + 2);
        at_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
  }
  bool skip_some() {
    const std::size_t before = at_;
    skip();
    return at_ > before;
  }
  bool keyword(std::string_view word) {
    if (s_.size() - at_ < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(s_[at_ + k])) != word[k]) return false;
    const std::size_t end = at_ + word.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    at_ = end;
    return true;
  }
  // A bracketed, double-quoted or plain name.
  std::optional<std::string> identifier() {
    if (at_ >= s_.size()) return std::nullopt;
    const char open = s_[at_];
    if (open == '[' || open == '"') {
      const char close = open == '[' ? ']' : '"';
      std::string out;
      for (std::size_t k = at_ + 1; k < s_.size(); ++k) {
        if (s_[k] != close) {
          out += s_[k];
          continue;
        }
        if (k + 1 < s_.size() && s_[k + 1] == close) {
          out += close;
          ++k;
          continue;
        }
        at_ = k + 1;
        return out;
      }
      return std::nullopt;
    }
    std::size_t k = at_;
    while (k < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[k]);
      if (std::isalnum(c) || c == '_' || c == '@' || c == '#' || c == '$' || c >= 0x80)
        ++k;
      else
        break;
    }
    if (k == at_) return std::nullopt;
    std::string out(s_.substr(at_, k - at_));
    at_ = k;
    return out;
  }
  // The values of one row after its "(", up to and past its ")": cut at commas outside literals,
  // names, comments and inner parentheses.
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> values() {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    int depth = 0;
    std::size_t start = at_;
    auto push = [&](std::size_t end) {
      std::size_t b = start, e = end;
      while (b < e && is_space(s_[b])) ++b;
      while (e > b && is_space(s_[e - 1])) --e;
      out.emplace_back(b, e);
    };
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '\'' || c == '[' || c == '"') {
        const char close = c == '[' ? ']' : c;
        std::size_t k = at_ + 1;
        while (true) {
          if (k >= s_.size()) return std::nullopt;
          if (s_[k] == close) {
            if (k + 1 < s_.size() && s_[k + 1] == close) {
              k += 2;
              continue;
            }
            break;
          }
          ++k;
        }
        at_ = k + 1;
      } else if (s_.substr(at_, 2) == "--" || s_.substr(at_, 2) == "/*") {
        skip();
      } else if (c == '(') {
        ++depth;
        ++at_;
      } else if (c == ')' && depth > 0) {
        --depth;
        ++at_;
      } else if (c == ')') {
        push(at_);
        ++at_;
        return out;
      } else if (c == ',' && depth == 0) {
        push(at_);
        ++at_;
        start = at_;
      } else {
        ++at_;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

bool is_date_type(std::string_view type) {
  const std::string t = util::lower_ascii(util::trim(type));
  return t == "date" || t == "datetime" || t == "datetime2" || t == "smalldatetime" || t == "datetimeoffset" ||
         t == "time";
}

// The type of a column by name: the exact name first, then any letter case (the usual collation).
const std::string* column_type(const MssqlColumnTypes& cols, const std::string& name) {
  for (const auto& c : cols)
    if (c.first == name) return &c.second;
  const std::string low = util::lower_ascii(name);
  for (const auto& c : cols)
    if (util::lower_ascii(c.first) == low) return &c.second;
  return nullptr;
}

// One INSERT statement of [begin, end) rewritten, or nothing when it stays as it is.
std::optional<std::string> rewrite_insert(std::string_view stmt,
                                          const std::function<std::string(std::string_view)>& rewrite,
                                          const MssqlAdapter::ColumnTypesOf& types_of,
                                          const std::function<bool(std::string_view)>& only_types) {
  auto shape = InsertReader(stmt).read();
  if (!shape) return std::nullopt;
  // Only what a rewrite would change needs the table's columns.
  struct Change {
    std::size_t col, begin, end;
    std::string text;
  };
  std::vector<Change> changes;
  for (std::size_t r = 0; r < shape->rows.size(); ++r)
    for (std::size_t k = 0; k < shape->rows[r].size(); ++k) {
      const auto [b, e] = shape->rows[r][k];
      std::string out = rewrite(stmt.substr(b, e - b));
      if (out != stmt.substr(b, e - b)) changes.push_back({k, b, e, std::move(out)});
    }
  if (changes.empty() || !types_of) return std::nullopt;
  const MssqlColumnTypes* cols = types_of(shape->schema, shape->table);
  if (!cols || cols->empty()) return std::nullopt;
  std::string result;
  std::size_t copied = 0;
  bool changed = false;
  for (const auto& ch : changes) {
    const std::string* type = nullptr;
    if (!shape->columns.empty()) {
      if (ch.col < shape->columns.size()) type = column_type(*cols, shape->columns[ch.col]);
    } else if (ch.col < cols->size()) {
      type = &(*cols)[ch.col].second;
    }
    if (!type || !is_date_type(*type) || (only_types && !only_types(*type))) continue;
    result.append(stmt.substr(copied, ch.begin - copied));
    const std::string t = util::lower_ascii(util::trim(*type));
    result += t == "datetime" || t == "smalldatetime" ? cut_fraction_to(ch.text, 3) : ch.text;
    copied = ch.end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  result.append(stmt.substr(copied));
  return result;
}

}  // namespace

std::string MssqlAdapter::_rewrite_date_column_values(std::string_view sql,
                                                      const std::function<std::string(std::string_view)>& rewrite,
                                                      const ColumnTypesOf& types_of,
                                                      const std::function<bool(std::string_view)>& only_types) {
  // Statements by position, cut as _split_sql_statements_safe cuts them, so the text between
  // them stays byte for byte.
  std::string out;
  std::size_t start = 0;
  bool in = false;
  auto flush = [&](std::size_t end) {
    const std::string_view stmt = sql.substr(start, end - start);
    if (auto changed = rewrite_insert(stmt, rewrite, types_of, only_types))
      out += *changed;
    else
      out.append(stmt);
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'') {
      if (in && i + 1 < sql.size() && sql[i + 1] == '\'')
        ++i;
      else
        in = !in;
    } else if (c == ';' && !in) {
      flush(i);
      out += ';';
      start = i + 1;
    }
  }
  flush(sql.size());
  return out;
}

bool MssqlAdapter::_misread_under_dmy(std::string_view sql, const ColumnTypesOf& types_of) {
  static const Pattern ymd_dash(R"(N?'\s*\d{4}-\d{1,2}-\d{1,2}(?:[ ][^']*)?')", false);
  const auto mark = [](std::string_view value) {
    return ymd_dash.match(value, true) ? std::string("?") : std::string(value);
  };
  const auto legacy = [](std::string_view type) {
    const std::string t = util::lower_ascii(util::trim(type));
    return t == "datetime" || t == "smalldatetime";
  };
  return _rewrite_date_column_values(sql, mark, types_of, legacy) != sql;
}

}  // namespace brenmoor::db_engines
