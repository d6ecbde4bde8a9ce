/*
 * Decides which role owns a loaded PostgreSQL database and words what changed on the way. Two
 * catalog queries carry the rule: whether an owner could have handed objects to a role, and
 * whether a role could have made a database. decide_load_owner combines their answers into a
 * LoadOwner, which load_owner_note turns into text once the final owner is known. Extensions go
 * another way: their owners are listed with pg_extension_owners, and extension_owner_changes
 * compares the lists without touching the server.
 */
#include "db_engines/load_owner.h"

#include "db_engines/engine_text.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_own_questions.h"

namespace brenmoor::db_engines {

namespace {

//! The roles above the role $1 (itself, and every role it is a member of at any depth).
constexpr const char* kAbove =
    "above(oid) AS (SELECT t.oid FROM pg_catalog.pg_roles t WHERE t.rolname OPERATOR(pg_catalog.=) "
    "$1::pg_catalog.text UNION SELECT m.roleid FROM pg_catalog.pg_auth_members m JOIN above ON m.member "
    "OPERATOR(pg_catalog.=) above.oid) ";

//! No role above $1 has more rights than a database (but CREATEDB, where `createdb_allowed`): no
//! superuser, CREATEROLE, REPLICATION, BYPASSRLS, no role the server made itself, none of the
//! panel's own.
std::string nothing_above(bool createdb_allowed) {
  // Works only inside a query that defines the above list. That list starts with $1 itself, so the
  // role's own attributes are tested together with those it could reach through memberships.
  return std::string("NOT EXISTS (SELECT FROM above JOIN pg_catalog.pg_roles a ON a.oid OPERATOR(pg_catalog.=) "
                     "above.oid WHERE a.rolsuper OR a.rolcreaterole OR ") +
         (createdb_allowed ? "" : "a.rolcreatedb OR ") +
         "a.rolreplication OR a.rolbypassrls OR a.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid OR "
         "pg_catalog.starts_with(a.rolname, 'pg_') OR pg_catalog.starts_with(a.rolname, '" +
         std::string(PG_PANEL_ROLE_PREFIX) + "'))";
}

// No row means the role does not exist, which callers must be able to tell from a "no". The
// queries cast their boolean to text, which PostgreSQL spells "true", not "t".
std::optional<bool> answer(const pqxx::result& r) {
  if (r.empty()) return std::nullopt;
  return std::string_view(r[0][0].c_str()) == "true";
}

LoadOwner owned_by(const std::string& role) { return {role, false, LoadOwner::Why::as_asked, {}}; }
LoadOwner panel_role(LoadOwner::Why why, const std::string& not_kept = {}) { return {"", true, why, not_kept}; }

}  // namespace

std::string pg_owner_could_sql(int version) {
  // From server 16 on a membership may be one its member cannot SET ROLE through.
  const std::string may_set = version >= 160000 ? " AND m.set_option" : "";
  // reach climbs from the owner $2 through its memberships, and $1 must be in it. With shop a
  // member of team, role team and owner shop pass if team is plain; the reverse fails. A superuser
  // owner leaves reach empty, so the answer is false. UNION drops roles already found, which ends
  // the recursion. above ignores set_option on purpose of the test: a membership that cannot be
  // SET still counts against the role.
  return "WITH RECURSIVE reach(oid) AS (SELECT o.oid FROM pg_catalog.pg_roles o WHERE o.rolname "
         "OPERATOR(pg_catalog.=) $2::pg_catalog.text AND NOT o.rolsuper UNION SELECT m.roleid FROM "
         "pg_catalog.pg_auth_members m JOIN reach ON m.member OPERATOR(pg_catalog.=) reach.oid" +
         may_set + "), " + kAbove +
         "SELECT (t.oid OPERATOR(pg_catalog.=) ANY (SELECT reach.oid FROM reach) AND " + nothing_above(false) +
         ")::pg_catalog.text FROM pg_catalog.pg_roles t WHERE t.rolname OPERATOR(pg_catalog.=) $1::pg_catalog.text";
}

std::optional<bool> pg_owner_could(pqxx::connection& c, const std::string& role, const std::string& owner) {
  // libpqxx allows one open transaction per connection, so the caller must have none open on c.
  pqxx::nontransaction tx(c);
  return answer(tx.exec_params(pg_owner_could_sql(c.server_version()), role, owner));
}

std::optional<bool> pg_owner_could(PGconn* c, const std::string& role, const std::string& owner) {
  const std::string sql = pg_owner_could_sql(PQserverVersion(c));
  const char* values[2] = {role.c_str(), owner.c_str()};
  PGresult* r = PQexecParams(c, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    // The message is taken as a string before PQclear frees the result.
    const std::string err = pq::server_message(c, r);
    PQclear(r);
    throw std::runtime_error(err);
  }
  std::optional<bool> out;
  if (PQntuples(r) > 0) out = std::string_view(PQgetvalue(r, 0, 0)) == "true";
  PQclear(r);
  return out;
}

std::string pg_could_make_database_sql() {
  // CREATEDB is asked of the role itself because PostgreSQL does not pass role attributes on
  // through membership; nothing_above(true) then lets it stand while still refusing the other
  // rights.
  return std::string("WITH RECURSIVE ") + kAbove + "SELECT (t.rolcreatedb AND " + nothing_above(true) +
         ")::pg_catalog.text FROM pg_catalog.pg_roles t WHERE t.rolname OPERATOR(pg_catalog.=) $1::pg_catalog.text";
}

std::optional<bool> pg_could_make_database(pqxx::connection& c, const std::string& role) {
  pqxx::nontransaction tx(c);
  return answer(tx.exec_params(pg_could_make_database_sql(), role));
}

LoadOwner decide_load_owner(pqxx::connection& c, const LoadOwnerQuestion& q) {
  using W = LoadOwner::Why;
  if (q.proven) {
    // Only has_value matters here: asking a role about itself serves as an existence test. A
    // recorded owner that is a superuser is therefore kept, and a role missing on this server
    // gives way to the next candidate.
    for (const std::string* role : {&q.file_owner, &q.replaced_owner})
      if (!role->empty() && pg_owner_could(c, *role, *role).has_value()) return owned_by(*role);
    return panel_role(W::no_owner);
  }
  // An empty name or a role that does not exist counts as a refusal, so the checks below need no
  // third case.
  const auto could = [&c](const std::string& role, const std::string& owner) {
    return !role.empty() && pg_owner_could(c, role, owner).value_or(false);
  };
  const std::string& own = q.replaced_owner;
  if (own.empty()) {
    // A new database: its owner is the one the file names only where that role could have made it.
    if (q.file_owner.empty()) return panel_role(W::no_owner);
    // A file naming shop keeps shop only if that role exists here, has CREATEDB and is otherwise
    // plain; without CREATEDB the database stays with the panel's role and shop is recorded as not
    // kept.
    if (pg_could_make_database(c, q.file_owner).value_or(false)) return owned_by(q.file_owner);
    return panel_role(W::no_database_maker, q.file_owner);
  }
  // A role is always within its own reach, so this asks only whether the present owner exists and
  // is plain. It must come before the file's owner is considered, since an owner that is not plain
  // may not vouch for another role.
  if (!could(own, own))
    // The panel's own roles count as no plain role whatever their attributes: the note says which.
    return panel_role(own.starts_with(PG_PANEL_ROLE_PREFIX) ? W::panel_owner : W::owner_not_plain, own);
  // If the database belongs to shop and the file names team, team gets it only when shop could
  // have given it away; otherwise shop keeps it.
  if (could(q.file_owner, own)) return owned_by(q.file_owner);
  return owned_by(own);
}

std::string load_owner_note(const LoadOwner& d, const std::string& final_owner) {
  // Only the three reasons that carry a not_kept role produce a line; the other two leave the
  // result empty.
  switch (d.why) {
    case LoadOwner::Why::owner_not_plain:
      return etext("The database is owned by {owner} instead of {role}: {role} is not a plain role (it has, or is a "
                   "member of a role with, more rights than its database), so neither it nor a role the file names "
                   "owns what the file made.",
                   {{"owner", final_owner}, {"role", d.not_kept}});
    case LoadOwner::Why::panel_owner:
      return etext(
          "The database is owned by {owner} instead of {role}: {role} is one of this panel's own roles (an "
          "earlier restore of a file the panel did not make left it as the owner), and the panel gives its "
          "own roles nothing a file names, so neither it nor a role the file names owns what the file made.",
          {{"owner", final_owner}, {"role", d.not_kept}});
    case LoadOwner::Why::no_database_maker:
      return etext("The database is owned by {owner} instead of {role}, the owner the file names: {role} could not "
                   "have made the database itself (only a plain role with CREATEDB could).",
                   {{"owner", final_owner}, {"role", d.not_kept}});
    case LoadOwner::Why::as_asked:
    case LoadOwner::Why::no_owner:
      break;
  }
  return {};
}

PropertiesRule pg_properties_rule(pqxx::connection& c, const std::string& owner) {
  PropertiesRule rule;
  rule.owner = owner;
  // The owner is copied because the rule outlives this call, while c is held by reference. Each
  // call opens its own transaction on c, so the rule must not be used while another is open there.
  // A role that does not exist is not kept.
  rule.role_kept = [&c, owner](const std::string& role) { return pg_owner_could(c, role, owner).value_or(false); };
  return rule;
}

ExtensionOwners pg_extension_owners(const Credentials& creds, const std::string& database) {
  const auto c = pg_own_connection(creds, database, server_query_limits(10));
  pqxx::nontransaction tx(*c);
  ExtensionOwners out;
  for (const auto& row : tx.exec("SELECT e.extname::pg_catalog.text, pg_catalog.pg_get_userbyid(e.extowner)::pg_catalog.text "
                                 "FROM pg_catalog.pg_extension e ORDER BY 1"))
    out.emplace_back(row[0].c_str(), row[1].c_str());
  return out;
}

// Walks the extensions present after the hand-back, so one that is only in the other lists is not
// reported. A recorded owner takes precedence over what left says.
std::vector<LoadChange> extension_owner_changes(const ExtensionOwners& left, const ExtensionOwners& after,
                                                const std::optional<ExtensionOwners>& recorded,
                                                const std::string& load_login) {
  const auto owner_in = [](const ExtensionOwners& list, const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, o] : list)
      if (n == name) return o;
    return std::nullopt;
  };
  std::vector<LoadChange> out;
  for (const auto& [name, owner] : after) {
    const auto was = recorded ? owner_in(*recorded, name) : std::nullopt;
    // Recorded as shop and now owned by shop: nothing moved, even if the load login held it in
    // between.
    if (was && *was == owner) continue;
    if (was) {
      out.push_back({"EXTENSION " + name, 0,
                     etext("EXTENSION {name} is owned by {owner} instead of {recorded}: whoever makes an extension "
                           "owns it, and no statement gives it to another role.",
                           {{"name", name}, {"owner", owner}, {"recorded", *was}})});
    } else if (owner_in(left, name) == load_login) {
      // Reached when the file records no owner for this extension and the load login owned it
      // before the hand-back. With hstore under the login in left and under shop in after, one
      // entry names shop. An extension that another role owned in left gets no entry.
      out.push_back({"EXTENSION " + name, 0,
                     etext("EXTENSION {name} is owned by {owner}, the database's owner: a dump records no owner for an "
                           "extension, so the one it had where it was dumped is not kept.",
                           {{"name", name}, {"owner", owner}})});
    }
  }
  return out;
}

}  // namespace brenmoor::db_engines
