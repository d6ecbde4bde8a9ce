// The session settings a MariaDB script changes, followed as the server follows them: its
// sql_mode and client character set, and the user variables and dynamic statements that could
// change them unseen.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "db_engines/mariadb/mysql_script_check.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

bool digits(std::string_view w) {
  return !w.empty() &&
         std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Character sets in which a character's last byte may be a backslash or a quote: the server would
// read a string's end elsewhere than a byte-wise reading of the script. A number is a collation's
// id, which the server takes for that collation's character set (information_schema.COLLATIONS).
bool unsafe_charset(std::string_view name) {
  if (digits(name)) {
    static constexpr std::string_view kIds[] = {"1",    "13",   "28",   "84",   "87",   "88",   "95",
                                                "96",   "248",  "249",  "250",  "1025", "1037", "1052",
                                                "1108", "1111", "1112", "1119", "1120"};
    while (name.size() > 1 && name.front() == '0') name.remove_prefix(1);
    return std::find(std::begin(kIds), std::end(kIds), name) != std::end(kIds);
  }
  const std::string n = util::lower_ascii(name);
  for (std::string_view u : {"big5", "cp932", "gbk", "sjis", "gb18030"})
    if (n == u) return true;
  return false;
}

// What a sql_mode text sets of what the check follows; nullopt when it is no list of words.
std::optional<std::pair<bool, bool>> mode_flags(std::string_view text) {
  bool nbe = false, ansi = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto comma = std::min(text.find(',', from), text.size());
    std::string w = util::upper_ascii(text.substr(from, comma - from));
    w = util::trim(w);
    if (!w.empty() && !std::all_of(w.begin(), w.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        }))
      return std::nullopt;
    if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0])))
      return std::nullopt;  // a bit mask, or a hexadecimal or bit value the server reads as one
    nbe = nbe || w == "NO_BACKSLASH_ESCAPES";
    for (std::string_view a : {"ANSI_QUOTES", "ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"})
      ansi = ansi || w == a;
    from = comma + 1;
  }
  return std::make_pair(nbe, ansi);
}

}  // namespace

void MysqlScriptCheck::session_start(const MysqlSessionStart& start) {
  const auto flags = mode_flags(start.sql_mode);
  if (!flags) refuse(0, "the server's sql_mode " + start.sql_mode + " cannot be followed");
  global_ = Modes{flags->first, flags->second};
  modes_ = global_;
  global_charset_ = start.character_set_client;
  server_ = out_.server = start.server;
}

// A SET as the server runs it: the session's sql_mode and client character set (and user variables
// saving them, as mysqldump does) as the check follows them.
void MysqlScriptCheck::settings() {
  const auto n = head_.size();
  auto word = [this, n](std::size_t i) { return i < n && head_[i].quote == 0 ? util::upper_ascii(head_[i].text) : ""; };
  auto sym = [this, n](std::size_t i, char c) {
    return i < n && head_[i].quote == 0 && head_[i].text.size() == 1 && head_[i].text[0] == c;
  };
  // A setting's name as the server reads it: a word, or a name in backquotes (double quotes under
  // ANSI_QUOTES).
  auto setting = [this, n](std::size_t i) {
    if (i >= n) return std::string();
    const auto& t = head_[i];
    const bool name = t.quote == 0 || t.quote == '`' || (t.quote == '"' && modes_.ansi_quotes);
    return name ? util::upper_ascii(t.text) : std::string();
  };
  const std::string w1 = word(1);
  if (w1 == "STATEMENT" || w1 == "TRANSACTION" || w1 == "PASSWORD" || w1 == "ROLE" ||
      ((w1 == "DEFAULT" || w1 == "GLOBAL" || w1 == "SESSION") &&
       (word(2) == "ROLE" || word(2) == "TRANSACTION")))
    return;
  const auto cannot = [this](const std::string& what) {
    refuse(stmt_line_,
           what + ": the check cannot tell how the client and the server read the rest of the script");
  };
  if (head_cut_ && set_relevant_) cannot("a SET statement too long to follow its sql_mode or character set");
  struct Eval {
    enum { unknown, literal, mode } kind = unknown;
    std::string text;
    Modes modes;
  };
  // A value as mysqldump writes them: a plain string or word, DEFAULT, a setting or a user variable;
  // anything else (an expression, a function, a hexadecimal or bit value) stays unknown.
  const auto eval = [&](std::size_t i, std::size_t j, bool mode_setting) {
    Eval e;
    const auto& t = head_[i];
    if (j == i + 1) {
      if (t.quote == 0 && util::upper_ascii(t.text) == "DEFAULT") {
        e.kind = mode_setting ? Eval::mode : Eval::literal;
        e.modes = global_;
        e.text = global_charset_;
      } else if (t.quote == '\'' || (t.quote == '"' && !modes_.ansi_quotes) || t.quote == 0) {
        e.kind = Eval::literal;
        e.text = t.text;
      }
    } else if (j == i + 2 && sym(i, '@') && !sym(i + 1, '@')) {
      const auto& v = head_[i + 1];
      const bool kept = v.quote == 0 || v.quote == '`' || v.quote == '\'' || v.quote == '"';
      const std::string name = util::lower_ascii(v.text);
      if (kept) mentioned(name, -1);  // read whole, not changed
      for (const auto& [k, val] : variables_)
        if (kept && k == name) {
          e.kind = val.mode ? Eval::mode : Eval::literal;
          e.modes = val.modes;
          e.text = val.text;
        }
    } else if (sym(i, '@') && sym(i + 1, '@')) {
      std::size_t k = i + 2;
      bool global = false;
      const std::string scope = word(k);
      if ((scope == "GLOBAL" || scope == "SESSION" || scope == "LOCAL") && sym(k + 1, '.')) {
        global = scope == "GLOBAL";
        k += 2;
      }
      if (k + 1 == j && setting(k) == "SQL_MODE") {
        e.kind = Eval::mode;
        e.modes = global ? global_ : modes_;
      } else if (k + 1 == j && setting(k) == "CHARACTER_SET_CLIENT") {
        e.kind = Eval::literal;
        e.text = global ? global_charset_ : charset_;
      }
    }
    return e;
  };
  const auto charset = [&](const Eval& e) {
    const bool number_like = e.kind == Eval::literal && !e.text.empty() &&
                             std::isdigit(static_cast<unsigned char>(e.text[0])) && !digits(e.text);
    if (e.kind != Eval::literal || number_like) cannot("a client character set the check cannot read");
    if (unsafe_charset(e.text))
      refuse(stmt_line_,
             "the client character set " + e.text +
                 ": in it a character may end in the byte of a quote or a backslash, so the server "
                 "would read the script's strings differently; a script in it cannot be loaded");
    charset_ = e.text;
    settings_changed_ = true;
  };
  // Not knowing the server's version, a setting only some versions run cannot be followed.
  const auto versioned = [&] {
    if (server_.version == 0 && stmt_version_ > 100000)
      cannot("a sql_mode or character set set for server versions from " + std::to_string(stmt_version_) +
             " on");
  };
  bool scoped_global = false;  // a GLOBAL came before: what follows it unscoped is not followed
  std::size_t i = 1;
  while (i < n) {
    bool global = false, user = false, scoped = false;
    const std::string w = word(i);
    if (w == "GLOBAL" || w == "SESSION" || w == "LOCAL") {
      global = w == "GLOBAL";
      scoped = true;
      ++i;
    } else if (sym(i, '@') && sym(i + 1, '@')) {
      i += 2;
      const std::string scope = word(i);
      scoped = true;
      if ((scope == "GLOBAL" || scope == "SESSION" || scope == "LOCAL") && sym(i + 1, '.')) {
        global = scope == "GLOBAL";
        i += 2;
      }
    } else if (sym(i, '@')) {
      user = true;
      ++i;
    }
    scoped_global = scoped_global || global;
    if (i >= n) break;
    const std::string name = user ? util::lower_ascii(head_[i].text) : setting(i);
    ++i;
    // The value's tokens: up to a comma outside parentheses.
    const auto value_end = [&](std::size_t from) {
      int depth = 0;
      std::size_t j = from;
      for (; j < n; ++j) {
        if (sym(j, '(')) ++depth;
        if (sym(j, ')')) --depth;
        if (depth == 0 && sym(j, ',')) break;
      }
      return j;
    };
    const bool followed = !global && !(scoped_global && !scoped);
    if (!user && (name == "NAMES" || name == "CHARSET" || (name == "CHARACTER" && word(i) == "SET"))) {
      if (name == "CHARACTER") ++i;
      const std::size_t j = value_end(i);
      versioned();
      if (!followed) cannot("a client character set after a GLOBAL one in the same SET");
      if (i < j) charset(eval(i, i + 1, false));
      i = j + 1;
      continue;
    }
    if (sym(i, '='))
      ++i;
    else if (sym(i, ':') && sym(i + 1, '='))
      i += 2;
    const std::size_t j = value_end(i);
    if (user) {
      const Eval e = i < j ? eval(i, j, false) : Eval{};
      std::erase_if(variables_, [&](const auto& v) { return v.first == name; });
      if (e.kind == Eval::literal || e.kind == Eval::mode) {
        variables_.push_back({name, Value{e.kind == Eval::mode, e.modes, e.text}});
        mentioned(name, -1);  // given a value the check knows
      }
    } else if (name == "SQL_MODE" && !global) {
      versioned();
      if (!followed) cannot("a sql_mode after a GLOBAL one in the same SET");
      const Eval e = i < j ? eval(i, j, true) : Eval{};
      if (e.kind == Eval::unknown) cannot("a sql_mode the check cannot read");
      if (e.kind == Eval::mode) modes_ = e.modes;
      if (e.kind == Eval::literal) {
        const auto flags = mode_flags(e.text);
        if (!flags) cannot("a sql_mode the check cannot read");
        modes_ = Modes{flags->first, flags->second};
      }
      settings_changed_ = true;
    } else if (name == "CHARACTER_SET_CLIENT" && !global) {
      versioned();
      if (!followed) cannot("a client character set after a GLOBAL one in the same SET");
      charset(i < j ? eval(i, j, false) : Eval{});
    }
    i = j + 1;
  }
}

// What a statement may run besides itself changes user variables unseen; the text it prepares
// must be a plain string that changes no setting the check follows.
void MysqlScriptCheck::dynamic_statement(const std::string& w0) {
  if (w0 != "CALL" && w0 != "EXECUTE" && w0 != "PREPARE") return;
  forget_variables();
  const auto word = [this](std::size_t i) {
    return i < head_.size() && head_[i].quote == 0 ? util::upper_ascii(head_[i].text) : "";
  };
  std::size_t k = 0;
  if (w0 == "PREPARE") k = 3;
  if (w0 == "EXECUTE" && word(1) == "IMMEDIATE") k = 2;
  if (k == 0) return;
  const auto cannot = [this] {
    refuse(stmt_line_,
           "a statement prepared from anything but a plain string, or one that sets the sql_mode or a "
           "character set: the check cannot tell how the client and the server read the rest of the script");
  };
  if (w0 == "PREPARE" && word(2) != "FROM") cannot();
  if (k >= head_.size() || (tokens_ > k + 1 && word(k + 1) != "USING")) cannot();
  const auto& t = head_[k];
  if (!(t.quote == '\'' || (t.quote == '"' && !modes_.ansi_quotes)) || t.text.size() >= kNameBytes) cannot();
  const std::string u = util::upper_ascii(t.text);
  for (std::string_view w : {"SQL_MODE", "CHARACTER", "NAMES", "CHARSET", "PREPARE", "EXECUTE"})
    if (u.find(w) != std::string::npos) cannot();
}

}  // namespace brenmoor::db_engines
