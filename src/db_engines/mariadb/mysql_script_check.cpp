#include "db_engines/mariadb/mysql_script_check.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "db_engines/mariadb/mysql_builtins.h"
#include "db_engines/script_guard.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

constexpr std::size_t kHeadTokens = 8;
constexpr std::size_t kSetTokens = 64;

bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }
bool blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view without_line_end(std::string_view l) {
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  return l;
}

}  // namespace

MysqlServerKind mysql_server_kind(std::string_view version) {
  MysqlServerKind out;
  out.mariadb = version.find("MariaDB") != std::string_view::npos;
  unsigned long part = 0, parts[3] = {0, 0, 0};
  std::size_t k = 0;
  for (std::size_t i = 0; i <= version.size() && k < 3; ++i) {
    const char c = i < version.size() ? version[i] : '\0';
    if (std::isdigit(static_cast<unsigned char>(c))) {
      part = part * 10 + static_cast<unsigned long>(c - '0');
      if (part > 99) return {};
      continue;
    }
    parts[k++] = part;
    part = 0;
    if (c != '.') break;
  }
  if (k < 3) return {};
  out.version = parts[0] * 10000 + parts[1] * 100 + parts[2];
  return out;
}

MysqlCommentOpening mysql_comment_opening(std::string_view text, const MysqlServerKind& server) {
  if (text.size() < 3 || !text.starts_with("/*")) return {};
  std::size_t p = 0;
  bool maria = false;
  if (text[2] == '!') {
    p = 3;
  } else if (server.mariadb && text.size() > 3 && text[2] == 'M' && text[3] == '!') {
    p = 4;
    maria = true;
  } else {
    return {};
  }
  const auto digit = [&](std::size_t k) {
    return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])) != 0;
  };
  // Fewer than five digits name no version: the comment is code, its digits too.
  for (std::size_t k = p; k < p + 5; ++k)
    if (!digit(k)) return {MysqlCommentOpening::code, p};
  const std::size_t digits = digit(p + 5) ? 6 : 5;
  unsigned long version = 0;
  for (std::size_t k = p; k < p + digits; ++k) version = version * 10 + static_cast<unsigned long>(text[k] - '0');
  bool runs = server.version == 0 || version <= server.version;
  // MariaDB skips MySQL's own 5.7 and 8.0 features in a plain `/*!`.
  if (server.mariadb && !maria && version >= 50700 && version <= 99999) runs = server.version == 0;
  return {runs ? MysqlCommentOpening::code : MysqlCommentOpening::skipped, p + digits};
}

void MysqlScriptCheck::refuse(std::uint64_t line, std::string_view what) const {
  throw ScriptRefused("SQL script refused (line " + std::to_string(line) + "): " + std::string(what));
}

void MysqlScriptCheck::feed(std::string_view block) {
  lines_.feed(block, [this](std::string_view l) { line(l); });
}

void MysqlScriptCheck::cut_at(std::uint64_t at) {
  // A cut passed inside a line is no line's start.
  for (; next_cut_ < cuts_.size() && cuts_[next_cut_] < at; ++next_cut_) out_.cuts_hold = false;
  if (next_cut_ >= cuts_.size() || cuts_[next_cut_] != at) return;
  if (next_cut_++ == 0) cut_charset_ = charset_;
  if (state_ != State::code || pending_ || exec_comment_ || delimiter_ != ";" || modes_.no_backslash_escapes ||
      modes_.ansi_quotes || charset_ != cut_charset_)
    out_.cuts_hold = false;
}

void MysqlScriptCheck::line(std::string_view l) {
  const std::uint64_t at = size_;
  size_ += l.size();
  ++line_no_;
  if (next_cut_ < cuts_.size()) cut_at(at);
  if (state_ == State::code && !pending_ && !exec_comment_) {
    const std::string_view body = without_line_end(l);
    // MariaDB's mysqldump writes the client's sandbox command as its first line.
    if (line_no_ == 1 && (body == "/*M!999999\\- enable the sandbox mode */" ||
                          body == "/*M!999999\\- enable the sandbox mode */ "))
      return;
    // mysqldump names the database it dumps in its header.
    constexpr std::string_view kHost = "-- Host: ", kDatabase = "    Database: ";
    if (line_no_ <= 8 && !header_own_ && body.starts_with(kHost)) {
      const auto named = body.find(kDatabase);
      if (named != std::string_view::npos && named + kDatabase.size() < body.size())
        header_own_ = std::string(body.substr(named + kDatabase.size()));
    }
    // The client skips such a line whole while no statement is under way.
    if (body.starts_with("#") || body.starts_with("--")) return;
    if (delimiter_line(l)) return;
  }
  lex(l, at);
}

// At a statement's start the client takes a line whose first word begins with "delimiter" (any
// case) for its command: the next word, up to a space, is the delimiter; none leaves it as it was.
bool MysqlScriptCheck::delimiter_line(std::string_view l) {
  if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
  std::size_t i = 0;
  while (i < l.size() && blank(static_cast<unsigned char>(l[i]))) ++i;
  if (l.size() - i < 9 || util::upper_ascii(l.substr(i, 9)) != "DELIMITER") return false;
  while (i < l.size() && !blank(static_cast<unsigned char>(l[i]))) ++i;
  while (i < l.size() && blank(static_cast<unsigned char>(l[i]))) ++i;
  if (i == l.size()) return true;  // the client says it lacks its argument and goes on
  std::string_view d = l.substr(i);
  d = d.substr(0, d.find(' '));
  // A CR line end stays part of it, as the client reads it (and finds it again at such ends).
  const std::string_view inner = d.ends_with('\r') && d.size() > 1 ? d.substr(0, d.size() - 1) : d;
  const bool other_blank =
      std::any_of(inner.begin(), inner.end(), [](char c) { return blank(static_cast<unsigned char>(c)); });
  if (d.find_first_of("\\'\"`") != std::string_view::npos || other_blank)
    refuse(line_no_, "a DELIMITER command the client would read differently");
  delimiter_ = std::string(d);
  return true;
}

void MysqlScriptCheck::mentioned(const std::string& name, int handled) {
  for (auto& [n, count] : mentions_)
    if (n == name) {
      count += handled;
      return;
    }
  mentions_.emplace_back(name, handled);
}

void MysqlScriptCheck::forget_variables() { variables_.clear(); }

void MysqlScriptCheck::add_token(Token t) {
  ++tokens_;
  // @name is a user variable, @@name a setting; the name's text is known when it was kept whole.
  const bool at = t.quote == 0 && t.text == "@";
  if (after_at_ && !after_two_ats_ && !at) {
    const bool kept = t.quote == 0 || t.quote == '`' || (t.quote == '"' && modes_.ansi_quotes) || counting_;
    mentioned(kept && t.text.size() < kNameBytes ? util::lower_ascii(t.text) : std::string(), 1);
  }
  after_two_ats_ = at && after_at_;
  after_at_ = at;
  if (head_.empty() && t.quote == 0) {
    const std::string u = t.text.size() < 16 ? util::upper_ascii(t.text) : std::string();
    for (std::string_view w : {"BEGIN", "IF", "CASE", "LOOP", "REPEAT", "WHILE", "FOR", "ELSE", "ELSEIF", "WHEN",
                               "DECLARE"})
      compound_ = compound_ || u == w;
  }
  if (head_.size() == 1 && t.quote == 0 && t.text == ":") compound_ = true;  // a label
  // A compound statement runs what it holds: one that may change the reading is not followed.
  if (compound_ && (t.quote == 0 || t.quote == '`') && t.text.size() < kNameBytes) {
    const std::string u = util::upper_ascii(t.text);
    for (std::string_view w : {"NAMES", "CHARSET", "CHARACTER", "PREPARE", "EXECUTE", "CALL"})
      compound_relevant_ = compound_relevant_ || u == w;
    compound_relevant_ = compound_relevant_ || u.find("SQL_MODE") != std::string::npos ||
                         u.find("CHARACTER_SET") != std::string::npos;
  }
  // A SET statement is read whole: its sql_mode or character set change the reading.
  if (set_stmt_ && t.quote == 0 && t.text.size() < kNameBytes) {
    const std::string u = util::upper_ascii(t.text);
    if (u.find("SQL_MODE") != std::string::npos || u.find("CHARACTER") != std::string::npos || u == "NAMES" ||
        u == "CHARSET")
      set_relevant_ = true;
  }
  if (!counting_) {
    if (set_stmt_) head_cut_ = true;
    return;
  }
  if (head_.empty()) set_stmt_ = t.quote == 0 && util::upper_ascii(t.text) == "SET";
  head_.push_back(std::move(t));
  if (head_.size() >= (set_stmt_ ? kSetTokens : kHeadTokens)) counting_ = false;
}

void MysqlScriptCheck::flush_word(std::uint64_t end) {
  if (word_.empty()) return;
  if (skipped_) {  // the server never reads it
    word_.clear();
    word_cut_ = false;
    return;
  }
  see_word(word_, !word_cut_, word_begin_, end);
  last_word_ = word_cut_ ? std::string() : util::upper_ascii(word_);
  add_token({std::move(word_), 0, word_begin_, end});
  word_.clear();
  word_cut_ = false;
}

const std::string* MysqlScriptCheck::own_name() const {
  if (fixed_own_) return &*fixed_own_;
  if (out_.own_database) return &*out_.own_database;
  return header_own_ ? &*header_own_ : nullptr;
}

void MysqlScriptCheck::see_word(std::string_view text, bool whole, std::uint64_t begin, std::uint64_t end) {
  Kind kind = Kind::name;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (digit(text[0])) {
    // A number (12, 1e5, 0x1F) is no name, even where a database is called so.
    const auto e = text.find_first_of("eE");
    const bool number = std::all_of(text.begin(), text.end(), digit) ||
                        (e != std::string_view::npos && std::all_of(text.begin(), text.begin() + e, digit) &&
                         std::all_of(text.begin() + e + 1, text.end(), digit)) ||
                        (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b'));
    if (number) kind = Kind::other;
  }
  const std::string* own = own_name();
  const std::string u = text.size() <= 10 ? util::upper_ascii(text) : std::string();
  if (kind == Kind::name && whole && own && text == *own) {
    kind = Kind::own;
  } else if (kind == Kind::name && !u.empty()) {
    // The words after which a name is a table's (or routine's) place, never a column's.
    static constexpr std::string_view kTablePlace[] = {
        "FROM", "JOIN",      "INTO",     "UPDATE",  "TABLE", "TABLES",   "CALL",   "REFERENCES",
        "VIEW", "PROCEDURE", "FUNCTION", "TRIGGER", "EVENT", "SEQUENCE", "EXISTS", "DELETE"};
    if (std::find(std::begin(kTablePlace), std::end(kTablePlace), u) != std::end(kTablePlace)) {
      kind = Kind::table_word;
      // A list of tables follows: after each comma at this depth, a table's place again.
      if (u != "CALL" && u != "EXISTS") table_list_ = paren_depth_;
    }
    static constexpr std::string_view kListEnd[] = {
        "WHERE", "GROUP",  "ORDER", "LIMIT",  "HAVING",    "WINDOW", "UNION", "EXCEPT",  "INTERSECT",
        "SET",   "VALUES", "VALUE", "SELECT", "RETURNING", "FOR",    "LOCK",  "RETURNS", "BEGIN"};
    if (std::find(std::begin(kListEnd), std::end(kListEnd), u) != std::end(kListEnd)) table_list_.reset();
  }
  body_word(u);
  see(kind, begin, end, text);
}

void MysqlScriptCheck::see_quoted(char quote, std::uint64_t begin, std::uint64_t end) {
  const std::string* own = own_name();
  // A string is a value whatever it holds; a double-quoted text is a name only under ANSI_QUOTES.
  if (quote == '\'' || (quote == '"' && !modes_.ansi_quotes)) return see(Kind::other, begin, end);
  see(own && quoted_.size() < kNameBytes && quoted_ == *own ? Kind::own : Kind::name, begin, end,
      quoted_.size() < kNameBytes ? std::string_view(quoted_) : std::string_view());
}

void MysqlScriptCheck::take(const Qualifier& q) {
  out_.qualifiers.emplace_back(q.name.begin, q.name.end);
  out_.qualifiers.emplace_back(q.dot.begin, q.dot.end);
}

// Keeps the depth of a stored body's compound statements, so that its ';' are the body's and a
// statement in it is stored, not run. A keyword missed only ends the body early: its statements
// are then checked as run.
void MysqlScriptCheck::body_word(const std::string& u) {
  if (!stored_) {
    if (!head_.empty() && head_[0].quote == 0 && tokens_ < 16) {
      const std::string w0 = util::upper_ascii(head_[0].text);
      if ((w0 == "CREATE" || w0 == "ALTER") &&
          (u == "PROCEDURE" || u == "FUNCTION" || u == "TRIGGER" || u == "EVENT" || u == "PACKAGE"))
        stored_ = true;
    }
    return;
  }
  if (begin_pending_) {
    begin_pending_ = false;
    if (u == "WORK") --body_depth_;
  }
  const std::string& prev = last_word_;
  const bool start = prev == ";" || prev == "BEGIN" || prev == "THEN" || prev == "ELSE" || prev == "DO" ||
                     prev == "LOOP" || prev == "REPEAT" || prev == ":" || prev == "ROW";
  if (u == "BEGIN") {
    static constexpr std::string_view kNamePlace[] = {"PROCEDURE", "FUNCTION", "TRIGGER", "EVENT", "ON",
                                                      "FOLLOWS",   "PRECEDES", ".",       "@",     "=",
                                                      ",",         "XA",       "AS",      "(",     "PACKAGE"};
    const bool opens = body_depth_ > 0 ? start
                                       : !body_closed_ && paren_depth_ == 0 &&
                                             std::find(std::begin(kNamePlace), std::end(kNamePlace), prev) ==
                                                 std::end(kNamePlace);
    if (opens) {
      ++body_depth_;
      begin_pending_ = true;
    }
  } else if (u == "CASE") {
    if (body_depth_ > 0 || !body_closed_) ++body_depth_;
  } else if (start && (u == "IF" || u == "LOOP" || u == "REPEAT" || u == "WHILE" || u == "FOR")) {
    ++body_depth_;
  } else if (u == "END" && body_depth_ > 0) {
    if (--body_depth_ == 0) body_closed_ = true;
  }
}

void MysqlScriptCheck::see(Kind kind, std::uint64_t begin, std::uint64_t end, std::string_view text) {
  const Seen& first = seen_[0];
  const Seen& before = seen_[1];
  const Seen& last = seen_[2];
  if (open_) {
    // `db`.x.y and `db`.f( name a database's object; `db`.x alone may be a table's column.
    if (kind == Kind::open && !open_->table_place && builtin_function(open_->object)) {
      // Unqualified, the server would call its built-in function of that name.
      const std::string* own = own_name();
      if (!fixed_own_ && !(own && target_ && *target_ == *own))
        refuse(line_no_, "`" + (own ? *own : std::string()) + "`." + open_->object +
                             "(…) calls the database's own function named like the built-in " +
                             open_->object +
                             ": the script can be restored only into a database of its own name");
      out_.kept_calls.emplace_back(open_->name.begin, open_->name.end);
      out_.kept_calls.emplace_back(open_->dot.begin, open_->dot.end);
    } else if (kind == Kind::dot || kind == Kind::open || open_->table_place) {
      take(*open_);
    } else {
      unsure_.push_back(*open_);
    }
    open_.reset();
  }
  // The name used otherwise (a table, an alias, a column; not an account's `db`@host).
  if (last.kind == Kind::own && kind != Kind::dot && kind != Kind::at && before.kind != Kind::dot &&
      before.kind != Kind::at) {
    bare_own_ = true;
    if (before.kind == Kind::table_word) own_table_ = true;
  }
  const bool named = kind == Kind::own || kind == Kind::name || kind == Kind::table_word;
  // `db` . x, unless db is itself qualified (a.db.x) or a variable's name (@db.x).
  if (named && last.kind == Kind::dot && before.kind == Kind::own && first.kind != Kind::dot &&
      first.kind != Kind::at)
    open_ = Qualifier{before, last, first.kind == Kind::table_word, std::string(text)};
  seen_[0] = seen_[1];
  seen_[1] = seen_[2];
  seen_[2] = Seen{kind, begin, end};
}

void MysqlScriptCheck::settle_qualifiers() {
  see(Kind::other, size_, size_);
  for (const auto& q : unsure_)
    if (!bare_own_ && !own_table_) take(q);
  unsure_.clear();
  bare_own_ = false;
  for (auto& s : seen_) s = Seen{};
}

void MysqlScriptCheck::statement_start(std::uint64_t at) {
  // Up to the last cut the load's own reading of quotes is the plain one.
  if (!cuts_.empty() && at < cuts_.back() &&
      (modes_.no_backslash_escapes || modes_.ansi_quotes))
    out_.cuts_hold = false;
  // The client reads the rest of its statement as it read its start; the server, by then, not.
  if (pending_ && settings_changed_)
    refuse(line_no_, "a statement after a change of sql_mode or character set before the delimiter");
  first_segment_ = !pending_;
  pending_ = true;
  head_.clear();
  head_open_ = true;
  counting_ = true;
  stmt_begin_ = at;
  stmt_line_ = line_no_;
  stmt_version_ = 0;
  tokens_ = 0;
  set_stmt_ = set_relevant_ = head_cut_ = false;
  mentions_.clear();
  after_at_ = after_two_ats_ = compound_ = compound_relevant_ = false;
  stored_ = body_closed_ = begin_pending_ = false;
  body_depth_ = paren_depth_ = 0;
  table_list_.reset();
  last_word_.clear();
}

// The script names its own database: a header's other name was never its own, and what was taken
// as qualifying it qualifies another database.
void MysqlScriptCheck::own_named(const std::string& name) {
  if (!fixed_own_ && header_own_ && *header_own_ != name) {
    out_.qualifiers.clear();
    out_.kept_calls.clear();
  }
  out_.own_database = name;
}

void MysqlScriptCheck::note_row_write(const std::string& w0) {
  auto word = [this](std::size_t i) {
    return i < head_.size() && head_[i].quote == 0 ? util::upper_ascii(head_[i].text) : "";
  };
  auto& runs = out_.row_writes;
  if (w0 == "CREATE") {
    for (std::size_t i = 1; i < head_.size(); ++i)
      if (word(i) == "TRIGGER") run_closed_ = true;
    return;
  }
  const char kind = w0 == "INSERT"    ? 'I'
                    : w0 == "REPLACE" ? 'R'
                    : w0 == "UPDATE"  ? 'U'
                    : w0 == "DELETE"  ? 'D'
                                      : 0;
  if (!kind) return;
  std::size_t i = 1;
  while (i < head_.size() &&
         (word(i) == "LOW_PRIORITY" || word(i) == "DELAYED" || word(i) == "HIGH_PRIORITY" ||
          word(i) == "IGNORE" || word(i) == "QUICK" || word(i) == "INTO"))
    ++i;
  if (kind == 'D' && word(i++) != "FROM") return;
  if (i + 2 < head_.size() && head_[i + 1].quote == 0 && head_[i + 1].text == ".") i += 2;  // db.t
  if (i >= head_.size() || (head_[i].quote != 0 && head_[i].quote != '`')) return;
  const std::string& table = head_[i].text;
  if (!run_closed_ && !runs.empty() && runs.back().table == table && runs.back().kind == kind) {
    ++runs.back().statements;
    return;
  }
  run_closed_ = false;
  runs.push_back({table, kind, stmt_begin_, stmt_line_, 1});
}

void MysqlScriptCheck::statement_end(std::uint64_t end) {
  settle_qualifiers();
  if (!head_open_) return;
  head_open_ = false;
  counting_ = false;
  auto word = [this](std::size_t i) {
    return i < head_.size() && head_[i].quote == 0 ? util::upper_ascii(head_[i].text) : "";
  };
  auto shown = [this] {
    std::string s;
    for (std::size_t i = 0; i < head_.size() && i < 6; ++i) {
      const auto& t = head_[i];
      s += (s.empty() ? "" : " ") + (t.quote ? std::string(1, t.quote) + t.text + t.quote : t.text);
    }
    return s;
  };
  const std::string w0 = word(0);
  if (w0 == "SET") settings();
  dynamic_statement(w0);
  // A variable named anywhere else may have been given another value (SELECT @v := …, … INTO @v).
  for (const auto& mention : mentions_) {
    if (mention.second <= 0) continue;
    if (mention.first.empty()) forget_variables();
    std::erase_if(variables_, [&mention](const auto& v) { return v.first == mention.first; });
  }
  mentions_.clear();
  if (compound_ && compound_relevant_ && !stored_)
    refuse(stmt_line_,
           "a compound statement that sets the sql_mode or a character set, or runs other statements: the "
           "check cannot tell how the client and the server read the rest of the script");
  if (first_segment_) {
    client_.reset();
    if (w0 == "CREATE" || w0 == "SET" || w0 == "LOCK" || w0 == "UNLOCK")
      client_ = MysqlScriptReading::Statement{stmt_begin_, 0, 0, w0, modes_.no_backslash_escapes};
  }
  // A client statement's own head (not a statement inside a routine's body).
  if (first_segment_ && (w0 == "INSERT" || w0 == "REPLACE" || w0 == "LOAD")) out_.writes_rows = true;
  if (first_segment_) note_row_write(w0);
  std::size_t k = 0;
  bool whole = true;  // the whole statement goes when it names the own database
  if (w0 == "USE") {
    k = 1;
  } else if (w0 == "CREATE" || w0 == "DROP" || w0 == "ALTER") {
    std::size_t at = w0 == "CREATE" && word(1) == "OR" && word(2) == "REPLACE" ? 3 : 1;
    if (word(at) == "DATABASE" || word(at) == "SCHEMA") {
      k = at + 1;
      if (w0 == "CREATE" && word(k) == "IF" && word(k + 1) == "NOT" && word(k + 2) == "EXISTS") k += 3;
      if (w0 == "DROP" && word(k) == "IF" && word(k + 1) == "EXISTS") k += 2;
      if (w0 == "ALTER") {
        // Without a name it acts on the current database: the one being loaded.
        const std::string w = word(k);
        if (k >= head_.size() || w == "DEFAULT" || w == "CHARACTER" || w == "COLLATE") k = 0;
        whole = false;
      }
    }
  }
  // The client reads DELIMITER only at the start of a line (see line()); elsewhere it is not SQL.
  if (first_segment_ && w0 == "DELIMITER")
    refuse(stmt_line_, "a DELIMITER command after a statement on the same line");
  const auto elsewhere = [this](const std::string& what) {
    return "`" + what + "` acts on another database than the script's own" +
           (out_.own_database ? " (" + *out_.own_database + ")" : std::string()) +
           "; a script may act on its own database only";
  };
  std::optional<std::string> name;
  if (k) {
    const bool named = k < head_.size() &&
                       (head_[k].quote == 0 || head_[k].quote == '`' || head_[k].quote == '"') &&
                       !head_[k].text.empty() && (head_[k].quote || word_char(head_[k].text[0]));
    if (!named)
      refuse(stmt_line_, "`" + shown() +
                             "`: the database it acts on cannot be read; a script may act on its own "
                             "database only");
    name = head_[k].text;
  }
  const bool or_replace = w0 == "CREATE" && word(1) == "OR";
  // mysqldump --add-drop-database drops the database it then creates and uses: the drop is the
  // dump's own only when the next statement names the same database.
  if (pending_drop_ && !head_.empty()) {
    if (!name || !(w0 == "USE" || (w0 == "CREATE" && !or_replace)) || *name != pending_drop_->name)
      refuse(pending_drop_->line, elsewhere(pending_drop_->shown));
    own_named(pending_drop_->name);
    out_.blanks.push_back(pending_drop_->range);
    pending_drop_.reset();
  }
  if (!name) {
    if (!w0.empty() && w0 != "SET") any_statement_ = true;
    return;
  }
  if (!out_.own_database) {
    // The database a dump names before its first statement is its own; so is the one mysqldump
    // names when it switches the default character set around a routine.
    const bool header = !any_statement_;
    const std::string option = word(k + 1);
    const bool charset_switch =
        w0 == "ALTER" && (option == "CHARACTER" || option == "COLLATE" || option == "DEFAULT");
    if (header && w0 == "DROP") {
      pending_drop_ = PendingDrop{*name, stmt_line_, shown(), {stmt_begin_, end}};
      return;
    }
    if ((header && (w0 == "USE" || (w0 == "CREATE" && !or_replace))) || charset_switch) own_named(*name);
  }
  if (!out_.own_database || *name != *out_.own_database) refuse(stmt_line_, elsewhere(shown()));
  out_.blanks.emplace_back(whole ? stmt_begin_ : head_[k].begin, whole ? end : head_[k].end);
}

void MysqlScriptCheck::lex(std::string_view l, std::uint64_t at) {
  const std::size_t n = l.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (state_ == State::single_quote || state_ == State::double_quote || state_ == State::backtick) {
      const char q = state_ == State::single_quote ? '\'' : state_ == State::double_quote ? '"' : '`';
      const bool name = q == '`' || (q == '"' && modes_.ansi_quotes);
      // As the client and the server read it: no escapes in a name, none under NO_BACKSLASH_ESCAPES.
      const bool escapes = !name && !modes_.no_backslash_escapes;
      // Values are most of a dump's bytes: skip to the next quote or backslash.
      std::size_t j = i;
      while (j < n && l[j] != q && !(escapes && l[j] == '\\')) {
        const void* p = std::memchr(l.data() + j, q, n - j);
        const std::size_t qpos = p ? static_cast<std::size_t>(static_cast<const char*>(p) - l.data()) : n;
        std::size_t bpos = n;
        if (escapes) {
          const void* b = std::memchr(l.data() + j, '\\', qpos - j);
          if (b) bpos = static_cast<std::size_t>(static_cast<const char*>(b) - l.data());
        }
        j = std::min(qpos, bpos);
      }
      // A name's text is kept while it is short (a string's only for a statement's head).
      const bool keep = counting_ || name;
      if (keep && quoted_.size() < kNameBytes) quoted_.append(l.substr(i, std::min(j, n) - i));
      i = j;
      if (i >= n) break;
      if (l[i] == '\\') {
        if (keep && i + 1 < n && quoted_.size() < kNameBytes) quoted_ += l[i + 1];
        ++i;
        continue;
      }
      if (i + 1 < n && l[i + 1] == q) {  // a doubled quote is the quote itself
        if (keep && quoted_.size() < kNameBytes) quoted_ += q;
        ++i;
        continue;
      }
      state_ = State::code;
      if (skipped_) {
        // The server looks for the comment's end inside it too.
        if (quote_line_ != line_no_ || l.substr(quote_begin_ - at, at + i + 1 - quote_begin_).find("*/") !=
                                           std::string_view::npos)
          refuse(quote_line_, "a quote inside a version comment the server skips, which the client and the "
                              "server would end in different places");
        quoted_.clear();
        continue;
      }
      see_quoted(q, quote_begin_, at + i + 1);
      last_word_ = std::string(1, q);
      add_token({std::move(quoted_), q, quote_begin_, at + i + 1});
      quoted_.clear();
      continue;
    }
    if (state_ == State::comment) {
      const auto end = l.find("*/", i);
      if (end == std::string_view::npos) return;
      state_ = State::code;
      i = end + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(l[i]);
    const char next = i + 1 < n ? l[i + 1] : '\0';
    // The client looks for its delimiter at every place outside quotes and comments.
    if (l.compare(i, delimiter_.size(), delimiter_) == 0) {
      if (skipped_)
        refuse(line_no_, "the delimiter inside a version comment the server skips: the client would end the "
                         "statement there, inside the comment");
      flush_word(at + i);
      statement_end(at + i + delimiter_.size());
      if (client_) {
        client_->body_end = at + i;
        client_->end = at + i + delimiter_.size();
        out_.creates_and_sets.push_back(*client_);
        client_.reset();
      }
      pending_ = false;
      settings_changed_ = false;
      i += delimiter_.size() - 1;
      continue;
    }
    if (word_char(c)) {
      if (!pending_ || !head_open_) statement_start(at + i);
      if (word_.empty()) word_begin_ = at + i;
      if (counting_ || word_.size() < kNameBytes)
        word_ += static_cast<char>(c);
      else
        word_cut_ = true;
      continue;
    }
    flush_word(at + i);
    if (blank(c)) continue;
    if (c == '#' || (c == '-' && next == '-' && (i + 2 >= n || blank(static_cast<unsigned char>(l[i + 2]))))) {
      // The client reads on to the line's end; the server ends a comment it skips at its "*/".
      if (skipped_ && l.find("*/", i) != std::string_view::npos)
        refuse(line_no_, "a line comment inside a version comment the server skips hides that comment's end "
                         "from the client");
      return;  // a comment to the end of the line
    }
    if (c == '/' && next == '*') {
      const MysqlCommentOpening opening = mysql_comment_opening(l.substr(i), server_);
      // The client keeps a comment (--comments) as the start of a statement: a DELIMITER line
      // after it is no command.
      if (!pending_) statement_start(at + i);
      if (opening.kind != MysqlCommentOpening::plain && skipped_)
        refuse(line_no_, "a version comment inside one the server skips");
      if (opening.kind == MysqlCommentOpening::plain) {
        state_ = State::comment;
        quote_line_ = line_no_;
        ++i;
        continue;
      }
      // The client reads its text as SQL whatever version it names; the server, as code only for
      // a version not above its own, else as a comment.
      if (!pending_ || !head_open_) statement_start(at + i);
      exec_comment_ = true;
      skipped_ = opening.kind == MysqlCommentOpening::skipped;
      unsigned long version = 0;
      for (std::size_t k = i + 2; k < i + opening.length; ++k)
        if (std::isdigit(static_cast<unsigned char>(l[k])))
          version = version * 10 + static_cast<unsigned long>(l[k] - '0');
      i += opening.length - 1;
      exec_version_ = version;
      if (tokens_ == 0 && !skipped_) stmt_version_ = version;
      continue;
    }
    if (c == '*' && next == '/' && exec_comment_) {
      exec_comment_ = skipped_ = false;
      ++i;
      continue;
    }
    if (skipped_) {
      if (c == '\\') refuse(line_no_, "a client command (\\" + std::string(1, next) + ")");
      if (c == '\'' || c == '"' || c == '`') {
        state_ = c == '\'' ? State::single_quote : c == '"' ? State::double_quote : State::backtick;
        quote_begin_ = at + i;
        quote_line_ = line_no_;
        quoted_.clear();
      }
      continue;  // the server never reads it
    }
    if (c == '\\') refuse(line_no_, "a client command (\\" + std::string(1, next) + ")");
    if (!pending_ || !head_open_) statement_start(at + i);
    if (c == ';') {
      // Inside a custom delimiter the server runs each statement the ';' ends; a stored body's
      // own are the body's.
      if (stored_ && body_depth_ > 0) {
        see(Kind::other, at + i, at + i + 1);
        last_word_ = ";";
        continue;
      }
      statement_end(at + i + 1);
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      state_ = c == '\'' ? State::single_quote : c == '"' ? State::double_quote : State::backtick;
      quote_begin_ = at + i;
      quote_line_ = line_no_;
      quoted_.clear();
      continue;
    }
    if (c == '(') ++paren_depth_;
    if (c == ')' && --paren_depth_ < table_list_.value_or(-1)) table_list_.reset();
    // After a comma of a list of tables, a table's place.
    const bool table_comma = c == ',' && table_list_ && *table_list_ == paren_depth_;
    see(c == '.'      ? Kind::dot
        : c == '('    ? Kind::open
        : c == '@'    ? Kind::at
        : table_comma ? Kind::table_word
                      : Kind::other,
        at + i, at + i + 1);
    last_word_ = std::string(1, static_cast<char>(c));
    add_token({std::string(1, static_cast<char>(c)), 0, at + i, at + i + 1});
  }
  flush_word(at + n);
}

MysqlScriptReading MysqlScriptCheck::finish() {
  lines_.finish([this](std::string_view l) { line(l); });
  // Read otherwise, its end would be text the check never saw as statements.
  if (state_ == State::comment) refuse(quote_line_, "the script ends inside a comment");
  if (state_ != State::code) refuse(quote_line_, "the script ends inside a quoted string or name");
  // The client sends what is left at the end as the last statement.
  statement_end(size_);
  if (next_cut_ < cuts_.size()) out_.cuts_hold = false;
  if (pending_drop_)
    refuse(pending_drop_->line, "`" + pending_drop_->shown +
                                    "` acts on another database than the "
                                    "script's own; a script may act on its own database only");
  if (const std::string* own = own_name()) out_.qualified_name = *own;
  // The client gets the own database's name as a qualifier blanked, too: one ordered list.
  std::sort(out_.qualifiers.begin(), out_.qualifiers.end());
  auto& b = out_.blanks;
  b.insert(b.end(), out_.qualifiers.begin(), out_.qualifiers.end());
  std::sort(b.begin(), b.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& r : b)
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  b = std::move(merged);
  return std::move(out_);
}

namespace {

//! `sql` with each own qualifier (name and dot) of `ranges` given `as`, the other bytes as they were.
std::string with_qualifiers(std::string_view sql,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                            const std::string& as) {
  std::string out;
  std::uint64_t from = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto [b, e] = ranges[k];
    out.append(sql.substr(from, b - from));
    // Pairs of name and dot: the new name, then its dot.
    out.append(k % 2 == 0 ? as : std::string("."));
    from = e;
  }
  out.append(sql.substr(from));
  return out;
}

std::optional<MysqlScriptReading> read_one(std::string_view sql, const std::string& db, bool own_table,
                                           const std::string& sql_mode = {}) {
  try {
    MysqlScriptCheck check(db, own_table);
    check.session_start({sql_mode, {}});
    check.feed(sql);
    return check.finish();
  } catch (const ScriptRefused&) {
    return std::nullopt;
  }
}

}  // namespace

std::string without_own_qualifier(std::string_view sql, const std::string& db, bool own_table) {
  const auto r = read_one(sql, db, own_table);
  if (!r) return std::string(sql);
  // Between a name and its dot (`db` . t) the blanks go too, so no run of them is left.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cut;
  for (std::size_t k = 0; k + 1 < r->qualifiers.size(); k += 2)
    cut.emplace_back(r->qualifiers[k].first, r->qualifiers[k + 1].second);
  for (std::size_t k = 0; k < cut.size(); ++k) {
    auto& [b, e] = cut[k];
    while (e < sql.size() && blank(static_cast<unsigned char>(sql[e]))) ++e;
  }
  std::string out;
  std::uint64_t from = 0;
  for (const auto& [b, e] : cut) {
    out.append(sql.substr(from, b - from));
    from = e;
  }
  out.append(sql.substr(from));
  return out;
}

std::string own_qualifier_as(std::string_view sql, const std::string& db, const std::string& as,
                             bool own_table) {
  if (as == db) return std::string(sql);
  const auto r = read_one(sql, db, own_table);
  if (!r) return std::string(sql);
  auto ranges = r->qualifiers;
  ranges.insert(ranges.end(), r->kept_calls.begin(), r->kept_calls.end());
  std::sort(ranges.begin(), ranges.end());
  return with_qualifiers(sql, ranges, util::enclose_doubling(as, '`'));
}

std::string mysql_name_spelled_as(std::string_view written, const std::string& name) {
  if (!written.empty() && (written.front() == '`' || written.front() == '"'))
    return util::enclose_doubling(name, written.front());
  // A bare name stays bare where it can: only the database's own name was ever written so.
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                      const auto u = static_cast<unsigned char>(c);
                      return std::isalnum(u) || c == '_' || c == '$';
                    }) && !std::all_of(name.begin(), name.end(), [](char c) {
                      return std::isdigit(static_cast<unsigned char>(c));
                    });
  return bare ? name : util::enclose_doubling(name, '`');
}

std::string own_name_as(std::string_view sql, const std::string& db, const std::string& as,
                        const std::string& sql_mode) {
  if (as == db) return std::string(sql);
  const auto r = read_one(sql, db, false, sql_mode);
  if (!r) return std::string(sql);
  auto ranges = r->qualifiers;
  ranges.insert(ranges.end(), r->kept_calls.begin(), r->kept_calls.end());
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::uint64_t from = 0;
  // Pairs of name and dot: the name in the spelling it had, the dot and what follows as they were.
  for (std::size_t k = 0; k < ranges.size(); k += 2) {
    const auto [b, e] = ranges[k];
    out.append(sql.substr(from, b - from));
    out.append(mysql_name_spelled_as(sql.substr(b, e - b), as));
    from = e;
  }
  out.append(sql.substr(from));
  return out;
}

MysqlScriptReading read_mysql_script(const std::filesystem::path& script,
                                     const std::optional<std::string>& restored_as,
                                     const MysqlSessionStart& start,
                                     const std::vector<std::uint64_t>& load_cuts) {
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  MysqlScriptCheck check;
  check.session_start(start);
  check.load_cuts(load_cuts);
  if (restored_as) check.restored_as(*restored_as);
  std::vector<char> buf(4u << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    check.feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("Cannot read SQL script: " + script.string());
  return check.finish();
}

}  // namespace brenmoor::db_engines
