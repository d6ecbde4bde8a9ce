#include "db_engines/mariadb/mysql_code_objects.h"

#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "db_engines/engine_text.h"
#include "db_engines/load_rules.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_query.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

struct Tok {
  enum Kind { word, name, dquoted, string, symbol } kind = symbol;
  std::string text;  // a word upper-cased; a name or a string without its quotes
  std::string raw;   // a word as written
  std::size_t begin = 0, end = 0;  // its bytes in the statement
};

bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

//! Where a comment whose text starts at `from` ends: at its "*/", past one comment inside it where
//! `nested` (as the server skips a version comment not for it).
std::size_t comment_end(std::string_view sql, std::size_t from, bool nested) {
  for (std::size_t k = from; k + 1 < sql.size(); ++k) {
    if (sql[k] == '*' && sql[k + 1] == '/') return k + 2;
    if (nested && sql[k] == '/' && sql[k + 1] == '*') {
      const auto inner = sql.find("*/", k + 2);
      if (inner == std::string_view::npos) break;
      k = inner + 1;
    }
  }
  return sql.size();
}

//! The tokens of `sql` as `server` reads them: a version comment's text is SQL where the server
//! runs it, other comments are skipped; at most `limit` of them. A double-quoted text is a name
//! under ANSI_QUOTES and a string otherwise: its kind says neither, and it is read as a string.
std::vector<Tok> tokens(std::string_view sql, std::size_t limit, bool escapes, const MysqlServerKind& server) {
  std::vector<Tok> out;
  const std::size_t n = sql.size();
  for (std::size_t i = 0; i < n && out.size() < limit;) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    if (std::isspace(c)) {
      ++i;
    } else if (c == '/' && next == '*') {
      const MysqlCommentOpening opening = mysql_comment_opening(sql.substr(i), server);
      i = opening.kind == MysqlCommentOpening::code
              ? i + opening.length
              : comment_end(sql, i + opening.length, opening.kind == MysqlCommentOpening::skipped);
    } else if (c == '*' && next == '/') {
      i += 2;
    } else if (c == '#' || (c == '-' && next == '-' &&
                            (i + 2 >= n || std::isspace(static_cast<unsigned char>(sql[i + 2]))))) {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '`' || c == '\'' || c == '"') {
      Tok t{c == '`' ? Tok::name : c == '"' ? Tok::dquoted : Tok::string, {}, {}, i, 0};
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
      t.end = k + 1;
      out.push_back(std::move(t));
      i = k + 1;
    } else if (word_char(c)) {
      std::size_t k = i;
      while (k < n && word_char(static_cast<unsigned char>(sql[k]))) ++k;
      std::string w(sql.substr(i, k - i));
      out.push_back({Tok::word, util::upper_ascii(w), std::move(w), i, k});
      i = k;
    } else {
      out.push_back({Tok::symbol, std::string(1, static_cast<char>(c)), {}, i, i + 1});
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
  //! A name as the server keeps it: a word as written, a backquoted or double-quoted name (with
  //! `strings`, a quoted string too).
  std::optional<std::string> name(bool strings = false) {
    if (i_ >= t_.size()) return std::nullopt;
    const auto& t = t_[i_];
    if (t.kind == Tok::word) return ++i_, t.raw;
    if (t.kind == Tok::name || t.kind == Tok::dquoted || (strings && t.kind == Tok::string)) return ++i_, t.text;
    return std::nullopt;
  }
  bool literal() {
    if (i_ >= t_.size() || t_[i_].kind == Tok::symbol) return false;
    return ++i_, true;
  }
  bool done() const { return i_ >= t_.size(); }
  std::size_t at() const { return i_; }
  const Tok& tok(std::size_t k) const { return t_[k]; }
  //! Where the token before the current one ends.
  std::size_t end_of_last() const { return i_ == 0 ? 0 : t_[i_ - 1].end; }

 private:
  std::vector<Tok> t_;
  std::size_t i_ = 0;
};

//! What the head of a code object's CREATE says, with the bytes a definer's rewrite changes.
struct Head {
  std::string kind, name;
  bool definer_named = false;           // an account of its own, not CURRENT_USER
  std::string definer_user, definer_host;
  std::size_t definer_begin = 0, definer_end = 0;  // DEFINER = … (both 0: none written)
  std::size_t security_begin = 0, security_end = 0;  // a view's SQL SECURITY value (0: none)
  std::size_t security_word = 0;                     // where its SQL SECURITY starts
  std::size_t kind_begin = 0;                       // the VIEW, FUNCTION, … word
  std::size_t name_end = 0;                         // where its name ends
};

//! DEFINER's account: user[@host], or CURRENT_USER[()].
bool account(Reader& r, Head& h) {
  if (r.word("CURRENT_USER")) {
    if (r.symbol('(') && !r.symbol(')')) return false;
    return true;
  }
  const auto user = r.name(true);
  if (!user) return false;
  h.definer_named = true;
  h.definer_user = *user;
  h.definer_host = "%";
  if (r.symbol('@')) {
    const auto host = r.name(true);
    if (!host) return false;
    h.definer_host = *host;
  }
  return true;
}

std::optional<Head> head_of(std::string_view statement, bool no_backslash_escapes, const MysqlServerKind& server) {
  Reader r(tokens(statement, 48, !no_backslash_escapes, server));
  Head h;
  if (!r.word("CREATE")) return std::nullopt;
  if (r.word("OR") && !r.word("REPLACE")) return std::nullopt;
  for (;;) {
    if (r.word("ALGORITHM")) {
      if (!r.symbol('=') || !r.name()) return std::nullopt;
    } else if (r.word("DEFINER")) {
      h.definer_begin = r.tok(r.at() - 1).begin;
      if (!r.symbol('=') || !account(r, h)) return std::nullopt;
      h.definer_end = r.end_of_last();
    } else if (r.word("SQL")) {
      h.security_word = r.tok(r.at() - 1).begin;
      if (!r.word("SECURITY")) return std::nullopt;
      const std::size_t value = r.at();
      if (!r.name()) return std::nullopt;
      h.security_begin = r.tok(value).begin;
      h.security_end = r.tok(value).end;
    } else if (!r.word("AGGREGATE")) {
      break;
    }
  }
  const std::size_t kind_at = r.at();
  for (const char* k : {"VIEW", "FUNCTION", "PROCEDURE", "TRIGGER", "EVENT"})
    if (r.word(k)) h.kind = k;
  if (h.kind.empty()) return std::nullopt;
  h.kind_begin = r.tok(kind_at).begin;
  if (r.word("IF") && !(r.word("NOT") && r.word("EXISTS"))) return std::nullopt;
  const auto name = r.name();
  if (!name) return std::nullopt;
  h.name_end = r.end_of_last();
  if (r.symbol('.')) return std::nullopt;  // of another database: never the panel's to make
  // A stored function has its parameters; one with a library (RETURNS … SONAME) is no stored code.
  if (h.kind == "FUNCTION" && !r.symbol('(')) return std::nullopt;
  if (h.kind == "TRIGGER") {
    if (!r.word("BEFORE") && !r.word("AFTER")) return std::nullopt;
    if (!r.word("INSERT") && !r.word("UPDATE") && !r.word("DELETE")) return std::nullopt;
    if (!r.word("ON") || !r.name() || r.symbol('.')) return std::nullopt;
  }
  h.name = *name;
  return h;
}

// Settings a SET of the script may give the panel's own session: they change how its next
// statement is read, nothing else.
constexpr std::string_view kSettings[] = {
    "SQL_MODE",  "CHARACTER_SET_CLIENT", "CHARACTER_SET_RESULTS", "COLLATION_CONNECTION", "TIME_ZONE",
    "SQL_NOTES", "UNIQUE_CHECKS",        "FOREIGN_KEY_CHECKS"};

bool known_setting(const std::string& name) {
  const std::string u = util::upper_ascii(name);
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

//! A character set or collation name as the server spells them: letters, digits and underscores.
bool charset_word(const std::string& w) {
  return !w.empty() && w.size() <= 64 &&
         std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

//! The character set and collation `options` (what follows an ALTER DATABASE's name, up to its
//! end) give; nothing for other options.
std::optional<std::pair<std::string, std::string>> database_collation(std::string_view options,
                                                                      const MysqlServerKind& server) {
  Reader r(tokens(options, 16, true, server));
  std::pair<std::string, std::string> out;
  for (bool any = false;;) {
    r.word("DEFAULT");
    std::string* into = nullptr;
    if (r.word("CHARACTER")) {
      if (!r.word("SET")) return std::nullopt;
      into = &out.first;
    } else if (r.word("CHARSET")) {
      into = &out.first;
    } else if (r.word("COLLATE")) {
      into = &out.second;
    } else {
      if (!any || !(r.symbol(';') || r.done())) return std::nullopt;
      break;
    }
    r.symbol('=');
    const auto v = r.name(true);
    if (!v || !charset_word(*v)) return std::nullopt;
    *into = *v;
    any = true;
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> mysql_code_object_of(std::string_view statement,
                                                         bool no_backslash_escapes,
                                                         const MysqlServerKind& server) {
  const auto h = head_of(statement, no_backslash_escapes, server);
  if (!h) return {};
  return {h->kind, h->name};
}

bool mysql_session_setting(std::string_view statement, const MysqlServerKind& server) {
  Reader r(tokens(statement, 256, true, server));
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

namespace {

//! Bytes [from, to) of the open script (fewer at its end).
std::string read_at(std::ifstream& in, std::uint64_t from, std::uint64_t to) {
  std::string text(to - from, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

//! The ALTER DATABASE statements of the own database (its name is a blank) that set its character
//! set or collation: where each starts, and what it sets.
struct CollationChange {
  std::uint64_t at = 0;
  std::pair<std::string, std::string> to;
};
std::vector<CollationChange> collation_changes(std::ifstream& in, const MysqlScriptReading& reading) {
  std::vector<CollationChange> out;
  constexpr std::uint64_t kBefore = 64, kAfter = 256;
  for (const auto& [from, to] : reading.blanks) {
    // Read backwards (the bytes before may start inside a quote): "ALTER DATABASE " just before it.
    const std::uint64_t start = from > kBefore ? from - kBefore : 0;
    const std::string window = read_at(in, start, from);
    std::string_view before = window;
    std::size_t alter = 0;
    const auto word_back = [&](std::initializer_list<std::string_view> words) {
      while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.remove_suffix(1);
      for (const auto w : words)
        if (before.size() >= w.size() && util::upper_ascii(before.substr(before.size() - w.size())) == w &&
            (before.size() == w.size() || !word_char(static_cast<unsigned char>(before[before.size() - w.size() - 1])))) {
          before.remove_suffix(w.size());
          return true;
        }
      return false;
    };
    if (!word_back({"DATABASE", "SCHEMA"}) || !word_back({"ALTER"})) continue;
    alter = before.size();
    std::string after = read_at(in, to, to + kAfter);
    after.resize(std::min(after.size(), after.find(';') == std::string::npos ? after.size() : after.find(';') + 1));
    if (auto c = database_collation(after, reading.server)) out.push_back({start + alter, *c});
  }
  return out;
}

//! Each view's reads: the plan's other views its statement names (a column named like one only
//! moves it later).
void read_views_read(LoadPlan& plan, const MysqlServerKind& server) {
  std::set<std::string> views;
  for (const auto& e : plan.entries)
    if (e.kind == LoadEntryKind::view) views.insert(util::lower_ascii(e.object));
  if (views.size() < 2) return;
  for (auto& e : plan.entries) {
    if (e.kind != LoadEntryKind::view) continue;
    const std::string self = util::lower_ascii(e.object);
    std::set<std::string> named;
    const auto all = std::numeric_limits<std::size_t>::max();
    for (const auto& t : tokens(e.statement, all, !e.no_backslash_escapes, server)) {
      if (t.kind != Tok::name && t.kind != Tok::dquoted && t.kind != Tok::word) continue;
      const std::string n = util::lower_ascii(t.kind == Tok::word ? t.raw : t.text);
      if (n != self && views.contains(n) && named.insert(n).second) e.reads.push_back(n);
    }
  }
}

//! A statement's text as the panel runs it: the script's bytes with its blanks applied, and where
//! each run of bytes it kept came from.
struct Kept {
  std::string text;
  struct Run {
    std::size_t at;        // in `text`
    std::uint64_t from;    // in the script
    std::size_t size;
  };
  std::vector<Run> runs;
  std::vector<std::pair<std::size_t, std::size_t>> own;  // the own name's tokens kept, in `text`

  //! Where the script's bytes [from, from + size) stand in `text`, if kept whole.
  std::optional<std::size_t> in_text(std::uint64_t from, std::size_t size) const {
    for (const auto& r : runs)
      if (from >= r.from && from + size <= r.from + r.size) return r.at + static_cast<std::size_t>(from - r.from);
    return std::nullopt;
  }
  //! The script's offset of the byte before `at` in `text`, plus one; none where no kept byte is.
  std::optional<std::uint64_t> in_script(std::size_t at) const {
    for (const auto& r : runs)
      if (at > r.at && at <= r.at + r.size) return r.from + (at - r.at);
    return std::nullopt;
  }
};

//! `text` (the script's bytes [s.begin, s.body_end)) with the blanks from `blank` on applied: the
//! name goes whole (no run of blanks in a body), a blank kept only where two words would join.
//! The own database's qualifiers at or after `keep_from` stay, and are noted with the names before
//! calls of its own built-in-named functions.
Kept with_blanks(const std::string& text, const MysqlScriptReading::Statement& s,
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>::const_iterator blank,
                 const MysqlScriptReading& reading, std::uint64_t keep_from) {
  const auto joins = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '`' || c == '"' ||
           c == '\'' || static_cast<unsigned char>(c) >= 0x80;
  };
  // The qualifier (name, then dot) a blank is part of; nothing for another blank.
  const auto& q = reading.qualifiers;
  const auto qualifier = [&](std::uint64_t from, std::uint64_t to) -> const std::pair<std::uint64_t, std::uint64_t>* {
    auto it = std::upper_bound(q.begin(), q.end(), std::make_pair(from, std::numeric_limits<std::uint64_t>::max()));
    if (it == q.begin()) return nullptr;
    std::size_t k = static_cast<std::size_t>(it - q.begin()) - 1;
    k -= k % 2;
    if (k + 1 >= q.size() || from < q[k].first || to > q[k + 1].second) return nullptr;
    return &q[k];
  };
  Kept out;
  out.text.reserve(text.size());
  const auto copy = [&](std::uint64_t from, std::uint64_t to) {
    if (to <= from) return;
    out.runs.push_back({out.text.size(), from, static_cast<std::size_t>(to - from)});
    out.text.append(text, from - s.begin, to - from);
  };
  std::uint64_t at = s.begin;
  for (auto b = blank; b != reading.blanks.end() && b->first < s.body_end; ++b) {
    const auto from = std::max(b->first, s.begin), to = std::min(b->second, s.body_end);
    if (from > at) copy(at, from);
    if (const auto* name = qualifier(from, to); name && from >= keep_from) {
      copy(from, to);
      at = std::max(at, to);
      continue;
    }
    const std::string_view cut(text.data() + (from - s.begin), to - from);
    const std::size_t lines = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n'));
    if (lines > 0)
      out.text.append(lines, '\n');
    else if (!out.text.empty() && to < s.body_end && joins(out.text.back()) && joins(text[to - s.begin]))
      out.text += ' ';
    at = std::max(at, to);
  }
  if (at < s.body_end) copy(at, s.body_end);
  // The own name's tokens that stayed: of the qualifiers kept, and before the calls kept as written.
  for (const auto* list : {&reading.qualifiers, &reading.kept_calls}) {
    // Pairs of name and dot, in order: from the first name in the statement on.
    auto k = static_cast<std::size_t>(
        std::lower_bound(list->begin(), list->end(), std::make_pair(s.begin, std::uint64_t{0})) - list->begin());
    for (k += k % 2; k < list->size() && (*list)[k].first < s.body_end; k += 2) {
      const auto [b, e] = (*list)[k];
      if (e > s.body_end) continue;
      if (const auto where = out.in_text(b, static_cast<std::size_t>(e - b)))
        out.own.emplace_back(*where, static_cast<std::size_t>(e - b));
    }
  }
  std::sort(out.own.begin(), out.own.end());
  return out;
}

}  // namespace

MysqlCodeObjects find_mysql_code_objects(const std::filesystem::path& script, const MysqlScriptReading& reading,
                                         const std::optional<MysqlOwnName>& own_as) {
  MysqlCodeObjects out;
  if (reading.creates_and_sets.empty()) return out;
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  const auto collations = collation_changes(in, reading);
  auto collation = collations.begin();
  std::pair<std::string, std::string> database_now;  // empty: the database's own
  auto blank = reading.blanks.begin();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> locks;
  bool sequence = false;
  for (const auto& s : reading.creates_and_sets) {
    const std::string raw = read_at(in, s.begin, s.body_end);
    if (raw.size() != s.body_end - s.begin) throw std::runtime_error("Cannot read SQL script: " + script.string());
    for (; collation != collations.end() && collation->at < s.begin; ++collation) database_now = collation->to;
    // Without the own database's name, so it means the scratch. The panel runs this text itself.
    while (blank != reading.blanks.end() && blank->second <= s.begin) ++blank;
    const Kept first = with_blanks(raw, s, blank, reading, std::numeric_limits<std::uint64_t>::max());
    std::string text = first.text;
    if (s.word == "SET") {
      if (mysql_session_setting(text, reading.server)) out.plan.settings.push_back(std::move(text));
      continue;
    }
    if (s.word != "CREATE") {
      locks.emplace_back(s.begin, s.end);
      continue;
    }
    Reader head(tokens(text, 4, true, reading.server));
    if (head.word("CREATE") &&
        (head.word("SEQUENCE") || (head.word("OR") && head.word("REPLACE") && head.word("SEQUENCE"))))
      sequence = true;
    if (text.find("REFERENCES") != std::string::npos) {
      // A key to another database's table: the load's login may reference that table alone.
      const auto t = tokens(text, std::numeric_limits<std::size_t>::max(), !s.no_backslash_escapes, reading.server);
      for (std::size_t i = 0; i + 3 < t.size(); ++i)
        if (t[i].kind == Tok::word && t[i].text == "REFERENCES" && t[i + 1].kind == Tok::name &&
            t[i + 2].kind == Tok::symbol && t[i + 2].text == "." && t[i + 3].kind == Tok::name) {
          std::pair<std::string, std::string> ref{t[i + 1].text, t[i + 3].text};
          if (std::find(out.referenced.begin(), out.referenced.end(), ref) == out.referenced.end())
            out.referenced.push_back(std::move(ref));
        }
    }
    const auto h = head_of(text, s.no_backslash_escapes, reading.server);
    if (!h) continue;
    if (own_as) {
      // The own name where the text will keep it, spelled as written where it stays the database's
      // name: after a view's or routine's name (the server writes their heads itself), in all of a
      // trigger or event (a trigger keeps its statement whole).
      const bool head_kept = h->kind == "TRIGGER" || h->kind == "EVENT";
      const std::uint64_t keep_from =
          head_kept ? s.begin : first.in_script(h->name_end).value_or(std::numeric_limits<std::uint64_t>::max());
      Kept kept = with_blanks(raw, s, blank, reading, keep_from);
      for (auto it = kept.own.rbegin(); it != kept.own.rend(); ++it) {
        const std::string written = kept.text.substr(it->first, it->second);
        kept.text.replace(it->first, it->second,
                          own_as->spelled ? mysql_name_spelled_as(written, own_as->name)
                                          : util::enclose_doubling(own_as->name, '`'));
      }
      text = std::move(kept.text);
    }
    LoadEntry o;
    o.kind = h->kind == "VIEW"      ? LoadEntryKind::view
             : h->kind == "TRIGGER" ? LoadEntryKind::trigger
             : h->kind == "EVENT"   ? LoadEntryKind::event
                                    : LoadEntryKind::routine;
    o.object_kind = h->kind;
    o.object = h->name;
    o.session = out.plan.settings.size();
    o.begin = s.begin;
    o.definer_named = h->definer_named;
    o.definer_user = h->definer_user;
    o.definer_host = h->definer_host;
    o.no_backslash_escapes = s.no_backslash_escapes;
    // A view has no database collation of its own.
    if (o.kind != LoadEntryKind::view) std::tie(o.charset, o.collation) = database_now;
    o.statement = std::move(text);
    out.plan.entries.push_back(std::move(o));
    out.ranges.emplace_back(s.begin, s.end);
  }
  read_views_read(out.plan, reading.server);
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

namespace {

std::string quoted(const std::string& name) { return util::enclose_doubling(name, '`'); }

//! `o`'s statement with `definer` in place of the one written (or none), and a view's SQL SECURITY
//! INVOKER; a routine gets its own by an ALTER once it is made.
std::string invoker_text(const LoadEntry& o, const std::string& statement, const std::string& definer,
                         const MysqlServerKind& server) {
  const auto h = head_of(statement, o.no_backslash_escapes, server);
  if (!h) throw std::runtime_error("its statement cannot be read again");
  struct Edit {
    std::size_t at, len;
    std::string with;
  };
  std::vector<Edit> edits;
  std::string before_kind;
  if (h->definer_end > 0)
    edits.push_back({h->definer_begin, h->definer_end - h->definer_begin, "DEFINER=" + definer});
  else if (h->security_end > 0)  // a DEFINER comes before SQL SECURITY
    edits.push_back({h->security_word, 0, "DEFINER=" + definer + " "});
  else
    before_kind += "DEFINER=" + definer + " ";
  if (o.kind == LoadEntryKind::view) {
    if (h->security_end > 0)
      edits.push_back({h->security_begin, h->security_end - h->security_begin, "INVOKER"});
    else
      before_kind += "SQL SECURITY INVOKER ";
  }
  if (!before_kind.empty()) edits.push_back({h->kind_begin, 0, before_kind});
  std::sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) { return x.at > y.at; });
  std::string text = statement;
  for (const auto& e : edits) text.replace(e.at, e.len, e.with);
  return text;
}

//! Whether the server takes two names of `kind` for one object: routines and events never tell
//! case, views and triggers where lower_case_table_names says so.
std::string identity(const std::string& kind, const std::string& name, bool fold_tables) {
  const bool fold = kind != "VIEW" && kind != "TRIGGER" ? true : fold_tables;
  return kind + " " + (fold ? util::lower_ascii(name) : name);
}

//! The views, routines, triggers and events `db` holds, as identities.
std::set<std::string> held_objects(MYSQL* m, const std::string& db, bool fold_tables,
                                   std::map<std::string, std::string>& shown) {
  std::set<std::string> out;
  const std::string in = mysql_hex_literal(db);
  const std::pair<const char*, std::string> lists[] = {
      {"VIEW", "SELECT 'VIEW', TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + in},
      {"", "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " + in},
      {"TRIGGER", "SELECT 'TRIGGER', TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + in},
      {"EVENT", "SELECT 'EVENT', EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + in}};
  for (const auto& [kind, sql] : lists)
    for (const auto& r : mysql_text_rows(m, sql)) {
      if (r.size() < 2) continue;
      const std::string k = r[0].value_or(kind), n = r[1].value_or("");
      const auto id = identity(k, n, fold_tables);
      out.insert(id);
      shown[id] = k + " " + n;
    }
  return out;
}

//! The database's character set and collation as the server has them now.
std::pair<std::string, std::string> collation_of(MYSQL* m, const std::string& db) {
  const auto rows = mysql_text_rows(m,
                                    "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                                    "information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                                        mysql_hex_literal(db));
  if (rows.empty() || rows[0].size() < 2) return {};
  return {rows[0][0].value_or(""), rows[0][1].value_or("")};
}

void set_collation(MYSQL* m, const std::string& db, const std::pair<std::string, std::string>& to) {
  std::string options;
  if (charset_word(to.first)) options += " CHARACTER SET " + to.first;
  if (charset_word(to.second)) options += " COLLATE " + to.second;
  if (!options.empty()) mysql_exec(m, "ALTER DATABASE " + quoted(db) + options);
}

}  // namespace

std::vector<std::size_t> mysql_objects_made(const MysqlCodeObjects& found, bool fold_tables) {
  std::map<std::string, std::size_t> last;
  const auto& objects = found.plan.entries;
  for (std::size_t i = 0; i < objects.size(); ++i)
    last[identity(objects[i].object_kind, objects[i].object, fold_tables)] = i;
  std::vector<std::size_t> made;
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (last[identity(objects[i].object_kind, objects[i].object, fold_tables)] == i) made.push_back(i);
  return made;
}

bool mysql_folds_table_names(MYSQL* m) {
  const auto lctn = mysql_text_rows(m, "SELECT @@lower_case_table_names");
  return lctn.empty() || lctn[0].empty() || lctn[0][0].value_or("0") != "0";
}

namespace {

//! The registered login's session on the loaded database: each entry under the settings the script
//! had given before it and the database collation it was made under. The database gets its own
//! collation back at the end, whatever happens.
class MysqlLoadSession : public LoadSession {
 public:
  MysqlLoadSession(MYSQL* m, const std::string& database, const LoadPlan& plan,
                   const std::string& no_rights_definer)
      : m_(m), db_(database), no_rights_definer_(no_rights_definer) {
    // What each object's statement was read under: the script's settings replayed in order, the
    // session's values noted at each object.
    static constexpr const char* kRead =
        "SELECT @@sql_mode, @@character_set_client, @@character_set_results, @@collation_connection, "
        "@@time_zone";
    std::size_t replayed = 0;
    for (const auto& e : plan.entries) {
      for (; replayed < e.session; ++replayed) mysql_exec(m_, plan.settings[replayed]);
      auto read = mysql_text_rows(m_, kRead);
      if (!read.empty()) contexts_[e.session] = std::move(read[0]);
    }
    own_ = now_ = collation_of(m_, db_);
    const auto version = mysql_text_rows(m_, "SELECT VERSION()");
    if (!version.empty() && !version[0].empty()) server_ = mysql_server_kind(version[0][0].value_or(""));
  }
  ~MysqlLoadSession() override {
    if (now_ == own_) return;
    try {
      set_collation(m_, db_, own_);
    } catch (const std::exception&) {
      // The connection is gone: the scratch it was made in goes with the failed load.
    }
  }
  MysqlLoadSession(const MysqlLoadSession&) = delete;
  MysqlLoadSession& operator=(const MysqlLoadSession&) = delete;

  void run(const LoadEntry& obj, const std::string& statement) override {
    try {
      make(obj, statement);
    } catch (const std::exception& e) {
      throw std::runtime_error(obj.object_kind + " " + obj.object + ": " + e.what());
    }
  }

 private:
  void make(const LoadEntry& obj, const std::string& statement) {
    const auto& v = contexts_[obj.session];
    const auto lit = [&](std::size_t k) { return mysql_hex_literal(v[k].value_or("")); };
    if (v.size() == 5)
      mysql_exec(m_, "SET SESSION sql_mode = " + lit(0) + ", character_set_client = " + lit(1) +
                         ", character_set_results = " + lit(2) + ", collation_connection = " + lit(3) +
                         ", time_zone = " + lit(4));
    if (obj.kind != LoadEntryKind::view) {
      std::pair<std::string, std::string> want{obj.charset, obj.collation};
      if (want.first.empty() && want.second.empty()) want = own_;
      if (want != now_) {
        set_collation(m_, db_, want);
        now_ = collation_of(m_, db_);
      }
    }
    if (!obj.ruling || obj.ruling->verdict != LoadRuling::invoker) {
      mysql_exec(m_, statement);
      return;
    }
    mysql_exec(m_, invoker_text(obj, statement, no_rights_definer_, server_));
    if (obj.kind != LoadEntryKind::view)
      mysql_exec(m_, "ALTER " + obj.object_kind + " " + quoted(obj.object) + " SQL SECURITY INVOKER");
  }

  MYSQL* m_;
  const std::string& db_;
  const std::string& no_rights_definer_;
  std::map<std::size_t, std::vector<std::optional<std::string>>> contexts_;
  std::pair<std::string, std::string> own_, now_;
  MysqlServerKind server_;
};

}  // namespace

void create_mysql_code_objects(const Credentials& admin, const std::string& database,
                               const MysqlCodeObjects& found, const std::string& no_rights_definer) {
  if (found.plan.entries.empty()) return;
  MysqlConnectOptions o;
  o.database = database;
  auto conn = open_mysql(admin, o);
  MYSQL* m = conn.get();
  const bool fold_tables = mysql_folds_table_names(m);
  const std::vector<std::size_t> made = mysql_objects_made(found, fold_tables);
  // Only what the script leaves: a stand-in view it replaces later is never made.
  const LoadFacts facts;
  LoadApplier applier(facts, nullptr);
  applier.plan().settings = found.plan.settings;
  for (const std::size_t i : made) applier.plan().entries.push_back(found.plan.entries[i]);
  MysqlLoadSession session(m, database, applier.plan(), no_rights_definer);
  applier.run(LoadStage::after_data, session);
  // Every object the script makes is there, and nothing else is: a name read otherwise than the
  // server reads it shows here.
  std::set<std::string> wanted;
  std::map<std::string, std::string> shown;
  for (const auto& obj : applier.plan().entries) {
    const auto id = identity(obj.object_kind, obj.object, fold_tables);
    wanted.insert(id);
    shown[id] = obj.object_kind + " " + obj.object;
  }
  const auto held = held_objects(m, database, fold_tables, shown);
  std::string missing, extra;
  for (const auto& id : wanted)
    if (!held.contains(id)) missing += (missing.empty() ? "" : ", ") + shown[id];
  for (const auto& id : held)
    if (!wanted.contains(id)) extra += (extra.empty() ? "" : ", ") + shown[id];
  if (!missing.empty() || !extra.empty())
    throw std::runtime_error(etext(
        "The loaded database does not hold the objects its script makes (missing: {missing}; not made by "
        "the script: {extra}); it is not restored.",
        {{"missing", missing.empty() ? "-" : missing}, {"extra", extra.empty() ? "-" : extra}}));
}

std::vector<LoadChange> mysql_triggers_before_rows(const MysqlCodeObjects& found,
                                                   const MysqlScriptReading& reading, bool fold_tables) {
  std::vector<LoadChange> out;
  auto same = [fold_tables](const std::string& a, const std::string& b) {
    return fold_tables ? util::lower_ascii(a) == util::lower_ascii(b) : a == b;
  };
  for (const auto& e : found.plan.entries) {
    if (e.kind != LoadEntryKind::trigger) continue;
    // CREATE [OR REPLACE] [DEFINER = ...] TRIGGER [IF NOT EXISTS] name {BEFORE|AFTER} event ON table
    const auto t = tokens(e.statement, 64, !e.no_backslash_escapes, reading.server);
    std::size_t i = 0;
    while (i < t.size() && !(t[i].kind == Tok::word && t[i].text == "TRIGGER")) ++i;
    std::string event, table;
    for (; i < t.size(); ++i)
      if (t[i].kind == Tok::word &&
          (t[i].text == "INSERT" || t[i].text == "UPDATE" || t[i].text == "DELETE") && i + 2 < t.size() &&
          t[i + 1].kind == Tok::word && t[i + 1].text == "ON") {
        event = t[i].text;
        std::size_t k = i + 2;
        if (k + 2 < t.size() && t[k + 1].kind == Tok::symbol && t[k + 1].text == ".") k += 2;  // db.t
        if (t[k].kind == Tok::name || t[k].kind == Tok::word)
          table = t[k].kind == Tok::word ? t[k].raw : t[k].text;
        break;
      }
    if (table.empty()) continue;
    // Which row writes fire it: REPLACE deletes and inserts.
    const std::string kinds = event == "INSERT" ? "IR" : event == "UPDATE" ? "U" : "DR";
    std::uint64_t statements = 0, line = 0;
    for (const auto& w : reading.row_writes)
      if (w.begin > e.begin && kinds.find(w.kind) != std::string::npos && same(w.table, table)) {
        if (!line) line = w.line;
        statements += w.statements;
      }
    if (!statements) continue;
    out.push_back(
        {e.object_kind + " " + e.object, e.line,
         etext("Made after the data, as the panel makes every trigger: it did not fire for the rows of the "
               "{count} statements from line {line} on that write into {table} after it in the script, "
               "as the mysql client would have fired it.",
               {{"count", std::to_string(statements)},
                {"line", std::to_string(line)},
                {"table", util::enclose_doubling(table, '`')}})});
  }
  return out;
}

}  // namespace brenmoor::db_engines
