/*
 * Shows the sessions open on the stored database servers and ends one of them on request.
 * connections() reads the server rows, drops those outside the caller's server list, asks each
 * remaining server through its engine adapter and groups the sessions the caller may see by server
 * and database. kill_connection() works on one named server: it checks the caller's rights there,
 * has the adapter end the session within the allowed databases and audits the attempt.
 * server_filter serves both the session list and the server picker, so they show the same servers.
 */
#include "app/connections/connections.h"

#include <regex>
#include <spdlog/spdlog.h>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "base/server_credentials.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/servers.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::connections {

namespace md = metadata;
using core::Json;
using core::Request;
using core::Response;

namespace {

// One server as stored, with blanks filled in by read_servers. sealed_password stays sealed until
// credentials_of opens it, and nullopt means that none is stored.
struct ServerRow {
  int id = 0;
  std::string name, host, username, password, engine, instance;
  int port = 0;
  std::optional<std::string> sealed_password;
};

// Every server row, with the engine's own defaults for an empty port or user.
std::vector<ServerRow> read_servers() {
  auto c = md::db::Conn::open(5);
  auto rows = c.exec(
      "SELECT id, name, host, port, username, password, engine, COALESCE(instance, '') "
      "FROM db_servers ORDER BY name, id");
  std::vector<ServerRow> out;
  for (const auto& r : rows) {
    ServerRow s;
    s.id = std::stoi(r[0].value_or("0"));
    // The engine is settled before the port and the user, because both defaults below depend on
    // it.
    s.engine = base::normalize_engine_name(r[6]);
    s.name = util::trim(r[1].value_or(""));
    if (s.name.empty()) s.name = "Server " + std::to_string(s.id);
    s.host = r[2].value_or("");
    if (s.host.empty()) s.host = "127.0.0.1";
    const std::string port = util::trim(r[3].value_or(""));
    // A blank port and "0" both mean the engine's default port; other text is converted as it
    // stands.
    s.port = port.empty() || port == "0" ? db_engines::default_port_for_engine(s.engine) : std::stoi(port);
    s.username = db_engines::login_user(s.engine, r[4].value_or(""));
    if (r[5] && !r[5]->empty()) s.sealed_password = *r[5];
    s.instance = util::trim(r[7].value_or(""));
    out.push_back(std::move(s));
  }
  return out;
}

// Returns nullopt when the caller is not limited: no list, an empty list, or an administrator. An
// empty vector is something else: the list had entries but none was a usable id, and then no
// server passes. Callers must test the optional itself, not whether the vector is empty.
std::optional<std::vector<int>> server_filter(const Request& req) {
  const Json& s = req.session();
  auto p = s.find("permissions");
  if (p == s.end() || !p->is_object()) return std::nullopt;
  auto a = p->find("allowed_servers");
  if (a == p->end() || !a->is_array() || a->empty()) return std::nullopt;
  if (auth::_effective_session_is_admin(s)) return std::nullopt;
  std::vector<int> ids;
  for (const auto& v : *a) {
    // With [3, "7", " 8"] the result is 3 and 7: integers are taken directly, "7" is all digits,
    // and " 8" is dropped because of its blank.
    if (v.is_number_integer()) ids.push_back(v.get<int>());
    // An allow list is read as stored: digits only, no blanks around them.
    else if (auto id = v.is_string() && util::is_all_digits(v.get_ref<const std::string&>()) ? core::parse_id(v, true)
                                                                                              : std::nullopt)
      ids.push_back(static_cast<int>(*id));
  }
  return ids;
}

std::string since_text(const std::optional<std::string>& v) {
  if (!v || v->empty()) return "";
  // Timestamps come as "YYYY-MM-DD HH:MM:SS[.fff][+zz]": keep the first 19 characters.
  const std::string& s = *v;
  // The length is tested first, which makes the reads at positions 4, 7 and 10 valid.
  // "2024-05-01T10:20:30.123+02" becomes "2024-05-01 10:20:30"; text of another form is returned
  // unchanged.
  if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && (s[10] == ' ' || s[10] == 'T')) {
    std::string out = s.substr(0, 19);
    out[10] = ' ';
    return out;
  }
  return s;
}

// The same start as an ISO instant when the server gave its offset ("...+02", "...-05:30"), so
// the page shows it in the application zone; empty otherwise.
std::string since_iso(const std::optional<std::string>& v) {
  // Built once and kept, since this runs for every session shown. The whole text must match, so a
  // time without an offset gives no match and an empty result.
  static const std::regex with_offset(
      R"(^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})(?:\.\d+)?([+-]\d{2})(?::?(\d{2}))?$)");
  std::smatch m;
  if (!v || !std::regex_match(*v, m, with_offset)) return "";
  // The fraction is dropped and missing offset minutes become "00": "2024-05-01 10:20:30.5+02"
  // gives "2024-05-01T10:20:30+02:00", and an offset of "-0530" is written "-05:30".
  return m.str(1) + "T" + m.str(2) + m.str(3) + ":" + (m[4].matched ? m.str(4) : std::string("00"));
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Turns a row into what get_adapter needs and opens the sealed password. It throws when the
// password does not open, so it is called inside the try block of the server loop, where that
// costs one server and not the whole answer. A row without a stored password leaves the password
// field at its default.
base::ServerCredentials credentials_of(const ServerRow& s) {
  base::ServerCredentials c;
  c.id = s.id;
  c.name = s.name;
  c.host = s.host;
  c.port = s.port;
  c.username = s.username;
  c.engine = s.engine;
  c.instance = s.instance;
  if (s.sealed_password) {
    auto opened = md::open_secret(md::db::Conn::bytea(*s.sealed_password));
    if (!opened) throw std::runtime_error("the stored password does not open with the master key");
    c.password = *opened;
  }
  return c;
}

}  // namespace

// Answers with JSON: groups maps "server / database" to a list of sessions, and failed_servers
// names the servers that could not be asked. The servers are asked one after another, so the time
// this takes grows with their number.
Response connections(Request& req) {
  if (auto denied = auth::require(req, {.section = "can_connections", .polled = true, .json = true})) return *denied;
  std::optional<int> only;
  const std::string sid = req.query("server_id").value_or("");
  // An id that does not parse leaves only unset, and then all servers the caller may use are
  // shown.
  if (auto id = core::parse_id(sid, true)) only = static_cast<int>(*id);
  const std::string q = util::lower_ascii(util::trim(req.query("q").value_or("")));
  std::vector<ServerRow> servers;
  try {
    servers = read_servers();
  } catch (const std::exception& e) {
    spdlog::error("Błąd pobierania połączeń: {}", e.what());
    return core::json(Json{{"error", req.t("The server list cannot be read.")}}, 500);
  }
  const auto filter = server_filter(req);
  Json groups = Json::object();
  Json failed = Json::array();
  for (const auto& s : servers) {
    // The allow list comes first and server_id can just narrow it further; naming a server outside
    // the list gives no rows from it.
    if (filter && std::find(filter->begin(), filter->end(), s.id) == filter->end()) continue;
    if (only && *only != s.id) continue;
    std::vector<db_engines::SessionRow> rows;
    try {
      // Opening the password, building the adapter and listing the sessions share this try block.
      // If one of them fails, the server is noted as failed and the loop goes on with the next.
      auto adapter = db_engines::get_adapter(s.engine, credentials_of(s));
      rows = adapter->list_active_connections();
    } catch (const std::exception& e) {
      spdlog::warn("connections: server_id={} {}: {}", s.id, s.name, e.what());
      failed.push_back(Json{{"server_id", s.id}, {"server", s.name}});
      continue;
    }
    const std::string server_key = s.name + " (" + s.host + ":" + std::to_string(s.port) + ")";
    // A session in no database is another account's business unless every database here is the user's.
    const bool every_database = !auth::databases_allowed_on(req.session(), s.id);
    for (const auto& r : rows) {
      const std::string db = r.dbname.value_or("");
      // The ?: binds more loosely than ||, so this reads: for a session in no database, skip it
      // unless the user has every database here; for one in a database, skip it unless the user
      // may use that database.
      if (db.empty() || db == "(no-db)" ? !every_database : !auth::can_access_database(req, db, s.id)) continue;
      const std::string since = since_text(r.started);
      if (!q.empty()) {
        // The fields are joined with single blanks, so a search may run across neighbours: "main
        // db1" finds server Main on host db1. The start time is included, so a date works as a
        // search; the session id is not.
        const std::string hay = util::lower_ascii(s.name + " " + s.host + " " + s.engine + " " + db + " " +
                                                  r.user.value_or("") + " " + r.client_addr.value_or("") + " " +
                                                  r.app.value_or("") + " " + r.state.value_or("") + " " + since);
        if (hay.find(q) == std::string::npos) continue;
      }
      // For example "Main (db1:5432) / sales". A session in no database gets the key with nothing
      // after the slash, or with "(no-db)" if the adapter reports that.
      const std::string db_key = server_key + " / " + db;
      if (!groups.contains(db_key)) groups[db_key] = Json::array();
      groups[db_key].push_back(Json{{"pid", r.pid},
                                    {"server_id", s.id},
                                    {"server_engine", s.engine},
                                    {"database", opt_json(r.dbname)},
                                    {"user", opt_json(r.user)},
                                    {"ip", r.client_addr && !r.client_addr->empty() ? *r.client_addr : "local"},
                                    {"app", opt_json(r.app)},
                                    {"state", opt_json(r.state)},
                                    {"since", since},
                                    {"since_iso", since_iso(r.started)}});
    }
  }
  // A server that could not be asked is named, so an empty list is never mistaken for silence.
  if (!failed.empty()) return core::json(Json{{"groups", groups}, {"failed_servers", failed}});
  return core::json(Json{{"groups", groups}, {"failed_servers", Json::array()}});
}

// Checks the input first, then the right to the server, then has the adapter end the session.
// Refusals over rights, failures while ending the session and its final result are audited;
// malformed input is answered with 400 and no audit entry. An exception from anywhere in the block
// becomes a 500.
Response kill_connection(Request& req) {
  if (auto denied = auth::require(req, {.section = "can_connections", .json = true})) return *denied;
  const std::string who = auth::session_user(req.session()).value_or("");
  try {
    const Json* body = req.json();
    // Reads a value from the JSON body if that is an object with content, and from the form
    // otherwise. The two are not mixed: a key that the body lacks, or holds as null, counts as
    // missing even if the form has it.
    auto value = [&](const char* key) -> std::optional<Json> {
      if (body && body->is_object() && !body->empty()) {
        auto it = body->find(key);
        if (it == body->end() || it->is_null()) return std::nullopt;
        return *it;
      }
      auto f = req.form(key);
      if (!f) return std::nullopt;
      return Json(*f);
    };
    auto pid_v = value("pid");
    if (!pid_v) return core::json_error(400, core::ui_text("The pid parameter is missing."));
    long long pid = 0;
    if (pid_v->is_number_integer()) {
      pid = pid_v->get<long long>();
    } else {
      // Other JSON types are judged by their written form, so 12.5 becomes "12.5" and fails the
      // digit test.
      const std::string s = util::trim(pid_v->is_string() ? pid_v->get<std::string>() : pid_v->dump());
      std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      // An empty text or a lone sign leaves no digits and is refused. The limit of 18 characters
      // keeps stoll from overflowing, as a long long holds every number of 18 digits. "+42" gives
      // 42, while "-5" passes here and is refused by the range test below.
      if (i >= s.size() || !util::is_all_digits(s.substr(i)) || s.size() > 18)
        return core::json_error(400, req.t("Invalid session id."));
      pid = std::stoll(s);
    }
    if (pid <= 0) return core::json_error(400, req.t("Invalid session id."));
    std::optional<int> sid;
    if (auto v = value("server_id")) {
      // Takes 3 and "3" alike. An id that does not parse leaves sid empty, which is answered below
      // like a missing one.
      if (auto id = core::parse_id(v->is_string() ? v->get<std::string>() : v->dump(), true))
        sid = static_cast<int>(*id);
    }
    const std::string db_name = [&] {
      auto v = value("db_name");
      return v && v->is_string() ? util::trim(v->get<std::string>()) : std::string();
    }();
    // The server the session lives on must be named: there is no guessing which one was meant.
    if (!sid) return core::json_error(400, req.t("Choose the server of the session."));
    // Comes before the credentials are looked up, so a caller without the right gets 403 whether
    // or not such a server exists, and its password is not opened.
    if (!auth::can_access_server(req, *sid)) {
      auth::log_audit(who, "kill_connection", Json{{"server_id", *sid}, {"pid", pid}, {"reason", "server not allowed"}}, false);
      return core::json_error(403, core::ui_text("You may not use this database here."));
    }
    auto creds = md::get_server_credentials(*sid);
    if (!creds) return core::json_error(404, core::ui_text("The server settings were not found."));
    const std::string& engine = creds->engine;
    // Fills in the same default user and port as read_servers, so the session is ended over the
    // same login that listed it.
    creds->username = db_engines::login_user(engine, creds->username);
    if (creds->port == 0) creds->port = db_engines::default_port_for_engine(engine);
    auto adapter = db_engines::get_adapter(engine, *creds);
    Json record{{"server_id", *sid}, {"pid", pid}};
    // An early refusal based on the database the request names. That name is optional and comes
    // from the caller, so it can refuse but does not permit: the check that counts is made by the
    // adapter below.
    if (!db_name.empty() && !auth::can_access_database(req, db_name, *sid)) {
      record["database"] = db_name;
      auth::log_audit(who, "kill_connection", record, false);
      return core::json_error(403, core::ui_text("You may not use this database here."));
    }
    // The server judges the session where it stands at the moment it is ended, for everyone: the
    // database allowed to the user is the only one it is ended in.
    db_engines::SessionEnd end;
    try {
      // Passes the allowed databases to the adapter, so the check and the ending belong to one
      // step; a check made here beforehand could be out of date if the session had changed its
      // database since. The panel's metadata database goes along as a separate list.
      end = adapter->end_session_in(pid, auth::databases_allowed_on(req.session(), *sid),
                                    {md::db::metadata_database_name()});
    } catch (const std::exception& e) {
      // Audited here and thrown on: the outer handler writes the 500 answer but no audit entry, so
      // without this step the failed attempt would leave no trace in the audit.
      record["error"] = e.what();
      auth::log_audit(who, "kill_connection", record, false);
      throw;
    }
    using R = db_engines::SessionEnd::Result;
    // Records the database the adapter reported, not the one the request named; null means the
    // session was in none. For a session that was not found there is nothing to record.
    if (end.result != R::not_found) record["database"] = end.database ? Json(*end.database) : Json(nullptr);
    // Written before the answer is chosen, so all five results leave an entry, and just ended
    // counts as a success.
    auth::log_audit(who, "kill_connection", record, end.result == R::ended);
    const std::string db = end.database.value_or("");
    switch (end.result) {
      case R::ended:
        return core::json(
            Json{{"status", "OK"}, {"message", core::ui_text("Connection {pid} ended.", {{"pid", std::to_string(pid)}})}});
      case R::not_found:
        return core::json_error(404, req.t("No session with this id on that server (it may have ended already, or "
                                           "it is a session that cannot be ended here)."));
      case R::not_ended:
        return core::json_error(409, req.t("The server did not end session {pid}.", {{"pid", std::to_string(pid)}}));
      case R::unsupported:
        return core::json_error(403, req.t("This server cannot end a session only where you may use it; an "
                                           "administrator can end it."));
      case R::refused:
        break;
    }
    // Reached for a refused session alone. The reported database decides the wording: none at all,
    // the panel's metadata database, or one this caller may not use.
    if (db.empty() || db == "(no-db)")
      return core::json_error(403, req.t("Sessions without a database (server processes) cannot be ended here."));
    if (db == md::db::metadata_database_name())
      return core::json_error(403, req.t("The panel's own metadata sessions cannot be ended."));
    return core::json_error(403, core::ui_text("You may not use this database here."));
  } catch (const std::exception& e) {
    spdlog::error("Błąd ubijania połączenia: {}", e.what());
    return core::json_error(500, e.what());
  }
}

// Serves the page itself. It asks no database server, so a server that is down does not delay it.
Response connections_ui(Request& req) {
  if (auto denied = auth::require_section(req, "can_connections")) return *denied;
  return core::render_template(req, "connections.html", core::Json{{"title", req.t("Connections")}});
}

Response api_connections_servers(Request& req) {
  if (auto denied = auth::require(req, {.section = "can_connections", .json = true})) return *denied;
  Json items = Json::array();
  try {
    auto c = md::db::Conn::open(5);
    auto rows = c.exec(
        "SELECT id, name, host, port, engine, COALESCE(instance, '') FROM db_servers "
        "ORDER BY name, id");
    // The same filter as in connections(), so the picker does not offer a server whose sessions
    // would then be left out.
    const auto filter = server_filter(req);
    for (const auto& r : rows) {
      const int id = std::stoi(r[0].value_or("0"));
      if (filter && std::find(filter->begin(), filter->end(), id) == filter->end()) continue;
      std::string name = util::trim(r[1].value_or(""));
      if (name.empty()) name = "Server " + std::to_string(id);
      const std::string engine = base::normalize_engine_name(r[4]);
      const std::string port = util::trim(r[3].value_or(""));
      const std::string instance = util::trim(r[5].value_or(""));
      // A named SQL Server instance is shown in the usual host\instance form, without the port.
      // Other servers are shown as host:port with the port as stored, where an empty one is
      // written as 0.
      const std::string endpoint = engine == "mssql" && !instance.empty()
                                       ? r[2].value_or("") + "\\" + instance
                                       : r[2].value_or("") + ":" + (port.empty() ? "0" : port);
      items.push_back(Json{{"id", id}, {"name", name}, {"engine", engine},
                           {"label", name + " [" + util::upper_ascii(engine) + "] (" + endpoint + ")"}});
    }
  } catch (const std::exception& e) {
    spdlog::warn("api_connections_servers: {}", e.what());
    // servers is sent on failure too, with the rows gathered so far, so a reader should look at ok
    // before using it.
    return core::json(Json{{"ok", false}, {"error", req.t("The server list cannot be read.")}, {"servers", items}}, 500);
  }
  return core::json(Json{{"ok", true}, {"servers", items}});
}

// Ending a session is the one route here that changes something, and it takes POST alone, so
// following a link cannot trigger it.
void register_routes(core::RouteTable& routes) {
  routes.add("/connections", {"GET"}, "connections", connections);
  routes.add("/kill_connection", {"POST"}, "kill_connection", kill_connection);
  routes.add("/connections_ui", {"GET"}, "connections_ui", connections_ui);
  routes.add("/api/connections_servers", {"GET"}, "api_connections_servers", api_connections_servers);
}

}  // namespace brenmoor::app::connections
