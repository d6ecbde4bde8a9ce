/*
 * Rules on one held-back statement: applied as it stands, applied with another role in it, left
 * out, or refused. The checks run in a fixed order and the first that matches gives the ruling:
 * role memberships, the server's own objects, roles the target lacks, then whether the file is
 * proven, and last the rules by kind for a file that is not. What the server has is asked through
 * the callbacks in the facts, and a rewrite replaces just the bytes of the body that the entry
 * marks as the role.
 */
#include "db_engines/postgres/pg_load_rules.h"

#include "db_engines/engine_text.h"

namespace brenmoor::db_engines {

namespace {

// Kinds whose objects live in no schema: each is this database's own but for a language.
bool schemaless(const std::string& kind) {
  return kind == "SCHEMA" || kind == "IN SCHEMA" || kind.ends_with("LANGUAGE") || kind == "FOREIGN DATA WRAPPER" ||
         kind == "FOREIGN SERVER" || kind == "SERVER" || kind == "LARGE OBJECT" || kind == "PUBLICATION" ||
         kind == "EXTENSION";
}

// Fills {why} in the three refusals that depend on the file not being proven.
constexpr const char* kTrustedOnly =
    "an administrator who trusts the file can load it with the server's own tools";

PgRuling refused(std::string why) { return {PgRuling::refused, {}, std::move(why)}; }

//! `body` with the role at [begin, end) replaced by `owner`.
std::string with_role(std::string_view body, std::size_t begin, std::size_t end, const std::string& owner) {
  // The name is put in quotes with its own quotes doubled, so a"b goes in as "a""b" and stays one
  // identifier. Both offsets count in the body as it came, so head and tail are cut from that and
  // not from the longer result.
  std::string quoted = "\"";
  for (char c : owner) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return std::string(body.substr(0, begin)) + quoted + "\"" + std::string(body.substr(end));
}

//! A copy between servers: what names a role the target lacks.
std::optional<PgRuling> missing_role(const PgHeldEntry& e, std::string_view body, const PgLoadFacts& f) {
  // Without this callback the load is no copy between servers, and no role is looked up.
  if (!f.role_exists) return std::nullopt;
  // A keyword in the role's place is no name the target could be asked about.
  const bool names_role = e.role_end > e.role_begin && !e.role_keyword;
  if (e.kind == PgDeferredKind::owner && names_role && !f.owner.empty() && !f.role_exists(e.role))
    return PgRuling{PgRuling::rewritten, with_role(body, e.role_begin, e.role_end, f.owner),
                    etext("The owner {role} of {kind} {object} is not on the target server: {owner} owns it instead.",
                          {{"role", e.role}, {"kind", e.object_kind}, {"object", e.object}, {"owner", f.owner}})};
  const bool grant = e.kind == PgDeferredKind::privileges || e.kind == PgDeferredKind::default_privileges;
  const std::string* missing = nullptr;
  // The role whose defaults are set is looked up before the grantee, so the note names it when
  // both are missing.
  if (e.kind == PgDeferredKind::default_privileges && names_role && !f.role_exists(e.role)) missing = &e.role;
  if (!missing && grant && !e.grantee.empty() && !f.role_exists(e.grantee)) missing = &e.grantee;
  if (missing)
    return PgRuling{PgRuling::left_out, {},
                    etext("Left out: privileges of the role {role}, which is not on the target server.",
                          {{"role", *missing}})};
  return std::nullopt;
}

//! Whether the statement acts on an object of the server's own (its catalogs, their schemas,
//! built-in types, functions and languages) rather than one of this database.
bool on_server_own(const PgHeldEntry& e, const PgLoadFacts& f) {
  if (e.object_kind.empty()) return false;
  const bool language = e.object_kind.ends_with("LANGUAGE");
  // These kinds have no schema, and their empty one would be read as pg_catalog below. Schemas and
  // languages go on, as the server can own either.
  if (schemaless(e.object_kind) && e.object_kind != "SCHEMA" && e.object_kind != "IN SCHEMA" && !language)
    return false;
  // An unqualified name is looked up where the applying session's empty search_path looks: the
  // server's own catalog.
  const std::string schema = e.schema.empty() ? "pg_catalog" : e.schema;
  // A name the server does not have counts as not its own, and the later checks decide.
  return f.server_own(schema, language).value_or(false);
}

}  // namespace

PgRuling pg_rule_on(const PgHeldEntry& e, std::string_view body, const PgLoadFacts& f) {
  PgRuling r{PgRuling::apply, std::string(body), {}};
  if (e.kind == PgDeferredKind::role_grant)
    return refused(etext("refused: a role membership is granted or revoked; a database's script may change no "
                         "role"));
  // Stands before the question of proof, so a proven backup is refused here too.
  if (on_server_own(e, f))
    return refused(etext("refused: {kind} {object} is the server's own, not an object of this database",
                         {{"kind", e.object_kind}, {"object", e.object}}));
  // Also before the question of proof: a proven backup can name roles that this target lacks.
  if (auto m = missing_role(e, body, f)) return *m;
  if (f.proven) return r;
  switch (e.kind) {
    case PgDeferredKind::untrusted_function:
      return refused(etext(
          "refused: a routine in the untrusted language {language}, from a file this panel did not make ({why})",
          {{"language", e.detail}, {"why", etext(kTrustedOnly)}}));
    case PgDeferredKind::extension:
      return refused(
          etext("refused: the extension {name} needs a superuser, and this file was not made by this panel ({why})",
                {{"name", e.detail}, {"why", etext(kTrustedOnly)}}));
    case PgDeferredKind::event_trigger:
      return refused(etext("refused: an event trigger, from a file this panel did not make ({why})",
                           {{"why", etext(kTrustedOnly)}}));
    case PgDeferredKind::owner:
    case PgDeferredKind::default_privileges: {
      // A statement without a role in it, or with an ordinary one, is applied unchanged.
      if (e.role_end <= e.role_begin || !(e.role_keyword || f.powerful(e.role))) return r;
      if (f.owner.empty() || (!e.role_keyword && e.role == f.owner)) return r;
      r.verdict = PgRuling::rewritten;
      r.statement = with_role(body, e.role_begin, e.role_end, f.owner);
      // Taken from the body as written, so that the note can show a keyword too.
      const std::string role(body.substr(e.role_begin, e.role_end - e.role_begin));
      r.note = e.kind == PgDeferredKind::owner
                   ? etext("The owner {role} of {kind} {object} has more rights than the database's owner: {owner} owns "
                           "it instead.",
                           {{"role", role}, {"kind", e.object_kind}, {"object", e.object}, {"owner", f.owner}})
                   : etext("The default privileges for role {role} are set for {owner}, the database's owner, instead.",
                           {{"role", role}, {"owner", f.owner}});
      return r;
    }
    // Other kinds need no proof of the file; role memberships were refused at the top.
    default:
      return r;
  }
}

}  // namespace brenmoor::db_engines
