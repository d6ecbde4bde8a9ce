#include "db_engines/postgres/pg_deferred_statements.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_statement_tokens.h"
#include "db_engines/engine_text.h"
#include "db_engines/engine_traits.h"
#include "db_engines/load_owner.h"
#include "db_engines/load_rules.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

using namespace pg_tokens;

// ---- the forms ---------------------------------------------------------------------------------------


// routine: FUNCTION, PROCEDURE, ROUTINE, whose argument list may be left out where the name is
// unique; aggregate: one whose list may not.
enum class Target { plain, routine, aggregate, op, opclass, large_object, column };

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
      {{"ROUTINE"}, Target::routine, true},
      {{"AGGREGATE"}, Target::aggregate, false},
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
    case Target::routine: {
      if (!c.qname()) return false;
      const std::size_t at = c.at();
      return c.args() || (c.back_to(at), c.tok(at).kind != Tok::punct || c.tok(at).text != "(");
    }
    case Target::aggregate:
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
  if (!t || *t == Target::column) return false;
  // ALTER TABLE [IF EXISTS] [ONLY] name [*], as the server reads a relation: the same for a
  // foreign table; IF EXISTS for a view, a materialized view and a sequence too.
  const std::string kind = c.tok(c.kind_to - 1).text;
  const bool table = kind == "TABLE", relation = table || kind == "VIEW" || kind == "SEQUENCE";
  if (relation) c.kws({"IF", "EXISTS"});
  const bool only = table && c.kw("ONLY");
  const bool bracketed = only && c.punct("(");
  if (!object_name(c, *t) || (bracketed && !c.punct(")"))) return false;
  if (table && !only && c.tok(c.at()).kind == Tok::op && c.tok(c.at()).text == "*") c.skip();
  return c.kws({"OWNER", "TO"}) && role_name(c) && c.end();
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
  // A role, never the DEFAULT keyword (pg_dump resets instead); pg_dump writes it as a string. SET
  // may name its scope (SESSION, LOCAL) first.
  if (!c.kw("SET")) return false;
  if (!c.kw("LOCAL") && c.kws({"SESSION", "SESSION"})) c.back_to(c.at() - 1);
  if (!c.kws({"SESSION", "AUTHORIZATION"}) || c.kw("DEFAULT")) return false;
  c.role_at = c.at();
  return (c.name() || c.literal()) && c.end();
}

//! What only a superuser may add to a publication: all tables (CREATE PUBLICATION p FOR ALL TABLES
//! [WITH (...)]) or a schema's tables (FOR TABLES IN SCHEMA s, ...; ALTER PUBLICATION p ADD TABLES
//! IN SCHEMA s, ...).
bool publication_form(Cur& c) {
  const bool create = c.kw("CREATE");
  if (!create && !c.kw("ALTER")) return false;
  c.kind_from = c.at();
  if (!c.kw("PUBLICATION")) return false;
  c.kind_to = c.at();
  c.name_from = c.at();
  if (!c.name()) return false;
  c.name_to = c.at();
  const auto schemas = [&c] {
    do {
      if (!c.name()) return false;
    } while (c.punct(","));
    return true;
  };
  if (!create) return c.kws({"ADD", "TABLES", "IN", "SCHEMA"}) && schemas() && c.end();
  const bool all = c.kws({"FOR", "ALL", "TABLES"});
  if (!all && !(c.kws({"FOR", "TABLES", "IN", "SCHEMA"}) && schemas())) return false;
  if (c.kw("WITH")) {
    if (!c.punct("(")) return false;
    do {
      const std::size_t at = c.at();
      if (!c.name() || c.tok(at).kind != Tok::word || !c.op() || c.tok(c.at() - 1).text != "=") return false;
      if (!(c.literal() || c.name() || c.number())) return false;
    } while (c.punct(","));
    if (!c.punct(")")) return false;
  }
  return c.end();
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

//! The comment of an extension or a routine, which the panel may have made itself at its place, or
//! of a publication, which it may make after the data.
bool comment_form(Cur& c) {
  if (!c.kws({"COMMENT", "ON"})) return false;
  c.kind_from = c.at();
  const bool named = c.kw("EXTENSION") || c.kw("PUBLICATION");
  const bool routine = !named && (c.kw("FUNCTION") || c.kw("PROCEDURE") || c.kw("AGGREGATE"));
  c.kind_to = c.at();
  const bool ok = named ? c.name() : routine ? object_name(c, Target::routine) : false;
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
    const auto first = s.find_first_not_of(" \t\r\n\f");
    if (first == std::string_view::npos) return {};
    s.remove_prefix(first);
    if (s.starts_with("/*")) {
      // Nested, as the server reads them; one that does not close is left to the load.
      std::size_t i = 0;
      int depth = 0;
      do {
        if (i + 1 >= s.size()) return s;
        if (s.substr(i, 2) == "/*") ++depth, i += 2;
        else if (s.substr(i, 2) == "*/") --depth, i += 2;
        else ++i;
      } while (depth > 0);
      s.remove_prefix(i);
      continue;
    }
    if (!s.starts_with("--")) return s;
    const auto nl = s.find_first_of("\r\n");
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
  if (is(LoadEntryKind::event_trigger, event_trigger_form) || is(LoadEntryKind::publication, publication_form) ||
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
  //! What the panel changed for the load, put back as it was once the load is over: the ACL (empty:
  //! none, the server's default) of a routine made for the load, not callable while it runs, and of
  //! a foreign-data wrapper lent to the load login.
  struct Lent {
    std::string oid;
    std::optional<std::string> acl;
  };
  std::vector<Lent> withheld, wrappers;
  //! The role the script's SET SESSION AUTHORIZATION made its session.
  PgSessionRole session_role;
  std::vector<std::string> warnings;  // the SQLSTATEs of the warnings of the statement just run
  pq::PgConn conn;  // the registered login's session on the database, opened on first use

  //! The registered login's run of one entry: a superuser-only object made at its place brings
  //! what the load's own statements after it need; a grant whose grantor is kept is made by it.
  void run(const LoadEntry& e, const std::string& sql) override {
    if (e.kind == LoadEntryKind::untrusted_routine) return make_withheld(sql);
    if (e.ruling && !e.ruling->grantor.empty() && granted_as(e, sql)) return;
    exec(sql);
    if (e.kind == LoadEntryKind::extension) lend_wrappers(e.detail);
  }

  //! `sql` as `e`'s grantor, in a transaction of its own: false, with nothing changed and a note,
  //! where the grantor may not grant it (no such role, or the server granted less than asked).
  bool granted_as(const LoadEntry& e, const std::string& sql) {
    const std::string& role = e.ruling->grantor;
    exec("BEGIN");
    try {
      exec("SET LOCAL ROLE " + util::enclose_doubling(role, '"'));
      warnings.clear();
      exec(sql);
      // 01007: not all privileges were granted; 01006: not all were revoked.
      if (std::find_if(warnings.begin(), warnings.end(), [](const std::string& w) {
            return w == "01007" || w == "01006";
          }) != warnings.end())
        throw std::runtime_error("not granted");
      exec("COMMIT");
      return true;
    } catch (const std::exception&) {
      PQclear(PQexec(conn.conn, "ROLLBACK"));
    }
    if (rules.on_note)
      rules.on_note(etext("The grant on {kind} {object} made by {role} is made by the object's owner instead: {role} "
                          "may not grant it on this server.",
                          {{"kind", e.object_kind}, {"object", e.object}, {"role", role}}));
    return false;
  }

  //! CREATE SCHEMA ... AUTHORIZATION: the schema is the load's to make, and its owner an entry of
  //! the plan (but where IF NOT EXISTS finds it made: the server then changes nothing). What the
  //! statement makes in it is the load's too, so it ends with the database's owner: listed.
  void schema_authorization(const PgSchemaAuthorization& s) {
    if (s.if_not_exists &&
        value("SELECT 't' FROM pg_catalog.pg_namespace n WHERE n.nspname OPERATOR(pg_catalog.=) $1", {s.schema}))
      return;
    LoadEntry owner = pg_held_entry(s.owner, limits);
    if (owner.kind != LoadEntryKind::owner) return;
    const std::string role = owner.role_keyword ? std::string() : owner.role;
    plan.take(std::move(owner), *this);
    if (!s.elements) return;
    const std::string note =
        etext("What CREATE SCHEMA {schema} makes in the schema with it is owned by the database's owner, not by "
              "{role}: the panel does not read which objects it names.",
              {{"schema", s.schema}, {"role", role.empty() ? etext("the role it names") : role}});
    if (rules.changes) rules.changes->add({"SCHEMA " + s.schema, 0, note});
    if (rules.on_note) rules.on_note(note);
  }

  //! What gives the object `e` makes to the role of the session authorization in force, as an
  //! entry of the plan; nothing when no role is in force or `e` makes no object with an owner.
  std::optional<LoadEntry> owner_entry(const LoadEntry& e) {
    using K = LoadEntryKind;
    const std::string& authorization = session_role.role();
    if (authorization.empty() ||
        !(e.kind == K::schema || e.kind == K::untrusted_routine || e.kind == K::event_trigger || e.kind == K::publication))
      return std::nullopt;
    const auto alter = pg_owner_statement(e.statement, authorization, limits.standard_strings);
    if (!alter) return std::nullopt;
    if (!alter->empty()) {
      LoadEntry owner = pg_held_entry(*alter, limits);
      if (owner.kind == K::owner || owner.kind == K::event_trigger) return owner;
    }
    std::string start = e.statement.substr(0, e.statement.find('\n'));
    if (start.size() > 80) start = start.substr(0, 77) + "...";
    if (rules.on_note)
      rules.on_note(etext("What \"{statement}\" makes is not given to {role}, the session's role where the file "
                          "made it: the panel does not read which object it names, and it stays with the "
                          "database's owner.",
                          {{"statement", start}, {"role", authorization}}));
    return std::nullopt;
  }

  //! The ACL of the catalog row `oid` of `table` (pg_proc, pg_foreign_data_wrapper); nothing when
  //! it has none.
  std::optional<std::string> acl_of(const char* table, const std::string& oid) {
    const std::string column = std::string_view(table) == "pg_proc" ? "proacl" : "fdwacl";
    return value(("SELECT o." + column + "::text FROM pg_catalog." + table +
                  " o WHERE o.oid OPERATOR(pg_catalog.=) $1::pg_catalog.oid")
                     .c_str(),
                 {oid});
  }

  //! Puts back the ACL `lent` had. GRANT and REVOKE leave an ACL however little they change, so the
  //! catalog row itself is written back.
  void put_back(const char* table, const Lent& lent) {
    const std::string column = std::string_view(table) == "pg_proc" ? "proacl" : "fdwacl";
    const std::string sql = "UPDATE pg_catalog." + std::string(table) + " SET " + column +
                            " = $2::pg_catalog.aclitem[] WHERE oid OPERATOR(pg_catalog.=) $1::pg_catalog.oid";
    const char* values[2] = {lent.oid.c_str(), lent.acl ? lent.acl->c_str() : nullptr};
    PGresult* r = PQexecParams(conn.conn, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = ok ? "" : pq::server_message(conn.conn, r);
    PQclear(r);
    if (!ok) throw std::runtime_error(err);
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
    PQsetNoticeReceiver(
        conn.conn,
        [](void* self, const PGresult* r) {
          if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE))
            static_cast<Impl*>(self)->warnings.emplace_back(state);
        },
        this);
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
        Lent made{oid, acl_of("pg_proc", oid)};
        exec("REVOKE EXECUTE ON ROUTINE " + oid_routine(oid) + " FROM PUBLIC");
        withheld.push_back(std::move(made));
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
  //! made, the public schema apart), and whether the database's owner could have given a role what
  //! the file gives it.
  void know_the_server() {
    facts.proven = rules.proven;
    facts.owner = rules.owner;
    facts.changes = rules.changes;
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
    facts.owner_shown = rules.owner_shown;
    facts.owner_not_plain = rules.owner_not_plain;
    facts.owner_not_plain_is_panels = rules.owner_not_plain_is_panels;
    facts.owner_could = [this](const std::string& role) {
      session();
      return pg_owner_could(conn.conn, role, rules.owner).value_or(false);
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
        "SELECT w.fdwname::text, w.oid::text FROM pg_catalog.pg_foreign_data_wrapper w JOIN pg_catalog.pg_depend d ON d.objid "
        "OPERATOR(pg_catalog.=) w.oid AND d.classid OPERATOR(pg_catalog.=) "
        "'pg_catalog.pg_foreign_data_wrapper'::pg_catalog.regclass AND d.deptype OPERATOR(pg_catalog.=) 'e' "
        "JOIN pg_catalog.pg_extension e ON e.oid OPERATOR(pg_catalog.=) d.refobjid WHERE e.extname "
        "OPERATOR(pg_catalog.=) $1",
        1, nullptr, values.data(), nullptr, nullptr, 0);
    std::vector<std::pair<std::string, std::string>> found;  // name, oid
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      found.emplace_back(PQgetvalue(r, i, 0), PQgetvalue(r, i, 1));
    PQclear(r);
    for (const auto& [name, oid] : found) {
      Lent lent{oid, acl_of("pg_foreign_data_wrapper", oid)};
      exec("GRANT USAGE ON FOREIGN DATA WRAPPER " + util::enclose_doubling(name, '"') + " TO " +
          util::enclose_doubling(rules.load_login, '"'));
      wrappers.push_back(std::move(lent));
    }
  }

  //! The load is over: what was changed for it is as it was, before the script's own privileges.
  void put_back_lent() {
    for (const auto& lent : withheld) put_back("pg_proc", lent);
    withheld.clear();
    for (const auto& lent : wrappers) {
      // The grant goes first: it is what the load login's shared dependency records.
      const auto name = value("SELECT w.fdwname::text FROM pg_catalog.pg_foreign_data_wrapper w WHERE w.oid "
                              "OPERATOR(pg_catalog.=) $1::pg_catalog.oid",
                              {lent.oid});
      if (!name) continue;
      exec("REVOKE USAGE ON FOREIGN DATA WRAPPER " + util::enclose_doubling(*name, '"') + " FROM " +
           util::enclose_doubling(rules.load_login, '"'));
      put_back("pg_foreign_data_wrapper", lent);
    }
    wrappers.clear();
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

bool PgDeferredStatements::take(std::string& statement) {
  std::lock_guard lock(impl_->mu);
  const std::string_view body = pg_statement_body(statement);
  if (const auto on = standard_strings_set(body)) {
    impl_->limits.standard_strings = *on;
    return false;  // the load's session sets it too
  }
  // What the script makes under a session authorization is that role's; its grants, that role's.
  // A transaction it rolls back undoes what was kept in it, as psql's load would.
  if (const auto back = impl_->session_role.read(body, impl_->limits.standard_strings,
                                                 impl_->plan.plan().entries.size()))
    impl_->plan.forget_from(*back);
  if (auto schema = pg_schema_authorization(body, impl_->limits.standard_strings)) {
    impl_->schema_authorization(*schema);
    statement = schema->load;
    return false;
  }
  auto entry = pg_held_entry(statement, impl_->limits);
  if (entry.kind == LoadEntryKind::untrusted_routine) {
    // A language an extension of this script just made may be trusted: asked again once.
    impl_->limits.trusted_languages = impl_->query_set("SELECT lanname FROM pg_language WHERE lanpltrusted");
    entry = pg_held_entry(statement, impl_->limits);
  }
  if (entry.kind == LoadEntryKind::privilege) entry.authorization = impl_->session_role.role();
  auto owner = impl_->owner_entry(entry);
  const bool taken = impl_->plan.take(std::move(entry), *impl_);
  if (owner) impl_->plan.take(std::move(*owner), *impl_);
  return taken;
}

void PgDeferredStatements::apply() {
  std::lock_guard lock(impl_->mu);
  // The load is over: back to what the script's own privileges then change.
  impl_->put_back_lent();
  impl_->plan.run(LoadStage::after_data, *impl_);
}

void PgDeferredStatements::apply_event_triggers() {
  std::lock_guard lock(impl_->mu);
  impl_->plan.run(LoadStage::after_hand_back, *impl_);
}

}  // namespace brenmoor::db_engines
