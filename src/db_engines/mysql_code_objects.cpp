#include "db_engines/mysql_code_objects.h"

#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "db_engines/mysql_connect.h"
#include "db_engines/mysql_query.h"

namespace brenmoor::db_engines {

namespace {

struct Tok {
  enum Kind { word, name, string, symbol } kind = symbol;
  std::string text;  // a word upper-cased; a name or a string without its quotes
};

bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

//! The tokens of `sql` as the server reads them, version comments opened (their text is SQL),
//! other comments skipped; at most `limit` of them.
std::vector<Tok> tokens(std::string_view sql, std::size_t limit, bool escapes = true) {
  std::vector<Tok> out;
  const std::size_t n = sql.size();
  for (std::size_t i = 0; i < n && out.size() < limit;) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    if (std::isspace(c)) {
      ++i;
    } else if (c == '/' && next == '*') {
      std::size_t k = i + 2;
      if (k < n && sql[k] == 'M') ++k;
      if (k < n && sql[k] == '!') {
        for (++k; k < n && std::isdigit(static_cast<unsigned char>(sql[k]));) ++k;
        i = k;
      } else {
        const auto end = sql.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
      }
    } else if (c == '*' && next == '/') {
      i += 2;
    } else if (c == '#' || (c == '-' && next == '-' &&
                            (i + 2 >= n || std::isspace(static_cast<unsigned char>(sql[i + 2]))))) {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '`' || c == '\'' || c == '"') {
      Tok t{c == '`' ? Tok::name : Tok::string, {}};
      std::size_t k = i + 1;
      for (; k < n; ++k) {
        if (escapes && sql[k] == '\\' && c != '`' && k + 1 < n) {
          t.text += sql[++k];
        } else if (sql[k] == static_cast<char>(c)) {
          if (k + 1 < n && sql[k + 1] == static_cast<char>(c)) {
            t.text += sql[++k];
          } else {
            break;
          }
        } else {
          t.text += sql[k];
        }
      }
      if (k >= n) return {};  // an unclosed quote: nothing is recognised
      out.push_back(std::move(t));
      i = k + 1;
    } else if (word_char(c)) {
      std::size_t k = i;
      while (k < n && word_char(static_cast<unsigned char>(sql[k]))) ++k;
      std::string w(sql.substr(i, k - i));
      for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back({Tok::word, std::move(w)});
      i = k;
    } else {
      out.push_back({Tok::symbol, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::vector<Tok> t) : t_(std::move(t)) {}
  bool word(std::string_view w) {
    if (i_ < t_.size() && t_[i_].kind == Tok::word && t_[i_].text == w) return ++i_, true;
    return false;
  }
  bool symbol(char s) {
    if (i_ < t_.size() && t_[i_].kind == Tok::symbol && t_[i_].text[0] == s) return ++i_, true;
    return false;
  }
  //! A name: a word or a quoted name (with `strings`, a quoted string too).
  std::optional<std::string> name(bool strings = false) {
    if (i_ >= t_.size()) return std::nullopt;
    const auto& t = t_[i_];
    if (t.kind == Tok::word || t.kind == Tok::name || (strings && t.kind == Tok::string)) return ++i_, t.text;
    return std::nullopt;
  }
  bool literal() {
    if (i_ >= t_.size() || t_[i_].kind == Tok::symbol) return false;
    return ++i_, true;
  }
  bool done() const { return i_ >= t_.size(); }

 private:
  std::vector<Tok> t_;
  std::size_t i_ = 0;
};

//! DEFINER's account: user[@host], or CURRENT_USER[()].
bool account(Reader& r) {
  if (r.word("CURRENT_USER")) {
    if (r.symbol('(') && !r.symbol(')')) return false;
    return true;
  }
  if (!r.name(true)) return false;
  if (r.symbol('@') && !r.name(true)) return false;
  return true;
}

// Settings a SET of the script may give the panel's own session: they change how its next
// statement is read, nothing else.
constexpr std::string_view kSettings[] = {
    "SQL_MODE",  "CHARACTER_SET_CLIENT", "CHARACTER_SET_RESULTS", "COLLATION_CONNECTION", "TIME_ZONE",
    "SQL_NOTES", "UNIQUE_CHECKS",        "FOREIGN_KEY_CHECKS"};

bool known_setting(const std::string& name) {
  std::string u = name;
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(std::begin(kSettings), std::end(kSettings), u) != std::end(kSettings);
}

//! A setting's name: a user variable, or @@[SESSION.]x / [SESSION] x of the list above.
bool setting_name(Reader& r, bool& user_variable) {
  user_variable = false;
  if (r.symbol('@')) {
    if (r.symbol('@')) {
      if (r.word("SESSION") && !r.symbol('.')) return false;
      const auto n = r.name();
      return n && known_setting(*n);
    }
    user_variable = true;
    return r.name(true).has_value();
  }
  r.word("SESSION");
  const auto n = r.name();
  return n && known_setting(*n);
}

}  // namespace

std::pair<std::string, std::string> mysql_code_object_of(std::string_view statement,
                                                         bool no_backslash_escapes) {
  Reader r(tokens(statement, 48, !no_backslash_escapes));
  const std::pair<std::string, std::string> none;
  if (!r.word("CREATE")) return none;
  if (r.word("OR") && !r.word("REPLACE")) return none;
  for (;;) {
    if (r.word("ALGORITHM")) {
      if (!r.symbol('=') || !r.name()) return none;
    } else if (r.word("DEFINER")) {
      if (!r.symbol('=') || !account(r)) return none;
    } else if (r.word("SQL")) {
      if (!r.word("SECURITY") || !r.name()) return none;
    } else if (!r.word("AGGREGATE")) {
      break;
    }
  }
  std::string kind;
  for (const char* k : {"VIEW", "FUNCTION", "PROCEDURE", "TRIGGER", "EVENT"})
    if (r.word(k)) kind = k;
  if (kind.empty()) return none;
  if (r.word("IF") && !(r.word("NOT") && r.word("EXISTS"))) return none;
  const auto name = r.name();
  if (!name || r.symbol('.')) return none;  // of another database: never the panel's to make
  // A stored function has its parameters; one with a library (RETURNS … SONAME) is no stored code.
  if (kind == "FUNCTION" && !r.symbol('(')) return none;
  if (kind == "TRIGGER") {
    if (!r.word("BEFORE") && !r.word("AFTER")) return none;
    if (!r.word("INSERT") && !r.word("UPDATE") && !r.word("DELETE")) return none;
    if (!r.word("ON") || !r.name() || r.symbol('.')) return none;
  }
  return {kind, *name};
}

bool mysql_session_setting(std::string_view statement) {
  Reader r(tokens(statement, 256));
  if (!r.word("SET")) return false;
  do {
    if (r.word("NAMES")) {
      if (!r.name(true)) return false;
      if (r.word("COLLATE") && !r.name(true)) return false;
      continue;
    }
    bool user_variable = false;
    if (!setting_name(r, user_variable)) return false;
    if (!r.symbol('=') && !(r.symbol(':') && r.symbol('='))) return false;
    bool value_user = false;
    // A value: a literal, a word (ON, utf8mb4), or another setting or user variable.
    if (!r.literal() && !setting_name(r, value_user)) return false;
  } while (r.symbol(','));
  return r.done();
}

MysqlCodeObjects find_mysql_code_objects(const std::filesystem::path& script,
                                         const MysqlScriptReading& reading) {
  MysqlCodeObjects out;
  if (reading.creates_and_sets.empty()) return out;
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  auto blank = reading.blanks.begin();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> locks;
  bool sequence = false;
  for (const auto& s : reading.creates_and_sets) {
    std::string text(s.body_end - s.begin, '\0');
    in.seekg(static_cast<std::streamoff>(s.begin));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!in) throw std::runtime_error("Cannot read SQL script: " + script.string());
    // Without the own database's name, so it means the scratch. The panel runs this text itself:
    // the name goes whole (no run of blanks in a body), a blank kept only where two words would join.
    while (blank != reading.blanks.end() && blank->second <= s.begin) ++blank;
    if (blank != reading.blanks.end() && blank->first < s.body_end) {
      const auto joins = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '`' || c == '"' ||
               c == '\'' || static_cast<unsigned char>(c) >= 0x80;
      };
      std::string kept;
      kept.reserve(text.size());
      std::uint64_t at = s.begin;
      for (auto b = blank; b != reading.blanks.end() && b->first < s.body_end; ++b) {
        const auto from = std::max(b->first, s.begin), to = std::min(b->second, s.body_end);
        if (from > at) kept.append(text, at - s.begin, from - at);
        const std::string_view cut(text.data() + (from - s.begin), to - from);
        const std::size_t lines = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n'));
        if (lines > 0)
          kept.append(lines, '\n');
        else if (!kept.empty() && to < s.body_end && joins(kept.back()) && joins(text[to - s.begin]))
          kept += ' ';
        at = std::max(at, to);
      }
      if (at < s.body_end) kept.append(text, at - s.begin, s.body_end - at);
      text = std::move(kept);
    }
    if (s.word == "SET") {
      if (mysql_session_setting(text)) out.settings.push_back(std::move(text));
      continue;
    }
    if (s.word != "CREATE") {
      locks.emplace_back(s.begin, s.end);
      continue;
    }
    Reader head(tokens(text, 4));
    if (head.word("CREATE") &&
        (head.word("SEQUENCE") || (head.word("OR") && head.word("REPLACE") && head.word("SEQUENCE"))))
      sequence = true;
    if (text.find("REFERENCES") != std::string::npos) {
      // A key to another database's table: the load's login may reference that table alone.
      const auto t = tokens(text, std::numeric_limits<std::size_t>::max(), !s.no_backslash_escapes);
      for (std::size_t i = 0; i + 3 < t.size(); ++i)
        if (t[i].kind == Tok::word && t[i].text == "REFERENCES" && t[i + 1].kind == Tok::name &&
            t[i + 2].kind == Tok::symbol && t[i + 2].text == "." && t[i + 3].kind == Tok::name) {
          std::pair<std::string, std::string> ref{t[i + 1].text, t[i + 3].text};
          if (std::find(out.referenced.begin(), out.referenced.end(), ref) == out.referenced.end())
            out.referenced.push_back(std::move(ref));
        }
    }
    auto [kind, name] = mysql_code_object_of(text, s.no_backslash_escapes);
    if (kind.empty()) continue;
    // mysqldump makes a view first as a stand-in for the views before it, drops it and makes it
    // again at the end: the last statement is the view.
    std::erase_if(out.objects,
                  [&k = kind, &n = name](const MysqlCodeObject& o) { return o.kind == k && o.name == n; });
    out.objects.push_back({std::move(kind), std::move(name), std::move(text), out.settings.size()});
    out.ranges.emplace_back(s.begin, s.end);
  }
  // A table whose default reads a sequence cannot take rows under LOCK TABLES of itself alone.
  if (sequence) out.ranges = merged_ranges(std::move(out.ranges), locks);
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> merged_ranges(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> a,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& r : a)
    if (!out.empty() && r.first <= out.back().second)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  return out;
}

void create_mysql_code_objects(const Credentials& admin, const std::string& database,
                               const MysqlCodeObjects& found) {
  if (found.objects.empty()) return;
  MysqlConnectOptions o;
  o.database = database;
  auto conn = open_mysql(admin, o);
  MYSQL* m = conn.get();
  // What each object's statement was read under: the script's settings replayed in order, the
  // session's values noted at each object.
  static constexpr const char* kRead =
      "SELECT @@sql_mode, @@character_set_client, @@character_set_results, @@collation_connection, "
      "@@time_zone";
  std::vector<std::vector<std::optional<std::string>>> contexts;
  std::size_t replayed = 0;
  for (const auto& obj : found.objects) {
    for (; replayed < obj.settings; ++replayed) mysql_exec(m, found.settings[replayed]);
    auto read = mysql_text_rows(m, kRead);
    contexts.push_back(read.empty() ? std::vector<std::optional<std::string>>{} : std::move(read[0]));
  }
  const auto create = [&](std::size_t i) {
    const auto& v = contexts[i];
    const auto lit = [&](std::size_t k) { return mysql_hex_literal(v[k].value_or("")); };
    if (v.size() == 5)
      mysql_exec(m, "SET SESSION sql_mode = " + lit(0) + ", character_set_client = " + lit(1) +
                        ", character_set_results = " + lit(2) + ", collation_connection = " + lit(3) +
                        ", time_zone = " + lit(4));
    mysql_exec(m, found.objects[i].text);
  };
  const auto fail = [&](std::size_t i, const std::exception& e) {
    return std::runtime_error(found.objects[i].kind + " " + found.objects[i].name + ": " + e.what());
  };
  std::vector<std::size_t> views;
  for (std::size_t i = 0; i < found.objects.size(); ++i) {
    const auto& k = found.objects[i].kind;
    if (k == "VIEW") views.push_back(i);
    if (k != "FUNCTION" && k != "PROCEDURE") continue;
    try {
      create(i);
    } catch (const std::exception& e) {
      throw fail(i, e);
    }
  }
  // A view may read another made later in the script: each round makes those whose tables are there.
  while (!views.empty()) {
    std::vector<std::size_t> later;
    std::optional<std::runtime_error> last;
    for (const std::size_t i : views) {
      try {
        create(i);
      } catch (const std::exception& e) {
        later.push_back(i);
        last = fail(i, e);
      }
    }
    if (later.size() == views.size()) throw *last;
    views = std::move(later);
  }
  for (const char* kind : {"TRIGGER", "EVENT"})
    for (std::size_t i = 0; i < found.objects.size(); ++i) {
      if (found.objects[i].kind != kind) continue;
      try {
        create(i);
      } catch (const std::exception& e) {
        throw fail(i, e);
      }
    }
}

}  // namespace brenmoor::db_engines
