/*
 * Judges one load-plan entry against the facts about the file and the server, and answers with a
 * verdict, the statement to apply and a note. rule_on is the way in: code objects branch off to
 * the definer rule, and other entries pass a fixed row of checks in which the first that settles
 * the case ends the walk. Nothing is kept between calls; what is known of the server comes from
 * LoadFacts, whose look-ups may be unset. A refusal is returned, not thrown, so the caller must
 * act on it: rule_load_entry throws it as ScriptRefused.
 */
#include "db_engines/load_rules.h"

#include "db_engines/engine_text.h"

namespace brenmoor::db_engines {

namespace {

// Kinds whose objects live in no schema: each is this database's own but for a language.
bool schemaless(const std::string& kind) {
  // The suffix test also takes longer forms such as "PROCEDURAL LANGUAGE"; the others must match
  // exactly, in upper case. A kind left out of this list would have its empty schema read as
  // pg_catalog in on_server_own.
  return kind == "SCHEMA" || kind == "IN SCHEMA" || kind.ends_with("LANGUAGE") || kind == "FOREIGN DATA WRAPPER" ||
         kind == "FOREIGN SERVER" || kind == "SERVER" || kind == "LARGE OBJECT" || kind == "PUBLICATION" ||
         kind == "EXTENSION";
}

constexpr const char* kTrustedOnly =
    "an administrator who trusts the file can load it with the server's own tools";

LoadRuling refused(std::string why) { return {LoadRuling::refused, {}, std::move(why)}; }

//! `body` with the role at [begin, end) replaced by `owner`.
std::string with_role(std::string_view body, std::size_t begin, std::size_t end, const std::string& owner) {
  // The offsets are bytes of `body`. With "ALTER TABLE t OWNER TO bob", begin 23, end 26 and owner
  // app, the result is ALTER TABLE t OWNER TO "app".
  std::string quoted = "\"";
  // Doubling an inner quote keeps the name a single identifier: a"b becomes "a""b".
  for (char c : owner) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return std::string(body.substr(0, begin)) + quoted + "\"" + std::string(body.substr(end));
}

//! A copy between servers: what names a role the target lacks.
std::optional<LoadRuling> missing_role(const LoadEntry& e, std::string_view body, const LoadFacts& f) {
  if (!f.role_exists) return std::nullopt;
  // An empty range leaves no text to replace, and a keyword stands for the session's own login, so
  // neither is looked up.
  const bool names_role = e.role_end > e.role_begin && !e.role_keyword;
  // Without an owner to put in, the entry falls through to the end and this rule decides nothing.
  if (e.kind == LoadEntryKind::owner && names_role && !f.owner.empty() && !f.role_exists(e.role))
    return LoadRuling{LoadRuling::rewritten, with_role(body, e.role_begin, e.role_end, f.owner),
                      etext("The owner {role} of {kind} {object} is not on the target server: {owner} owns it instead.",
                            {{"role", e.role}, {"kind", e.object_kind}, {"object", e.object}, {"owner", f.owner}})};
  const bool grant = e.kind == LoadEntryKind::privilege || e.kind == LoadEntryKind::default_privilege;
  const std::string* missing = nullptr;
  // The FOR ROLE role is tested before the grantee, so when both are missing the note names the
  // former.
  if (e.kind == LoadEntryKind::default_privilege && names_role && !f.role_exists(e.role)) missing = &e.role;
  if (!missing && grant && !e.grantee.empty() && !f.role_exists(e.grantee)) missing = &e.grantee;
  if (missing)
    return LoadRuling{LoadRuling::left_out, {},
                      etext("Left out: privileges of the role {role}, which is not on the target server.",
                            {{"role", *missing}})};
  return std::nullopt;
}

//! Whether the statement acts on an object of the server's own (its catalogs, their schemas,
//! built-in types, functions and languages) rather than one of this database.
bool on_server_own(const LoadEntry& e, const LoadFacts& f) {
  // Must come before the schema default below, which would take an entry without a kind for one in
  // pg_catalog.
  if (e.object_kind.empty()) return false;
  const bool language = e.object_kind.ends_with("LANGUAGE");
  // A schema or a language carries its own name in `e.schema`, so those go on to the look-up; a
  // SERVER or an EXTENSION has nothing to look up.
  if (schemaless(e.object_kind) && e.object_kind != "SCHEMA" && e.object_kind != "IN SCHEMA" && !language)
    return false;
  // An unqualified name is looked up where the applying session's empty search_path looks: the
  // server's own catalog.
  const std::string schema = e.schema.empty() ? "pg_catalog" : e.schema;
  // An unset look-up, or a name the server does not have, counts as not the server's own.
  return f.server_own && f.server_own(schema, language).value_or(false);
}

// Event triggers and untrusted routines are not among these: rule_on's switch judges them.
bool code_object(LoadEntryKind k) {
  return k == LoadEntryKind::view || k == LoadEntryKind::routine || k == LoadEntryKind::trigger ||
         k == LoadEntryKind::event;
}

//! Whose rights a code object runs with. The registered login never becomes an account the source
//! did not have: a proven file names it only where the live database had it.
LoadRuling rule_on_code_object(const LoadEntry& e, std::string_view body, const LoadFacts& f) {
  // Without a look-up `exists` stays false, so a definer in an unproven file is never kept on the
  // entry's word alone.
  const DefinerAccount a = f.definer ? f.definer(e) : DefinerAccount{f.proven, e.definer_named};
  // Proven origin waives the three account tests but not `named`: an entry without a definer of
  // its own is not kept as written even then.
  const bool keep = a.named && (a.proven_origin || (a.exists && !a.registered_login && !a.beyond_database));
  if (keep) return {LoadRuling::apply, std::string(body), {}};
  const std::string definer =
      e.definer_named ? e.definer_user + "@" + e.definer_host : etext("(none written)");
  const std::string line = std::to_string(e.line);
  // The statement goes back unchanged, so the verdict alone says that it must be made as invoker;
  // running the bare text would use the definer written in it.
  if ((e.kind == LoadEntryKind::view || e.kind == LoadEntryKind::routine) && !f.invoker_definer.empty())
    return {
        LoadRuling::invoker, std::string(body),
        etext(
            "{kind} {name} (line {line}) was made SQL SECURITY INVOKER under the definer {as}, an account "
            "the panel keeps without any rights: its definer {definer} is not kept in a file this panel did "
            "not make.",
            {{"line", line},
             {"kind", e.object_kind},
             {"name", e.object},
             {"definer", definer},
             {"as", f.invoker_definer}})};
  if (e.kind == LoadEntryKind::view || e.kind == LoadEntryKind::routine)
    return {LoadRuling::invoker, std::string(body),
            etext("{kind} {name} (line {line}) was made SQL SECURITY INVOKER, under a definer with no rights: its "
                  "definer {definer} is not kept in a file this panel did not make.",
                  {{"line", line}, {"kind", e.object_kind}, {"name", e.object}, {"definer", definer}})};
  // Triggers and events end here because they have no SQL SECURITY INVOKER form to fall back on.
  return refused(
      etext("SQL script refused (line {line}): {kind} {name} runs as its definer {definer}, and in a file this "
            "panel did not make the panel keeps only a definer whose rights stay inside the database (not one "
            "with rights beyond it, not the panel's own login, not none). Nothing was changed; load a file you "
            "trust with the server's own tools.",
            {{"line", line}, {"kind", e.object_kind}, {"name", e.object}, {"definer", definer}}));
}

}  // namespace

// Role offsets are applied to `body`, not to `e.statement`: rule_grantor passes a bare role name
// as the body, with offsets from 0 to its length.
LoadRuling rule_on(const LoadEntry& e, std::string_view body, const LoadFacts& f) {
  if (code_object(e.kind)) return rule_on_code_object(e, body, f);
  LoadRuling r{LoadRuling::apply, std::string(body), {}};
  // This check and the next come before the test of `proven`, so they bind a proven backup too.
  if (e.kind == LoadEntryKind::role_grant)
    return refused(etext("refused: a role membership is granted or revoked; a database's script may change no "
                         "role"));
  if (on_server_own(e, f))
    return refused(etext("refused: {kind} {object} is the server's own, not an object of this database",
                         {{"kind", e.object_kind}, {"object", e.object}}));
  // Also ahead of `proven`: a backup with a proven origin can still name roles that the target
  // lacks.
  if (auto m = missing_role(e, body, f)) return *m;
  if (f.proven) return r;
  switch (e.kind) {
    case LoadEntryKind::untrusted_routine:
      return refused(etext(
          "refused: a routine in the untrusted language {language}, from a file this panel did not make ({why})",
          {{"language", e.detail}, {"why", etext(kTrustedOnly)}}));
    case LoadEntryKind::extension:
      return refused(
          etext("refused: the extension {name} needs a superuser, and this file was not made by this panel ({why})",
                {{"name", e.detail}, {"why", etext(kTrustedOnly)}}));
    case LoadEntryKind::event_trigger:
      return refused(etext("refused: an event trigger, from a file this panel did not make ({why})",
                           {{"why", etext(kTrustedOnly)}}));
    case LoadEntryKind::publication:
      return refused(etext("refused: the publication {name} for all tables or for a schema's tables needs a "
                           "superuser, and this file was not made by this panel ({why})",
                           {{"name", e.object}, {"why", etext(kTrustedOnly)}}));
    case LoadEntryKind::owner:
    case LoadEntryKind::default_privilege: {
      if (e.role_end <= e.role_begin || f.owner.empty()) return r;
      // A keyword is never kept, since it would give the object to the login applying it. For
      // rule_grantor a rewrite here means that the grantor is dropped.
      if (!e.role_keyword && (e.role == f.owner || (f.owner_could && f.owner_could(e.role)))) return r;
      r.verdict = LoadRuling::rewritten;
      r.statement = with_role(body, e.role_begin, e.role_end, f.owner);
      // The role as the server reads it (a keyword as written), never its quotes.
      const std::string role = e.role_keyword ? std::string(body.substr(e.role_begin, e.role_end - e.role_begin)) : e.role;
      // The statement names `f.owner` in every case; this name is for the note alone.
      const std::string& shown = f.owner_shown.empty() ? f.owner : f.owner_shown;
      if (e.kind == LoadEntryKind::default_privilege)
        r.note = etext("The default privileges for role {role} are set for {owner}, the database's owner, instead.",
                       {{"role", role}, {"owner", shown}});
      else if (!f.owner_not_plain.empty() && f.owner_not_plain_is_panels)
        r.note = etext(
            "The owner {role} of {kind} {object} is not kept: the database's owner {db_owner} is one of "
            "this panel's own roles, which are given nothing a file names, so {owner} owns it instead.",
            {{"role", role},
             {"kind", e.object_kind},
             {"object", e.object},
             {"db_owner", f.owner_not_plain},
             {"owner", shown}});
      else if (!f.owner_not_plain.empty())
        r.note = etext("The owner {role} of {kind} {object} is not kept: the database's owner {db_owner} is not a plain "
                       "role, so {owner} owns it instead.",
                       {{"role", role}, {"kind", e.object_kind}, {"object", e.object}, {"db_owner", f.owner_not_plain},
                        {"owner", shown}});
      else
        r.note = etext("The owner {role} of {kind} {object} is not a role the database's owner could give it to: "
                       "{owner} owns it instead.",
                       {{"role", role}, {"kind", e.object_kind}, {"object", e.object}, {"owner", shown}});
      return r;
    }
    // Grants, comments, labels and the other kinds stay as written once the checks above have let
    // them through.
    default:
      return r;
  }
}

}  // namespace brenmoor::db_engines
