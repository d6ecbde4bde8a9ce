#include "db_engines/postgres/pg_deferred_statements.h"

#include <libpq-fe.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/load_rules.h"
#include "db_engines/engine_traits.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

// ---- the forms ---------------------------------------------------------------------------------------

//! One token of a statement: a word (upper-cased for keywords, `text` as written), a quoted name,
//! a string literal, a number or one punctuation or operator character run.
struct Tok {
  enum Kind { word, quoted, literal, number, punct, op } kind;
  std::string text;  // words: upper-cased; quoted names and literals: their content
  std::size_t begin = 0, end = 0;  // its bytes in the statement
};

bool op_char(char c) { return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos; }

//! The statement's tokens up to and including its closing ";"; nothing when it holds anything a
//! recognised form never does (a comment, a dollar quote, text after the ";", a string prefix such
//! as E'', a backslash in a string unless `scs`: standard_conforming_strings is on, as the server
//! reads the statement).
std::optional<std::vector<Tok>> tokens(std::string_view s, bool scs) {
  std::vector<Tok> out;
  std::size_t i = 0;
  bool ended = false;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (ended) return std::nullopt;
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
                              static_cast<unsigned char>(s[j]) >= 0x80))
        ++j;
      std::string w(s.substr(i, j - i));
      for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // E'..', U&'..', B'..': read otherwise than a plain string.
      if (j < s.size() && (s[j] == '\'' || s[j] == '&')) return std::nullopt;
      out.push_back({Tok::word, w, i, j});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::number, std::string(s.substr(i, j - i)), i, j});
      i = j;
    } else if (c == '"' || c == '\'') {
      std::string text;
      std::size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) return std::nullopt;
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            text += c;
            j += 2;
            continue;
          }
          break;
        }
        // A backslash in a string reads differently with standard_conforming_strings off; in a
        // quoted name it is a character like any other.
        if (s[j] == '\0' || (s[j] == '\\' && c == '\'' && !scs)) return std::nullopt;
        text += s[j++];
      }
      out.push_back({c == '"' ? Tok::quoted : Tok::literal, text, i, j + 1});
      i = j + 1;
    } else if (c == ';') {
      out.push_back({Tok::punct, ";", i, i + 1});
      ended = true;
      ++i;
    } else if (std::string_view(".,()[]").find(c) != std::string_view::npos) {
      out.push_back({Tok::punct, std::string(1, c), i, i + 1});
      ++i;
    } else if (op_char(c)) {
      std::size_t j = i;
      while (j < s.size() && op_char(s[j])) ++j;
      const std::string o(s.substr(i, j - i));
      if (o.find("--") != std::string::npos || o.find("/*") != std::string::npos) return std::nullopt;
      out.push_back({Tok::op, o, i, j});
      i = j;
    } else {
      return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  return out;
}

//! A cursor over the tokens; each reader moves on only when it matched.
class Cur {
 public:
  explicit Cur(const std::vector<Tok>& t) : t_(t) {}
  bool kw(std::string_view w) {
    if (i_ < t_.size() && t_[i_].kind == Tok::word && t_[i_].text == w) return ++i_, true;
    return false;
  }
  bool kws(std::initializer_list<std::string_view> ws) {
    const std::size_t at = i_;
    for (auto w : ws)
      if (!kw(w)) return i_ = at, false;
    return true;
  }
  bool punct(std::string_view p) {
    if (i_ < t_.size() && t_[i_].kind == Tok::punct && t_[i_].text == p) return ++i_, true;
    return false;
  }
  bool name() {
    if (i_ < t_.size() && (t_[i_].kind == Tok::word || t_[i_].kind == Tok::quoted)) return ++i_, true;
    return false;
  }
  //! The name's text as the server reads it (an unquoted word folded to lower case).
  std::optional<std::string> name_text() {
    if (i_ >= t_.size()) return std::nullopt;
    const Tok& t = t_[i_];
    if (t.kind == Tok::quoted) return ++i_, t.text;
    if (t.kind != Tok::word) return std::nullopt;
    ++i_;
    return util::lower_ascii(t.text);
  }
  bool qname() {
    if (!name()) return false;
    const std::size_t at = i_;
    if (punct(".") && !name()) return i_ = at, false;
    return true;
  }
  bool literal() {
    if (i_ < t_.size() && t_[i_].kind == Tok::literal) return ++i_, true;
    return false;
  }
  bool number() {
    if (i_ < t_.size() && t_[i_].kind == Tok::number) return ++i_, true;
    return false;
  }
  bool op() {
    if (i_ < t_.size() && t_[i_].kind == Tok::op) return ++i_, true;
    return false;
  }
  //! "(" types or named arguments ")": names, dots, commas, brackets and "*" only.
  bool args() {
    if (!punct("(")) return false;
    while (i_ < t_.size()) {
      const Tok& t = t_[i_];
      if (t.kind == Tok::punct && t.text == ")") return ++i_, true;
      const bool ok =
          t.kind == Tok::word || t.kind == Tok::quoted ||
          (t.kind == Tok::punct && (t.text == "." || t.text == "," || t.text == "[" || t.text == "]")) ||
          (t.kind == Tok::op && t.text == "*");
      if (!ok) return false;
      ++i_;
    }
    return false;
  }
  bool end() { return punct(";") && i_ == t_.size(); }
  std::size_t at() const { return i_; }
  void back_to(std::size_t at) { i_ = at; }
  const Tok& tok(std::size_t at) const { return t_[at]; }

  // What the matched form names, in token indexes: the object's kind words and name, the role.
  std::size_t kind_from = 0, kind_to = 0, name_from = 0, name_to = 0, role_at = SIZE_MAX, grantee_at = SIZE_MAX;

 private:
  const std::vector<Tok>& t_;
  std::size_t i_ = 0;
};

enum class Target { plain, routine, op, opclass, large_object, column };

//! The object kinds of OWNER TO, GRANT and SECURITY LABEL as pg_dump writes them, with the shape
//! of the name that follows.
std::optional<Target> object_kind(Cur& c, bool for_grant) {
  struct K {
    std::initializer_list<std::string_view> words;
    Target target;
    bool grant;  // a kind GRANT names
  };
  static const K kinds[] = {
      {{"MATERIALIZED", "VIEW"}, Target::plain, false},
      {{"FOREIGN", "DATA", "WRAPPER"}, Target::plain, true},
      {{"FOREIGN", "SERVER"}, Target::plain, true},
      {{"FOREIGN", "TABLE"}, Target::plain, true},
      {{"TEXT", "SEARCH", "CONFIGURATION"}, Target::plain, false},
      {{"TEXT", "SEARCH", "DICTIONARY"}, Target::plain, false},
      {{"OPERATOR", "CLASS"}, Target::opclass, false},
      {{"OPERATOR", "FAMILY"}, Target::opclass, false},
      {{"OPERATOR"}, Target::op, false},
      {{"LARGE", "OBJECT"}, Target::large_object, true},
      {{"PROCEDURAL", "LANGUAGE"}, Target::plain, false},
      {{"TABLE"}, Target::plain, true},
      {{"SEQUENCE"}, Target::plain, true},
      {{"VIEW"}, Target::plain, false},
      {{"SCHEMA"}, Target::plain, true},
      {{"TYPE"}, Target::plain, true},
      {{"DOMAIN"}, Target::plain, true},
      {{"LANGUAGE"}, Target::plain, true},
      {{"FUNCTION"}, Target::routine, true},
      {{"PROCEDURE"}, Target::routine, true},
      {{"AGGREGATE"}, Target::routine, false},
      {{"COLLATION"}, Target::plain, false},
      {{"CONVERSION"}, Target::plain, false},
      {{"SERVER"}, Target::plain, false},
      {{"PUBLICATION"}, Target::plain, false},
      {{"STATISTICS"}, Target::plain, false},
      {{"COLUMN"}, Target::column, false},
  };
  c.kind_from = c.at();
  for (const auto& k : kinds)
    if ((!for_grant || k.grant) && c.kws(k.words)) {
      c.kind_to = c.at();
      return k.target;
    }
  return std::nullopt;
}

bool object_name_in(Cur& c, Target t);

//! The object's name, its token range kept.
bool object_name(Cur& c, Target t) {
  c.name_from = c.at();
  const bool ok = object_name_in(c, t);
  c.name_to = c.at();
  return ok;
}

//! The role a form names, its token kept.
bool role_name(Cur& c) {
  c.role_at = c.at();
  return c.name();
}

bool object_name_in(Cur& c, Target t) {
  switch (t) {
    case Target::plain:
      return c.qname();
    case Target::routine:
      return c.qname() && c.args();
    case Target::op: {
      const std::size_t at = c.at();
      if (!(c.name() && c.punct(".") && c.op())) {
        c.back_to(at);
        if (!c.op()) return false;
      }
      return c.args();
    }
    case Target::opclass:
      return c.qname() && c.kw("USING") && c.name();
    case Target::large_object:
      return c.number();
    case Target::column:
      return c.qname() && c.punct(".") && c.name();
  }
  return false;
}

bool owner_form(Cur& c) {
  if (!c.kw("ALTER")) return false;
  const auto t = object_kind(c, false);
  return t && *t != Target::column && object_name(c, *t) && c.kws({"OWNER", "TO"}) && role_name(c) && c.end();
}

bool grantee(Cur& c) {
  c.grantee_at = c.at();
  return c.kw("PUBLIC") || c.name();
}

//! SELECT, INSERT(a, b), ALL ... as pg_dump lists them.
bool privilege_list(Cur& c) {
  static const std::set<std::string, std::less<>> words = {
      "SELECT", "INSERT",  "UPDATE", "DELETE",  "TRUNCATE",  "REFERENCES", "TRIGGER",
      "USAGE",  "EXECUTE", "CREATE", "CONNECT", "TEMPORARY", "ALL",        "MAINTAIN"};
  do {
    const std::size_t at = c.at();
    bool known = false;
    for (const auto& w : words)
      if (c.kw(w)) {
        known = true;
        break;
      }
    if (!known) return c.back_to(at), false;
    if (c.punct("(")) {
      do {
        if (!c.name()) return false;
      } while (c.punct(","));
      if (!c.punct(")")) return false;
    }
  } while (c.punct(","));
  return true;
}

bool grant_form(Cur& c) {
  const bool grant = c.kw("GRANT");
  if (!grant) {
    if (!c.kw("REVOKE")) return false;
    c.kws({"GRANT", "OPTION", "FOR"});
  }
  if (!privilege_list(c) || !c.kw("ON")) return false;
  const auto t = object_kind(c, true);
  if (!t || !object_name(c, *t) || !c.kw(grant ? "TO" : "FROM") || !grantee(c)) return false;
  if (grant) c.kws({"WITH", "GRANT", "OPTION"});
  return c.end();
}

bool default_privileges_form(Cur& c) {
  if (!c.kws({"ALTER", "DEFAULT", "PRIVILEGES", "FOR", "ROLE"}) || !role_name(c)) return false;
  if (c.kws({"IN", "SCHEMA"})) {
    c.kind_from = c.at() - 2;
    c.kind_to = c.at();
    if (!object_name(c, Target::plain)) return false;
  }
  const bool grant = c.kw("GRANT");
  if (!grant) {
    if (!c.kw("REVOKE")) return false;
    c.kws({"GRANT", "OPTION", "FOR"});
  }
  if (!privilege_list(c) || !c.kw("ON")) return false;
  if (!(c.kw("TABLES") || c.kw("SEQUENCES") || c.kw("FUNCTIONS") || c.kw("TYPES") || c.kw("SCHEMAS")))
    return false;
  if (!c.kw(grant ? "TO" : "FROM") || !grantee(c)) return false;
  if (grant) c.kws({"WITH", "GRANT", "OPTION"});
  return c.end();
}

bool session_authorization_form(Cur& c) {
  if (c.kws({"RESET", "SESSION", "AUTHORIZATION"})) return c.end();
  // A role, never the DEFAULT keyword (pg_dump resets instead); pg_dump writes it as a string.
  return c.kws({"SET", "SESSION", "AUTHORIZATION"}) && !c.kw("DEFAULT") && (c.name() || c.literal()) &&
         c.end();
}

//! GRANT role[, ...] TO ... / REVOKE [ADMIN OPTION FOR] role FROM ...: a membership, no ON.
bool role_grant_form(Cur& c) {
  const bool grant = c.kw("GRANT");
  if (!grant && !c.kw("REVOKE")) return false;
  if (!grant) c.kws({"ADMIN", "OPTION", "FOR"});
  do {
    if (!c.name()) return false;
  } while (c.punct(","));
  return c.kw(grant ? "TO" : "FROM");
}

bool extension_form(Cur& c, const PgLoadLimits& l) {
  if (!c.kws({"CREATE", "EXTENSION", "IF", "NOT", "EXISTS"})) return false;
  const auto n = c.name_text();
  return n && l.untrusted_extensions.count(*n) && c.kws({"WITH", "SCHEMA"}) && c.name() && c.end();
}

//! The comment of an extension or a routine, which the panel may have made itself at its place.
bool comment_form(Cur& c) {
  if (!c.kws({"COMMENT", "ON"})) return false;
  c.kind_from = c.at();
  const bool extension = c.kw("EXTENSION");
  const bool routine = !extension && (c.kw("FUNCTION") || c.kw("PROCEDURE") || c.kw("AGGREGATE"));
  c.kind_to = c.at();
  const bool ok = extension ? c.name() : routine ? object_name(c, Target::routine) : false;
  return ok && c.kw("IS") && c.literal() && c.end();
}

bool security_label_form(Cur& c) {
  if (!c.kws({"SECURITY", "LABEL", "FOR"}) || !c.name() || !c.kw("ON")) return false;
  const auto t = object_kind(c, false);
  return t && object_name(c, *t) && c.kw("IS") && c.literal() && c.end();
}

bool event_trigger_form(Cur& c) {
  const std::size_t at = c.at();
  if (c.kws({"CREATE", "EVENT", "TRIGGER"})) {
    if (!c.name() || !c.kw("ON") || !c.name()) return false;
    if (c.kws({"WHEN", "TAG", "IN"})) {
      if (!c.punct("(")) return false;
      do {
        if (!c.literal()) return false;
      } while (c.punct(","));
      if (!c.punct(")")) return false;
    }
    return c.kws({"EXECUTE", "FUNCTION"}) && c.qname() && c.punct("(") && c.punct(")") && c.end();
  }
  c.back_to(at);
  if (c.kws({"ALTER", "EVENT", "TRIGGER"})) {
    if (!c.name()) return false;
    if (c.kws({"OWNER", "TO"})) return c.name() && c.end();
    if (c.kw("DISABLE")) return c.end();
    if (c.kw("ENABLE")) {
      if (!c.kw("REPLICA")) c.kw("ALWAYS");
      return c.end();
    }
    return false;
  }
  c.back_to(at);
  return c.kws({"COMMENT", "ON", "EVENT", "TRIGGER"}) && c.name() && c.kw("IS") && c.literal() && c.end();
}

bool force_row_security_form(Cur& c) {
  if (!c.kw("ALTER")) return false;
  c.kind_from = c.at();
  if (!c.kw("TABLE")) return false;
  c.kind_to = c.at();
  return c.kw("ONLY") && object_name(c, Target::plain) && c.kws({"FORCE", "ROW", "LEVEL", "SECURITY"}) &&
         c.end();
}

//! pg_dump writes a routine's header, then its attributes one line each ("    LANGUAGE plpython3u"),
//! then "    AS ..."; the language is read from that line. The server itself then refuses the
//! text if it is more than one statement.
std::optional<std::string> routine_language(std::string_view s, bool scs) {
  if (!(s.starts_with("CREATE FUNCTION ") || s.starts_with("CREATE PROCEDURE "))) return std::nullopt;
  // Only a line break outside quotes starts an attribute line: a quoted name or a default may hold
  // a line of its own. A backslash outside a quoted name (in a string only while strings are
  // standard), a dollar quote or a comment before the body: never recognised.
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\' && (quote == '\'' && !scs)) return std::nullopt;
      if (c == quote) quote = 0;  // a doubled quote closes and opens again
      continue;
    }
    if (c == '"' || c == '\'') {
      // E'..' and U&'..' read backslashes their own way.
      if (c == '\'' && i > 0 &&
          (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_' || s[i - 1] == '&'))
        return std::nullopt;
      quote = c;
      continue;
    }
    if (c == '\\' || c == '$' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-') ||
        (c == '/' && i + 1 < s.size() && s[i + 1] == '*'))
      return std::nullopt;
    if (c != '\n') continue;
    const std::size_t pos = i + 1;
    const std::string_view line = s.substr(pos, s.find('\n', pos) - pos);
    if (line.starts_with("    AS ")) return std::nullopt;
    if (line.starts_with("    LANGUAGE ")) {
      std::string_view rest = line.substr(13);
      const auto end = rest.find_first_of(" \r");  // a script with CRLF line ends
      std::string lang(rest.substr(0, end));
      if (lang.size() > 1 && lang.front() == '"' && lang.back() == '"')
        return lang.substr(1, lang.size() - 2);
      return util::lower_ascii(lang);
    }
  }
  return std::nullopt;
}

//! Whether the first word is one a recognised form begins with: the load's other statements (its
//! rows above all) are never tokenised.
bool opens_a_form(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && n <= 8 && (std::isalpha(static_cast<unsigned char>(s[n])) || s[n] == '_')) ++n;
  static const std::set<std::string, std::less<>> kFirst = {"ALTER", "COMMENT", "CREATE",   "GRANT",
                                                            "RESET", "REVOKE",  "SECURITY", "SET"};
  return n <= 8 && kFirst.count(util::upper_ascii(s.substr(0, n))) > 0;
}

}  // namespace

std::string_view pg_statement_body(std::string_view s) {
  for (;;) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    s.remove_prefix(first);
    if (!s.starts_with("--")) return s;
    const auto nl = s.find('\n');
    if (nl == std::string_view::npos) return {};
    s.remove_prefix(nl + 1);
  }
}

namespace {

//! A word as the server reads it unquoted, a quoted name as written.
std::string folded(const Tok& t) { return t.kind == Tok::word ? util::lower_ascii(t.text) : t.text; }

//! Fills what the matched form names from the cursor's marks.
void read_marks(const Cur& c, std::string_view s, LoadEntry& e) {
  if (c.kind_to > c.kind_from) {
    for (std::size_t i = c.kind_from; i < c.kind_to; ++i)
      e.object_kind += (e.object_kind.empty() ? "" : " ") + c.tok(i).text;
  }
  if (c.name_to > c.name_from) {
    const Tok &first = c.tok(c.name_from), &last = c.tok(c.name_to - 1);
    e.object = std::string(s.substr(first.begin, last.end - first.begin));
    const bool qualified = c.name_to - c.name_from > 1 && c.tok(c.name_from + 1).kind == Tok::punct &&
                           c.tok(c.name_from + 1).text == "." && first.kind != Tok::number;
    if (qualified || e.object_kind == "SCHEMA" || e.object_kind == "IN SCHEMA" ||
        e.object_kind.ends_with("LANGUAGE"))
      e.schema = folded(first);
  }
  if (c.role_at != SIZE_MAX) {
    const Tok& r = c.tok(c.role_at);
    e.role = folded(r);
    e.role_keyword = r.kind == Tok::word &&
                     (r.text == "CURRENT_USER" || r.text == "SESSION_USER" || r.text == "CURRENT_ROLE");
    e.role_begin = r.begin;
    e.role_end = r.end;
  }
  if (c.grantee_at != SIZE_MAX) {
    const Tok& g = c.tok(c.grantee_at);
    if (!(g.kind == Tok::word && g.text == "PUBLIC")) e.grantee = folded(g);
  }
}

}  // namespace

LoadEntry pg_held_entry(std::string_view statement, const PgLoadLimits& limits) {
  LoadEntry e;
  const std::string_view s = pg_statement_body(statement);
  e.statement = std::string(s);
  if (s.empty()) return e;
  if (const auto lang = routine_language(s, limits.standard_strings)) {
    if (!limits.trusted_languages.count(*lang)) {
      e.kind = LoadEntryKind::untrusted_routine;
      e.detail = *lang;
    }
    return e;
  }
  if (!opens_a_form(s)) return e;
  const auto toks = tokens(s, limits.standard_strings);
  if (!toks) return e;
  auto is = [&](LoadEntryKind kind, auto&& form) {
    Cur c(*toks);
    if (!form(c)) return false;
    e.kind = kind;
    read_marks(c, s, e);
    return true;
  };
  if (is(LoadEntryKind::event_trigger, event_trigger_form) ||
      is(LoadEntryKind::force_row_security, force_row_security_form) || is(LoadEntryKind::owner, owner_form) ||
      is(LoadEntryKind::default_privilege, default_privileges_form) ||
      is(LoadEntryKind::privilege, grant_form) ||
      is(LoadEntryKind::session_authorization, session_authorization_form) ||
      is(LoadEntryKind::comment, comment_form) || is(LoadEntryKind::security_label, security_label_form) ||
      is(LoadEntryKind::role_grant, role_grant_form))
    return e;
  Cur c(*toks);
  if (extension_form(c, limits)) {
    e.kind = LoadEntryKind::extension;
    e.detail = util::lower_ascii((*toks)[5].kind == Tok::word ? (*toks)[5].text : "");
    if ((*toks)[5].kind == Tok::quoted) e.detail = (*toks)[5].text;
  }
  return e;
}

LoadEntryKind pg_deferred_kind(std::string_view statement, const PgLoadLimits& limits) {
  return pg_held_entry(statement, limits).kind;
}

// ---- applying them -----------------------------------------------------------------------------------

struct PgDeferredStatements::Impl : LoadSession {
  Credentials admin;
  std::string database;
  PgHeldRules rules;
  LoadFacts facts;
  LoadApplier plan{facts, [this](const std::string& note) {
                     if (rules.on_note) rules.on_note(note);
                   }};
  mutable std::mutex mu;
  PgLoadLimits limits;
  std::vector<std::string> withheld;  // routines made for the load, not callable while it runs
  pq::PgConn conn;  // the registered login's session on the database, opened on first use

  //! The registered login's run of one entry: a superuser-only object made at its place brings
  //! what the load's own statements after it need.
  void run(const LoadEntry& e, const std::string& sql) override {
    if (e.kind == LoadEntryKind::untrusted_routine) return make_withheld(sql);
    exec(sql);
    if (e.kind == LoadEntryKind::extension) lend_wrappers(e.detail);
  }

  std::set<std::string> query_set(const char* sql) {
    std::set<std::string> out;
    session();
    PGresult* r = PQexec(conn.conn, sql);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const std::string err = pq::server_message(conn.conn, r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    for (int i = 0; i < PQntuples(r); ++i) out.insert(PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
  }

  void session() {
    if (conn.conn) return;
    const std::string info =
        pg_conninfo(pg_connect_params(pg_credential_params(admin, database), base::transfer_limits(10)));
    conn.conn = PQconnectdb(info.c_str());
    if (PQstatus(conn.conn) != CONNECTION_OK) {
      const std::string err = pq::server_message(conn.conn);
      PQfinish(std::exchange(conn.conn, nullptr));
      throw std::runtime_error(err);
    }
    // As the script's own header has it: no body checks, names as written (qualified).
    for (const char* s :
         {"SET check_function_bodies = false", "SELECT pg_catalog.set_config('search_path', '', false)",
          "SET client_min_messages = warning"}) {
      PGresult* r = PQexec(conn.conn, s);
      PQclear(r);
    }
  }

  //! One statement by the extended protocol: the server refuses a text that holds more than one.
  std::vector<std::string> exec(std::string_view statement) {
    session();
    const std::string sql(statement);
    PGresult* r = PQexecParams(conn.conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      const std::string err = pq::server_message(conn.conn, r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    std::vector<std::string> column;
    for (int i = 0; i < PQntuples(r); ++i) column.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return column;
  }

  //! A routine the registered login makes runs with its owner's rights wherever it is called: the
  //! load login, whose checks and triggers may call it, gets no EXECUTE on it until the load is over.
  void make_withheld(std::string_view statement) {
    exec("BEGIN");
    try {
      exec(statement);
      for (const auto& oid : exec("SELECT p.oid::text FROM pg_catalog.pg_proc p WHERE p.xmin::text = "
                                 "(pg_catalog.txid_current() % 4294967296)::text")) {
        exec("REVOKE EXECUTE ON ROUTINE " + oid_routine(oid) + " FROM PUBLIC");
        withheld.push_back(oid);
      }
      exec("COMMIT");
    } catch (...) {
      PQclear(PQexec(conn.conn, "ROLLBACK"));
      throw;
    }
  }

  //! The first column of the first row of `sql` with text parameters; nothing when no row.
  std::optional<std::string> value(const char* sql, const std::vector<std::string>& params) {
    session();
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(conn.conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const std::string err = pq::server_message(conn.conn, r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    std::optional<std::string> out;
    if (PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    return out;
  }

  //! The rules' view of this server: its own schemas and languages by their oids (what initdb
  //! made, the public schema apart), and the roles with more rights than a database's owner.
  void know_the_server() {
    facts.proven = rules.proven;
    facts.owner = rules.owner;
    if (rules.missing_roles_to_owner)
      facts.role_exists = [this](const std::string& role) {
        return value("SELECT 't' FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) $1", {role})
            .has_value();
      };
    facts.server_own = [this](const std::string& name, bool language) -> std::optional<bool> {
      const auto v = value(language ? "SELECT (l.oid < 16384)::text FROM pg_catalog.pg_language l WHERE l.lanname = $1"
                                    : "SELECT (n.oid < 16384 AND n.oid <> 2200)::text FROM pg_catalog.pg_namespace n "
                                      "WHERE n.nspname = $1",
                           {name});
      if (!v) return std::nullopt;
      return *v == "true";
    };
    facts.powerful = [this](const std::string& role) {
      if (role == login_user("postgres", admin.username) || role == rules.load_login ||
          role.starts_with(PG_LOAD_LOGIN_PREFIX))
        return true;
      const auto v = value(PG_POWERFUL_ROLE_SQL.c_str(), {role});
      return v && *v == "true";
    };
  }

  //! The foreign-data wrappers an extension the panel just made brings: the load login may use
  //! them, so the script's own CREATE SERVER runs at its place (the hand-back's DROP OWNED takes
  //! the grant back).
  void lend_wrappers(const std::string& extension) {
    if (rules.load_login.empty()) return;
    std::vector<const char*> values{extension.c_str()};
    PGresult* r = PQexecParams(
        conn.conn,
        "SELECT w.fdwname::text FROM pg_catalog.pg_foreign_data_wrapper w JOIN pg_catalog.pg_depend d ON d.objid "
        "OPERATOR(pg_catalog.=) w.oid AND d.classid OPERATOR(pg_catalog.=) "
        "'pg_catalog.pg_foreign_data_wrapper'::pg_catalog.regclass AND d.deptype OPERATOR(pg_catalog.=) 'e' "
        "JOIN pg_catalog.pg_extension e ON e.oid OPERATOR(pg_catalog.=) d.refobjid WHERE e.extname "
        "OPERATOR(pg_catalog.=) $1",
        1, nullptr, values.data(), nullptr, nullptr, 0);
    std::vector<std::string> wrappers;
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      wrappers.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    for (const auto& w : wrappers)
      exec("GRANT USAGE ON FOREIGN DATA WRAPPER " + util::enclose_doubling(w, '"') + " TO " +
          util::enclose_doubling(rules.load_login, '"'));
  }

  std::string oid_routine(const std::string& oid) {
    const auto name =
        exec("SELECT p.oid::pg_catalog.regprocedure::text FROM pg_catalog.pg_proc p WHERE p.oid = " +
            std::to_string(std::stoul(oid)));
    return name.empty() ? std::string() : name.front();
  }
};

PgDeferredStatements::PgDeferredStatements(const Credentials& admin, std::string database, PgHeldRules rules)
    : impl_(std::make_unique<Impl>()) {
  impl_->admin = admin;
  impl_->database = std::move(database);
  impl_->rules = std::move(rules);
  impl_->know_the_server();
  impl_->limits.untrusted_extensions = impl_->query_set(
      "SELECT e.name FROM pg_available_extensions e JOIN pg_available_extension_versions v ON v.name = "
      "e.name "
      "AND v.version = e.default_version WHERE v.superuser AND NOT v.trusted");
  impl_->limits.trusted_languages = impl_->query_set("SELECT lanname FROM pg_language WHERE lanpltrusted");
}

PgDeferredStatements::~PgDeferredStatements() = default;

namespace {

//! The value a "SET standard_conforming_strings ..." statement sets; nothing for any other.
std::optional<bool> standard_strings_set(std::string_view s) {
  constexpr std::string_view kSet = "SET STANDARD_CONFORMING_STRINGS";
  if (s.size() < kSet.size() || util::upper_ascii(s.substr(0, kSet.size())) != kSet) return std::nullopt;
  std::string rest = util::lower_ascii(s.substr(kSet.size()));
  std::erase_if(rest, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == ';'; });
  if (rest.starts_with("=")) rest.erase(0, 1);
  if (rest.starts_with("to")) rest.erase(0, 2);
  return rest == "on" || rest == "true";
}

}  // namespace

bool PgDeferredStatements::take(const std::string& statement) {
  std::lock_guard lock(impl_->mu);
  const std::string_view body = pg_statement_body(statement);
  if (const auto on = standard_strings_set(body)) {
    impl_->limits.standard_strings = *on;
    return false;  // the load's session sets it too
  }
  auto entry = pg_held_entry(statement, impl_->limits);
  if (entry.kind == LoadEntryKind::untrusted_routine) {
    // A language an extension of this script just made may be trusted: asked again once.
    impl_->limits.trusted_languages = impl_->query_set("SELECT lanname FROM pg_language WHERE lanpltrusted");
    entry = pg_held_entry(statement, impl_->limits);
  }
  return impl_->plan.take(std::move(entry), *impl_);
}

void PgDeferredStatements::apply() {
  std::lock_guard lock(impl_->mu);
  // The load is over: back to the default the script's own privileges then change.
  for (const auto& oid : impl_->withheld)
    if (const std::string routine = impl_->oid_routine(oid); !routine.empty())
      impl_->exec("GRANT EXECUTE ON ROUTINE " + routine + " TO PUBLIC");
  impl_->withheld.clear();
  impl_->plan.run(LoadStage::after_data, *impl_);
}

void PgDeferredStatements::apply_event_triggers() {
  std::lock_guard lock(impl_->mu);
  impl_->plan.run(LoadStage::after_hand_back, *impl_);
}

}  // namespace brenmoor::db_engines
