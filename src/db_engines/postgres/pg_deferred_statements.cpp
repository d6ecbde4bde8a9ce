#include "db_engines/postgres/pg_deferred_statements.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "db_engines/postgres/pg_statement_tokens.h"
#include "db_engines/engine_traits.h"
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
  return first_word_in(s, {"ALTER", "COMMENT", "CREATE", "GRANT", "RESET", "REVOKE", "SECURITY", "SET"});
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

}  // namespace brenmoor::db_engines
