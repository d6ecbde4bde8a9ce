#include "db_engines/postgres/sql_split.h"

namespace brenmoor::db_engines::sql_split {

// pg_dump's "\restrict KEY" / "\unrestrict KEY" (alphanumeric key), the whole line.
bool restrict_line(std::string_view line) {
  if (line.size() > kLongLine) return false;
  line = chomp(line);
  for (std::string_view cmd : {"\\restrict ", "\\unrestrict "}) {
    if (line.substr(0, cmd.size()) != cmd) continue;
    const auto key = line.substr(cmd.size());
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char k) {
      return (k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9');
    });
  }
  return false;
}

// psql ends the data at such a line only: a "\." that is the script's last bytes goes on as data,
// and the server refuses it.
bool copy_end_line(std::string_view line) { return line == "\\.\n" || line == "\\.\r\n"; }

// ---- what a statement's first tokens say --------------------------------------------------------

std::string_view word_at(const std::vector<Token>& h, std::size_t i) {
  return i < h.size() && h[i].kind == 'w' ? std::string_view(h[i].text) : std::string_view();
}
bool sign_at(const std::vector<Token>& h, std::size_t i, char sign) {
  return i < h.size() && h[i].kind == 'p' && h[i].text.size() == 1 && h[i].text[0] == sign;
}

//! What a statement that acts outside its database does ("DROP DATABASE", "ALTER SYSTEM", "CREATE
//! ROLE", "COPY ... PROGRAM or a server file"), or "" for any other.
std::string outside_database(const std::vector<Token>& h, bool copy_elsewhere) {
  if (copy_elsewhere) return "COPY to or from a server file or program";
  const auto verb = word_at(h, 0), what = word_at(h, 1);
  auto named = [&] { return util::upper_ascii(std::string(verb) + " " + std::string(what)); };
  if (verb == "alter" && what == "system") return named();
  if (verb != "create" && verb != "drop" && verb != "alter") return "";
  if (what == "database" || what == "role" || what == "group") return named();
  // CREATE/ALTER/DROP USER MAPPING [IF ...] FOR acts on a foreign server of this database.
  const auto after = word_at(h, 3);
  if (what == "user" && !(word_at(h, 2) == "mapping" && (after == "for" || after == "if"))) return named();
  return "";
}

//! A setting's boolean as the server reads it: a prefix of true, false, yes or no, on, of(f), 1, 0.
std::optional<bool> setting_bool(std::string v) {
  for (char& c : v) c = lower(static_cast<unsigned char>(c));
  if (v.empty()) return std::nullopt;
  auto prefix_of = [&v](std::string_view word) { return v.size() <= word.size() && word.substr(0, v.size()) == v; };
  if (v == "1" || prefix_of("true") || prefix_of("yes") || v == "on") return true;
  if (v == "0" || prefix_of("false") || prefix_of("no") || (v.size() >= 2 && prefix_of("off"))) return false;
  return std::nullopt;
}

namespace {

constexpr std::string_view kScs = "standard_conforming_strings";

//! The token names the setting: a word, or a quoted name (setting names are read without case).
bool names_scs(const std::vector<Token>& h, std::size_t i) {
  return i < h.size() && (h[i].kind == 'w' || h[i].kind == 'q') && util::lower_ascii(h[i].text) == kScs;
}

//! Where the set_config( of a SELECT set_config(... or SELECT pg_catalog.set_config(... is, or 0.
std::size_t set_config_call(const std::vector<Token>& h) {
  if (word_at(h, 0) != "select") return 0;
  std::size_t i = 1;
  if (word_at(h, 1) == "pg_catalog" && sign_at(h, 2, '.')) i = 3;
  return word_at(h, i) == "set_config" && sign_at(h, i + 1, '(') ? i : 0;
}

//! The first word of a SET or RESET, past SESSION; 0 for another statement.
std::size_t setting_name_at(const std::vector<Token>& h) {
  const auto first = word_at(h, 0);
  if (first != "set" && first != "reset") return 0;
  return word_at(h, 1) == "session" && first == "set" ? 2 : 1;
}

}  // namespace

//! What the statement sets standard_conforming_strings to, as far as its first tokens tell (SET,
//! RESET, set_config; the name and the value bare or quoted); nothing when it does not. Only the
//! scan without a server guesses: a run follows the server's own report.
std::optional<bool> scs_setting(const std::vector<Token>& h) {
  const auto first = word_at(h, 0);
  if (first == "reset") return names_scs(h, 1) || word_at(h, 1) == "all" ? std::optional(true) : std::nullopt;
  if (first == "set") {
    const std::size_t i = setting_name_at(h);
    if (!names_scs(h, i) || !(sign_at(h, i + 1, '=') || word_at(h, i + 1) == "to") || i + 2 >= h.size())
      return std::nullopt;
    const Token& v = h[i + 2];
    if (v.kind == 'w' && v.text == "default") return true;
    return setting_bool(v.text);  // a word, a number, a string or a quoted name
  }
  if (const std::size_t i = set_config_call(h)) {
    if (i + 4 >= h.size() || h[i + 2].kind != 's' || util::lower_ascii(h[i + 2].text) != kScs ||
        !sign_at(h, i + 3, ',') || h[i + 4].kind != 's')
      return std::nullopt;
    return setting_bool(h[i + 4].text);
  }
  return std::nullopt;
}

std::string scs_change_unfollowed(const std::vector<Token>& h) {
  const auto first = word_at(h, 0);
  if (first == "update") {
    std::size_t i = word_at(h, 1) == "only" ? 2 : 1;
    if (word_at(h, i) == "pg_catalog" && sign_at(h, i + 1, '.')) i += 2;
    if (i < h.size() && (h[i].kind == 'w' || h[i].kind == 'q') && h[i].text == "pg_settings")
      return "UPDATE pg_settings";
    return "";
  }
  if (first == "set" && word_at(h, 1) == "local" && names_scs(h, 2)) return "SET LOCAL " + std::string(kScs);
  if (const std::size_t i = set_config_call(h)) {
    if (i + 2 >= h.size() || h[i + 2].kind != 's' || util::lower_ascii(h[i + 2].text) != kScs) return "";
    // set_config(name, value, false): anything but a plain false may end with the transaction.
    const bool plain = i + 7 < h.size() && h[i + 4].kind == 's' && sign_at(h, i + 5, ',') &&
                       (h[i + 6].kind == 'w' || h[i + 6].kind == 's') &&
                       setting_bool(h[i + 6].text) == false && sign_at(h, i + 7, ')');
    if (!plain) return "set_config of " + std::string(kScs) + " other than (name, 'value', false)";
  }
  return "";
}

// ---- COPY ... FROM stdin whose data the script holds -------------------------------------------------

namespace {

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  void spaces() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool word(std::string_view w) {
    if (s.size() - i < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (lower(static_cast<unsigned char>(s[i + k])) != w[k]) return false;
    const std::size_t after = i + w.size();
    if (after < s.size() && (ident_start(static_cast<unsigned char>(s[after])) || is_digit(s[after]))) return false;
    i = after;
    return true;
  }
  bool name() {
    if (done()) return false;
    if (s[i] == '"') {
      // A quoted name may hold line breaks and semicolons: the split already read it as the
      // server does, and the data begins after the line the statement ends on.
      for (++i; !done(); ++i) {
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            ++i;
            continue;
          }
          ++i;
          return true;
        }
      }
      return false;
    }
    if (!ident_start(static_cast<unsigned char>(s[i]))) return false;
    while (!done() && (ident_start(static_cast<unsigned char>(s[i])) || is_digit(s[i]) || s[i] == '$')) ++i;
    return true;
  }
};

}  // namespace

//! Whether the statement is one COPY name [(columns)] FROM stdin [options]; with nothing
//! in it that could hide a boundary. Only then does the scan take the lines after it as data.
bool plain_copy_from_stdin(std::string_view stmt) {
  if (stmt.size() > kPlainCopyMax) return false;
  Cursor c{stmt};
  if (!c.word("copy")) return false;
  c.spaces();
  if (!c.name()) return false;
  if (!c.done() && c.s[c.i] == '.') {
    ++c.i;
    if (!c.name()) return false;
  }
  c.spaces();
  if (!c.done() && c.s[c.i] == '(') {
    ++c.i;
    for (;;) {
      c.spaces();
      if (!c.name()) return false;
      c.spaces();
      if (c.done()) return false;
      if (c.s[c.i] == ')') {
        ++c.i;
        break;
      }
      if (c.s[c.i] != ',') return false;
      ++c.i;
    }
    c.spaces();
  }
  if (!c.word("from")) return false;
  c.spaces();
  if (!c.word("stdin")) return false;
  // Options: words, numbers, "(", ")", ",", "=" and simple '...' literals.
  while (!c.done()) {
    const unsigned char ch = static_cast<unsigned char>(c.s[c.i]);
    if (ch == ';') return c.i + 1 == c.s.size();
    if (ch == '\'') {
      for (++c.i; !c.done() && c.s[c.i] != '\''; ++c.i)
        if (c.s[c.i] == '\\' || c.s[c.i] == '\n' || c.s[c.i] == '\r') return false;
      if (c.done()) return false;
      ++c.i;
      continue;
    }
    if (!(ident_start(ch) || is_digit(ch) || ch == ' ' || ch == '\t' || ch == '(' || ch == ')' || ch == ',' ||
          ch == '='))
      return false;
    ++c.i;
  }
  return false;
}

}  // namespace brenmoor::db_engines::sql_split
