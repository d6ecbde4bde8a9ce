#pragma once
// The load plan's owner rule, for PostgreSQL: "could the database's owner have done this itself?"
// asked of the server as one allow-rule, "could this role have made the database itself?" beside
// it, and from the two the owner a loaded database ends with and what the run says moved. Every
// road asks here: the statements a load holds back (load_rules.h's owner_could), the file's
// properties line, and the load's hand-back.
#include <libpq-fe.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "db_engines/database_properties.h"
#include "db_engines/load_changes.h"

namespace brenmoor::db_engines {

//! Whether the owner of a database could have made a role the owner of its objects itself: $1 the
//! role, $2 the database's owner. True only when the owner is the role, or an explicit member of it
//! through memberships it may SET ROLE through (a superuser's implicit membership of every role
//! counts for nothing), and the role is plain: no superuser, CREATEROLE, CREATEDB, REPLICATION or
//! BYPASSRLS, no membership at any depth of a role the server made itself (every predefined role,
//! those of later versions too) or of a role with one of those attributes, and none of the panel's
//! own roles. One row, "true" or "false", when the role exists; none otherwise. For a server of
//! `version` (PQserverVersion).
std::string pg_owner_could_sql(int version);
//! The same question over `c`; nothing when the role does not exist. Throws with the server's message.
std::optional<bool> pg_owner_could(pqxx::connection& c, const std::string& role, const std::string& owner);
//! The same over a libpq session (its search_path may be anything: every name is qualified).
std::optional<bool> pg_owner_could(PGconn* c, const std::string& role, const std::string& owner);

//! Whether the role $1 could have made a database itself and so may own a new one a file names:
//! it has CREATEDB and is otherwise plain (no superuser, CREATEROLE, REPLICATION or BYPASSRLS, no
//! membership at any depth of a predefined role, of a role with one of those, or one of the
//! panel's own roles). One row when the role exists; none otherwise.
std::string pg_could_make_database_sql();
std::optional<bool> pg_could_make_database(pqxx::connection& c, const std::string& role);

//! What decides whose a loaded database is.
struct LoadOwnerQuestion {
  bool proven = false;         // a backup this panel proves it wrote
  std::string file_owner;      // the owner its properties line names (empty: none)
  std::string replaced_owner;  // the owner of the database the load replaces or was made apart for; empty: a new one
};

//! Whose the loaded database is, and why where that is not what the file or the database had.
struct LoadOwner {
  std::string owner;  // the role that owns it; empty with `stay`
  bool stay = false;  // the load's own login stays as its owner, without a login (a role of the panel's)
  enum class Why {
    as_asked,         // the file's owner, or the database's own, as it was
    owner_not_plain,  // the database's own owner (`not_kept`) is no plain role
    panel_owner,      // the database's own owner (`not_kept`) is one of the panel's roles (an earlier load's)
    no_database_maker,  // a new database: the file's owner (`not_kept`) could not have made it itself
    no_owner,           // a new database whose file names no owner, or a proven file whose roles are gone
  } why = Why::as_asked;
  std::string not_kept;  // the role the database would have had otherwise
};

//! The one decision, over `c` (a session of the registered login). A proven file: the owner it
//! records, else the replaced database's, where the server has that role; else the panel's role.
//! Any other file into a database that had an owner: that owner when it is a plain role (the
//! file's own owner where that owner could have given it), else the panel's role. Into a new
//! database: the file's owner only where it could have made the database itself, else the panel's
//! role. Throws with the server's message.
LoadOwner decide_load_owner(pqxx::connection& c, const LoadOwnerQuestion& q);

//! The line that says the database changed owner to `final_owner` (empty when it did not).
std::string load_owner_note(const LoadOwner& decided, const std::string& final_owner);

//! The properties line's rule for a file the panel did not make: a role keeps a right or a
//! setting of the line only where `owner` could have given it, asked over `c` (which must outlive it).
PropertiesRule pg_properties_rule(pqxx::connection& c, const std::string& owner);

//! Each extension of `database` with its owner, asked through `creds`. Throws.
using ExtensionOwners = std::vector<std::pair<std::string, std::string>>;
ExtensionOwners pg_extension_owners(const Credentials& creds, const std::string& database);

//! What a load changed in whose each extension is (no statement gives an extension to another
//! role, so whoever makes one keeps it, and a load login's goes to the database's owner): `left` as
//! the load left them (`load_login` made those it owns), `after` once handed back, `recorded` as the
//! file records them (nothing: not recorded, as in any dump). One change per extension, object
//! "EXTENSION name". Pure.
std::vector<LoadChange> extension_owner_changes(const ExtensionOwners& left, const ExtensionOwners& after,
                                                const std::optional<ExtensionOwners>& recorded,
                                                const std::string& load_login);

}  // namespace brenmoor::db_engines
