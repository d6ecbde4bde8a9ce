#include "db_engines/pg_deferred_statements.h"

#include <libpq-fe.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "db_engines/pg_connect_util.h"
#include "db_engines/pg_libpq.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

// ---- the forms ---------------------------------------------------------------------------------------

//! One token of a statement: a word (upper-cased for keywords, `text` as written), a quoted name,
//! a string literal, a number or one punctuation or operator character run.
struct Tok {
  enum Kind { word, quoted, literal, number, punct, op } kind;
  std::string text;  // words: upper-cased; quoted names and literals: their content
};

bool op_char(char c) { return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos; }

//! The statement's tokens up to and including its closing ";"; nothing when it holds anything a
//! recognised form never does (a comment, a dollar quote, a backslash, text after the ";").
std::optional<std::vector<Tok>> tokens(std::string_view s) {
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
      out.push_back({Tok::word, w});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::number, std::string(s.substr(i, j - i))});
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
        // A backslash reads differently with standard_conforming_strings off: never recognised.
        if (s[j] == '\\' || s[j] == '\0') return std::nullopt;
        text += s[j++];
      }
      out.push_back({c == '"' ? Tok::quoted : Tok::literal, text});
      i = j + 1;
    } else if (c == ';') {
      out.push_back({Tok::punct, ";"});
      ended = true;
      ++i;
    } else if (std::string_view(".,()[]").find(c) != std::string_view::npos) {
      out.push_back({Tok::punct, std::string(1, c)});
      ++i;
    } else if (op_char(c)) {
      std::size_t j = i;
      while (j < s.size() && op_char(s[j])) ++j;
      const std::string o(s.substr(i, j - i));
      if (o.find("--") != std::string::npos || o.find("/*") != std::string::npos) return std::nullopt;
      out.push_back({Tok::op, o});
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
  for (const auto& k : kinds)
    if ((!for_grant || k.grant) && c.kws(k.words)) return k.target;
  return std::nullopt;
}

bool object_name(Cur& c, Target t) {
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
  return t && *t != Target::column && object_name(c, *t) && c.kws({"OWNER", "TO"}) && c.name() && c.end();
}

bool grantee(Cur& c) { return c.kw("PUBLIC") || c.name(); }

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
  if (!c.kws({"ALTER", "DEFAULT", "PRIVILEGES", "FOR", "ROLE"}) || !c.name()) return false;
  if (c.kws({"IN", "SCHEMA"}) && !c.name()) return false;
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
  // A role, never the DEFAULT keyword (pg_dump resets instead).
  return c.kws({"SET", "SESSION", "AUTHORIZATION"}) && !c.kw("DEFAULT") && c.name() && c.end();
}

bool extension_form(Cur& c, const PgLoadLimits& l) {
  if (!c.kws({"CREATE", "EXTENSION", "IF", "NOT", "EXISTS"})) return false;
  const auto n = c.name_text();
  return n && l.untrusted_extensions.count(*n) && c.kws({"WITH", "SCHEMA"}) && c.name() && c.end();
}

//! The comment of an extension or a routine, which the panel may have made itself at its place.
bool comment_form(Cur& c) {
  if (!c.kws({"COMMENT", "ON"})) return false;
  const bool ok = c.kw("EXTENSION") ? c.name()
                  : c.kw("FUNCTION") || c.kw("PROCEDURE") || c.kw("AGGREGATE")
                      ? object_name(c, Target::routine)
                      : false;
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
  return c.kws({"ALTER", "TABLE", "ONLY"}) && c.qname() && c.kws({"FORCE", "ROW", "LEVEL", "SECURITY"}) &&
         c.end();
}

//! pg_dump writes a routine's header, then its attributes one line each ("    LANGUAGE plpython3u"),
//! then "    AS ..."; the language is read from that line. The server itself then refuses the
//! text if it is more than one statement.
std::optional<std::string> routine_language(std::string_view s) {
  if (!(s.starts_with("CREATE FUNCTION ") || s.starts_with("CREATE PROCEDURE "))) return std::nullopt;
  // Only a line break outside quotes starts an attribute line: a quoted name or a default may hold
  // a line of its own. A backslash, a dollar quote or a comment before the body: never recognised.
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') return std::nullopt;
      if (c == quote) quote = 0;  // a doubled quote closes and opens again
      continue;
    }
    if (c == '"' || c == '\'') {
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
      const auto end = rest.find(' ');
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

PgDeferredKind pg_deferred_kind(std::string_view statement, const PgLoadLimits& limits) {
  const std::string_view s = pg_statement_body(statement);
  if (s.empty()) return PgDeferredKind::none;
  if (const auto lang = routine_language(s))
    return limits.trusted_languages.count(*lang) ? PgDeferredKind::none : PgDeferredKind::untrusted_function;
  if (!opens_a_form(s)) return PgDeferredKind::none;
  const auto toks = tokens(s);
  if (!toks) return PgDeferredKind::none;
  auto is = [&toks](auto&& form) {
    Cur c(*toks);
    return form(c);
  };
  if (is(event_trigger_form)) return PgDeferredKind::event_trigger;
  if (is(force_row_security_form)) return PgDeferredKind::force_row_security;
  if (is(owner_form)) return PgDeferredKind::owner;
  if (is(default_privileges_form)) return PgDeferredKind::default_privileges;
  if (is(grant_form)) return PgDeferredKind::privileges;
  if (is(session_authorization_form)) return PgDeferredKind::session_authorization;
  if (is([&limits](Cur& c) { return extension_form(c, limits); })) return PgDeferredKind::extension;
  if (is(comment_form)) return PgDeferredKind::comment;
  if (is(security_label_form)) return PgDeferredKind::security_label;
  return PgDeferredKind::none;
}

// ---- applying them -----------------------------------------------------------------------------------

struct PgDeferredStatements::Impl {
  Credentials admin;
  std::string database;
  mutable std::mutex mu;
  PgLoadLimits limits;
  std::vector<std::string> later, last;  // event triggers last: they would fire on what comes after
  std::vector<std::string> withheld;     // routines made for the load, not callable while it runs
  pq::PgConn conn;  // the registered login's session on the database, opened on first use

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
  std::vector<std::string> run(std::string_view statement) {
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
    run("BEGIN");
    try {
      run(statement);
      for (const auto& oid : run("SELECT p.oid::text FROM pg_catalog.pg_proc p WHERE p.xmin::text = "
                                 "(pg_catalog.txid_current() % 4294967296)::text")) {
        run("REVOKE EXECUTE ON ROUTINE " + oid_routine(oid) + " FROM PUBLIC");
        withheld.push_back(oid);
      }
      run("COMMIT");
    } catch (...) {
      PQclear(PQexec(conn.conn, "ROLLBACK"));
      throw;
    }
  }

  std::string oid_routine(const std::string& oid) {
    const auto name =
        run("SELECT p.oid::pg_catalog.regprocedure::text FROM pg_catalog.pg_proc p WHERE p.oid = " +
            std::to_string(std::stoul(oid)));
    return name.empty() ? std::string() : name.front();
  }
};

PgDeferredStatements::PgDeferredStatements(const Credentials& admin, std::string database)
    : impl_(std::make_unique<Impl>()) {
  impl_->admin = admin;
  impl_->database = std::move(database);
  impl_->limits.untrusted_extensions = impl_->query_set(
      "SELECT e.name FROM pg_available_extensions e JOIN pg_available_extension_versions v ON v.name = "
      "e.name "
      "AND v.version = e.default_version WHERE v.superuser AND NOT v.trusted");
  impl_->limits.trusted_languages = impl_->query_set("SELECT lanname FROM pg_language WHERE lanpltrusted");
}

PgDeferredStatements::~PgDeferredStatements() = default;

bool PgDeferredStatements::take(const std::string& statement) {
  std::lock_guard lock(impl_->mu);
  auto kind = pg_deferred_kind(statement, impl_->limits);
  if (kind == PgDeferredKind::untrusted_function) {
    // A language an extension of this script just made may be trusted: asked again once.
    impl_->limits.trusted_languages = impl_->query_set("SELECT lanname FROM pg_language WHERE lanpltrusted");
    kind = pg_deferred_kind(statement, impl_->limits);
  }
  const std::string_view body = pg_statement_body(statement);
  switch (kind) {
    case PgDeferredKind::none:
      return false;
    case PgDeferredKind::extension:
      impl_->run(body);
      return true;
    case PgDeferredKind::untrusted_function:
      impl_->make_withheld(body);
      return true;
    case PgDeferredKind::event_trigger:
      impl_->last.emplace_back(body);
      return true;
    default:
      impl_->later.emplace_back(body);
      return true;
  }
}

void PgDeferredStatements::apply() {
  std::lock_guard lock(impl_->mu);
  // The load is over: back to the default the script's own privileges then change.
  for (const auto& oid : impl_->withheld)
    if (const std::string routine = impl_->oid_routine(oid); !routine.empty())
      impl_->run("GRANT EXECUTE ON ROUTINE " + routine + " TO PUBLIC");
  impl_->withheld.clear();
  for (const auto& s : impl_->later) impl_->run(s);
  impl_->later.clear();
}

void PgDeferredStatements::apply_event_triggers() {
  std::lock_guard lock(impl_->mu);
  for (const auto& s : impl_->last) impl_->run(s);
  impl_->last.clear();
}

std::size_t PgDeferredStatements::taken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->later.size() + impl_->last.size();
}

}  // namespace brenmoor::db_engines
