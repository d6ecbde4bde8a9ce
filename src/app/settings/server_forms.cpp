// Database server forms: add, edit and delete a db_servers row.
#include <climits>

#include "app/auth/audit.h"
#include "app/settings/plan_refs.h"
#include "app/settings/settings_page.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/factory.h"
#include "metadata/master_key.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace db = metadata::db;

namespace {

// Filled by read_connection_fields for both add_server and edit_server, so the two forms follow
// the same rules. An instance left blank stays nullopt.
struct ConnectionFields {
  std::string engine;
  std::optional<std::string> instance;
  long long port = 0;
  // SQL Server only; always off for the other engines.
  bool trust_server_certificate = false;
  bool allow_unencrypted_driver = false;
};

// A ticked box without a value of its own is posted as "on"; an unticked one is not posted, reads
// as an empty string and gives false.
bool checked(FormContext& f, const char* name) {
  const std::string v = util::lower_ascii(util::trim(f.field(name)));
  return v == "1" || v == "on" || v == "true";
}

// Engine, instance and port as add and edit read them; false (message set) when refused.
bool read_connection_fields(FormContext& f, ConnectionFields& out) {
  // The engine comes first because the default port and the SQL Server rules below depend on its
  // normalized name.
  out.engine = base::normalize_engine_name(f.field("engine"));
  const std::string instance = util::trim(f.field("instance"));
  if (!instance.empty()) out.instance = instance;
  const std::string port_raw = util::trim(f.field("port"));
  if (port_raw.empty()) {
    out.port = db_engines::default_port_for_engine(out.engine);
  } else {
    // Text that is not a whole number and numbers outside the range get the same refusal: "0",
    // "65536" and "abc" all stop here. The server_error message is what the settings page shows.
    auto port = util::parse_whole(port_raw);
    if (!port || *port < 1 || *port > 65535) {
      f.out.server_error = f.t("The port must be a whole number from 1 to 65535.");
      f.out.settings_focus = "servers";
      return false;
    }
    out.port = *port;
  }
  // For another engine both switches keep their default of false, even if the form posted them.
  if (out.engine == "mssql") {
    out.trust_server_certificate = checked(f, "trust_server_certificate");
    out.allow_unencrypted_driver = checked(f, "allow_unencrypted_driver");
  }
  // This test comes after the port is settled and catches a port left over from a PostgreSQL entry
  // when the engine is switched to MS SQL.
  if (out.engine == "mssql" && out.port == 5432) {
    f.out.server_error =
        f.t("Port 5432 is the PostgreSQL default. For MS SQL use port 1433 (or your instance port).");
    f.out.settings_focus = "servers";
    return false;
  }
  return true;
}

// The password is sealed before it becomes a query parameter, so the database receives the sealed
// bytes and not the typed text.
db::Param sealed(const std::string& password) { return db::bin(metadata::seal_secret(password)); }

// A missing value is passed as an empty Param, not as an empty text, which keeps "no instance"
// apart from an instance named "".
db::Param nullable(const std::optional<std::string>& v) { return v ? db::txt(*v) : db::Param{}; }

db::Param flag(bool on) { return db::txt(on ? "true" : "false"); }

}  // namespace

// The required calls throw MissingField when a field is absent, and settings answers that with a
// 400. The audit entry follows the insert, so a failed insert leaves no entry, and it does not
// include the password.
void add_server(FormContext& f) {
  const std::string name = f.required("name");
  const std::string host = f.required("host");
  ConnectionFields c;
  if (!read_connection_fields(f, c)) return;
  const std::string username = f.required("username");
  const std::string password = f.required("password");
  f.conn.exec("INSERT INTO db_servers (name, engine, instance, host, port, username, password, "
              "trust_server_certificate, allow_unencrypted_driver) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
              {db::txt(name), db::txt(c.engine), nullable(c.instance), db::txt(host), db::num(c.port),
               db::txt(username), sealed(password), flag(c.trust_server_certificate),
               flag(c.allow_unencrypted_driver)});
  auth::log_audit(f.user, "server_create",
                  "Server added: " + name + " (" + c.engine + ", " + host + ":" + std::to_string(c.port) + ")");
}

// Reads its fields with field instead of required, so an absent field is treated as blank and gets
// a message on the page rather than a 400. A blank password means that the stored one is kept.
void edit_server(FormContext& f) {
  auto id = core::parse_id(f.field("server_id"));
  const std::string name = util::trim(f.field("name"));
  const std::string host = util::trim(f.field("host"));
  const std::string username = util::trim(f.field("username"));
  const std::string password = f.field("password");
  if (!id) {
    f.out.server_error = f.t("This server no longer exists.");
    f.out.settings_focus = "servers";
    return;
  }
  if (name.empty() || host.empty() || username.empty()) {
    f.out.server_error = f.t("Name, host and username are required.");
    f.out.settings_focus = "servers";
    return;
  }
  ConnectionFields c;
  if (!read_connection_fields(f, c)) return;
  // Trimming serves only this test: a password of blanks counts as not typed, while any other is
  // sealed exactly as entered, outer blanks included.
  const bool new_password = !util::trim(password).empty();
  if (!new_password) {
    // The stored password goes only to the host and account it was typed for.
    auto stored = f.conn.exec("SELECT host, username FROM db_servers WHERE id=$1", {db::num(*id)});
    // Host names ignore case, user names do not: changing "DB1" to "db1" as host keeps the
    // password, changing "Admin" to "admin" as user asks for it again.
    if (!stored.empty() && (util::lower_ascii(util::trim(stored[0][0].value_or(""))) != util::lower_ascii(host) ||
                            util::trim(stored[0][1].value_or("")) != username)) {
      f.out.server_error = f.t("The host or user name has changed: type the password again.");
      f.out.settings_focus = "servers";
      return;
    }
  }
  // The order must follow the placeholders of the UPDATE below. The id holds $9 in both variants,
  // so the optional password can be added at the end as $10 without renumbering.
  std::vector<db::Param> values{db::txt(name),
                                db::txt(c.engine),
                                nullable(c.instance),
                                db::txt(host),
                                db::num(c.port),
                                db::txt(username),
                                flag(c.trust_server_certificate),
                                flag(c.allow_unencrypted_driver),
                                db::num(*id)};
  if (new_password) values.push_back(sealed(password));
  f.conn.exec(std::string("UPDATE db_servers SET name=$1, engine=$2, instance=$3, host=$4, port=$5, username=$6, "
                          "trust_server_certificate=$7, allow_unencrypted_driver=$8") +
                  (new_password ? ", password=$10" : "") + " WHERE id=$9",
              values);
  auth::log_audit(f.user, "server_update",
                  "Server updated, ID " + std::to_string(*id) + (new_password ? " (new password)" : ""));
}

// Returns the refusal text in the given language, or nullopt when nothing stood in the way. Both
// refusals are audited as failed attempts.
std::optional<std::string> remove_server(db::Conn& conn, long long id, const std::string& user,
                                         const std::string& lang) {
  // A plan names its servers in a list the foreign key cannot see: read them all first.
  const auto plans = plans_naming(conn, "server_id", "servers_json", id);
  if (!plans.empty()) {
    auth::log_audit(user, "server_delete", "Server not deleted, ID " + std::to_string(id) + ": used by backup plans",
                    false);
    return base::get_text(lang,
                          "This server cannot be deleted because backup plans use it: {plans}. Delete or "
                          "change those plans under “Backup plans”, then try again.",
                          {{"plans", plan_names_text(plans, lang)}});
  }
  std::vector<db::Row> gone;
  try {
    // RETURNING gives the name for the audit entry, which could not be looked up after the delete,
    // and shows whether a row was there at all.
    gone = conn.exec("DELETE FROM db_servers WHERE id=$1 RETURNING name", {db::num(id)});
  } catch (const db::Error& e) {
    // SQLSTATE class 23 covers integrity violations, such as 23503 for a foreign key. Only these
    // become a message; any other database error goes on to the caller.
    if (e.sqlstate().rfind("23", 0) != 0) throw;
    // A plan or another record saved meanwhile names it.
    auth::log_audit(user, "server_delete", "Server not deleted, ID " + std::to_string(id) + ": still in use", false);
    return base::get_text(lang,
                          "This server cannot be deleted because another record (such as a backup plan) uses it.");
  }
  // If the row was already gone, nothing is audited and the result still counts as success, so
  // deleting the same server twice does no harm.
  if (!gone.empty())
    auth::log_audit(user, "server_delete", "Server deleted, ID " + std::to_string(id) + ": " + gone[0][0].value_or(""));
  return std::nullopt;
}

// An absent server_id throws MissingField, while one that cannot be parsed gets the message about
// a server that no longer exists.
void delete_server(FormContext& f) {
  const std::string raw = f.required("server_id");
  auto id = core::parse_id(raw);
  if (!id) {
    f.out.server_error = f.t("This server no longer exists.");
    f.out.settings_focus = "servers";
    return;
  }
  if (auto refused = remove_server(f.conn, *id, f.user, f.lang)) {
    f.out.server_error = *refused;
    f.out.settings_focus = "servers";
  }
}

}  // namespace brenmoor::app::settings
