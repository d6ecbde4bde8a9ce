#pragma once
// The one place that decides what an entry of a load plan (load_plan.h) may do, for every engine.
// An entry acts only on objects of the database being loaded: a grant, owner change, label or
// comment on an object of the server's own schemas (pg_catalog, information_schema, pg_toast) or
// language, and any role membership, is refused. A backup this panel proves it wrote keeps its
// owners, grants and definers as recorded; in any other file an owner (or a FOR ROLE of default
// privileges) is kept only when the database's owner could have made it so itself, else the
// database's owner takes its place; untrusted-language routines, superuser-only extensions, event
// triggers and publications for all tables or a schema's are refused; a code object keeps only an
// existing definer whose rights stay inside the database and that is not the registered login, else
// runs as its caller (views, routines) or is refused (triggers, events).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/load_changes.h"
#include "db_engines/load_plan.h"

namespace brenmoor::db_engines {

//! What is known of the account a code object's statement names (its definer).
struct DefinerAccount {
  //! The script is a backup this panel proves it wrote (or its own dump of a live database): the
  //! account came from that database as recorded.
  bool proven_origin = false;
  //! The statement names an account of its own (not the current user, not none).
  bool named = false;
  //! The account exists on the server the script is loaded into.
  bool exists = false;
  //! It is the server's registered login (the one the panel makes the object as).
  bool registered_login = false;
  //! It holds a right beyond the database loaded: a global privilege, a role, a proxy, or a grant
  //! on another database's objects.
  bool beyond_database = false;
};

//! What the rules are told of the file and the server, as the engine looked it up.
struct LoadFacts {
  bool proven = false;  // the panel proves it wrote this backup
  std::string owner;    // the database's owner: who stands in for an owner it could not have given
  //! Whether the schema (or language, for a LANGUAGE) of that name is one of the server's own;
  //! nothing when the server has none of that name.
  std::function<std::optional<bool>(const std::string& name, bool language)> server_own;
  //! The name the notes give that owner (the role it will finally be; empty: `owner`).
  std::string owner_shown;
  //! The database's own owner where it is no plain role, so that `owner` (the panel's role)
  //! stands in for it: the notes say so. Empty otherwise.
  std::string owner_not_plain;
  //! That owner is one of the panel's own roles: the notes say so rather than "not a plain role".
  bool owner_not_plain_is_panels = false;
  //! Whether the database's owner could have made the role an owner itself (PostgreSQL: asked of
  //! the server, see pg_owner_could_sql). Unset: no role but the owner is kept.
  std::function<bool(const std::string& role)> owner_could;
  //! Set for a copy between servers: whether the target has the role. One it lacks owns nothing
  //! (the database's owner does instead) and gets no grant.
  std::function<bool(const std::string& role)> role_exists;
  //! A code object's definer as the server has it; unset: only what the entry itself says.
  std::function<DefinerAccount(const LoadEntry& entry)> definer;
  //! The account a view or routine that runs as its caller is made under instead ('user'@'host'),
  //! named in its note; empty: the note names none.
  std::string invoker_definer;
  //! Where each change the rules make (rewritten, invoker, left out) is recorded for the run; none:
  //! only `on_note` hears of it.
  LoadChanges* changes = nullptr;
};

//! The ruling on one entry (`body`: the statement it rules on). Pure but for the facts' look-ups.
LoadRuling rule_on(const LoadEntry& e, std::string_view body, const LoadFacts& facts);

}  // namespace brenmoor::db_engines
