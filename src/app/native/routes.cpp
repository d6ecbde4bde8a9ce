/*
 * Serves the JSON routes and the two pages for SQL Server native backups: listing the FULL files a
 * user may see, showing a chain, and launching a restore or verification. Each handler checks the
 * backup right first; the restore handler then tests the chain, the target server and the target
 * database before it launches a job. That job works on its own copy of the request and reports
 * through the shared task status and its job record, where a client can follow it. Small helpers
 * turn loosely typed request values into ids and flags.
 */
#include "app/native/routes.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include <cmath>
#include <variant>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/backup/launch_common.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/native/chain.h"
#include "app/native/native_restore.h"
#include "base/server_credentials.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mssql/mssql_native.h"
#include "db_engines/preflight.h"
#include "metadata/metadata_db.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::native {

using core::Json;
using core::Request;
using core::Response;
namespace db = metadata::db;

namespace {

constexpr const char* kNoRight = "Access denied.";  // a table key

// Reads a flag that a client may send as other JSON types: null, false, 0 and an empty list or
// object give false. Other numbers, and a text such as "false", give true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Narrowing without the range test could turn a large id into that of another server, and the
// access check would then judge the wrong one; out of range gives nullopt instead.
std::optional<int> int_server(const std::optional<long long>& v) {
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

// The JSON routes answer JSON also to a client that did not ask for it; the denial is audited.
std::optional<Response> gate_json(Request& req) {
  return auth::require(req, {.section = "can_backup_restore", .audit_action = "native_denied", .json = true});
}

// Every refusal of these routes is audited; answers name no server path or driver error.
Response refuse(Request& req, int status, const std::string& text, const std::string& details) {
  auth::log_audit(auth::session_user(req.session()), "native_denied", details, false);
  return core::json_error(status, text);
}

std::optional<long long> id_of(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinities are refused, and so are values beyond 9e15. That limit lies below 2^53,
    // up to which a double holds each whole number exactly, and it keeps the cast from
    // overflowing. A fraction is cut: 12.9 gives 12.
    if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    try {
      return parse_id(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Null gives nullopt, while an empty list gives an empty vector, so the request can tell "no
// choice made" from "none chosen". One unreadable element fails the whole list; [3, 4.0] gives "3"
// and "4".
std::optional<std::vector<std::string>> id_list(const Json& v) {
  if (v.is_null()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    const auto id = id_of(e);
    if (!id) throw std::invalid_argument("not an id");
    out.push_back(std::to_string(*id));
  }
  return out;
}

// The chain of a FULL after the allow lists, or the refusal.
std::variant<Chain, Response> chain_for(Request& req, const std::string& full_id) {
  try {
    // The right is checked on the FULL's source database, so the chain has to be resolved first.
    // Callers must test for the Response before they read the Chain.
    Chain ch = resolve_native_mssql_restore_chain(full_id);
    if (!auth::can_access_database(req, ch.full.database_name, int_server(ch.full.server_id)))
      return refuse(req, 403, core::ui_text(kNoRight), "Native chain " + full_id + ": database not allowed");
    return ch;
  } catch (const NotFound& e) {
    return core::json_error(404, e.what());
  } catch (const std::exception& e) {
    spdlog::error("native chain {}: {}", full_id, e.what());
    return core::json_error(500, req.t("The backup catalogue could not be read."));
  }
}

// Body of the launched job. It takes the request by value because it installs its own progress
// callback there. Success and failure both set the task status, the job record and the slot, so a
// failed restore is reported here and not thrown on.
void native_restore_job(jobs::JobSlot& slot, const std::string& user, NativeRestoreRequest r,
                        const std::string& label) {
  const std::string job_id = r.job_id;
  jobs::task_status_update([&](jobs::Record& m) {
    m["running"] = true;
    m["error"] = false;
    m["progress"] = 0;
    m["message"] = label;
    m["job_id"] = job_id;
    m["phase"] = "native_restore";
  });
  r.progress_callback = [job_id](int pct, const std::string& msg) {
    std::string current;
    jobs::task_status_update([&](jobs::Record& m) {
      m["progress"] = pct;
      if (!msg.empty()) m["message"] = msg;
      // An empty `msg` keeps the message shown so far, and `current` carries that text on to the
      // job record, so a call with (40, "") moves just the percentage.
      if (m.contains("message") && m["message"].is_string()) current = m["message"].get<std::string>();
    });
    jobs::_touch_job(job_id, {.message = msg.empty() ? current : msg, .progress = pct, .phase = "native_restore"});
  };
  try {
    jobs::_touch_job(job_id, {.message = label, .progress = 1, .phase = "native_restore"});
    const auto result = run_native_mssql_restore_chain(user, r);
    // `verify_only` picks the key to read, since the two kinds of result are built differently:
    // with `files` equal to 3 the text is "VERIFYONLY OK (3 files)".
    const std::string done = r.verify_only ? "VERIFYONLY OK (" + result["files"].dump() + " files)"
                                           : "Native restore OK: " + result["target"].get<std::string>();
    jobs::task_status_update([&](jobs::Record& m) {
      m["running"] = false;
      m["progress"] = 100;
      m["message"] = done;
      m["error"] = false;
    });
    jobs::_touch_job(job_id, {.message = done, .progress = 100, .phase = "done"});
    slot.set_status("ok");
  } catch (const std::exception& e) {
    spdlog::error("api_native_mssql_restore job: {}", e.what());
    auth::log_audit(user, "native_restore", std::string("Native restore failed: ") + e.what(), false);
    jobs::task_status_update([&](jobs::Record& m) {
      m["running"] = false;
      m["error"] = true;
      m["message"] = e.what();
      m["progress"] = 0;
    });
    // Writing the job record may be what failed in the first place, so a second error is
    // swallowed; otherwise the slot below would not be set to "error".
    try {
      jobs::_touch_job(job_id, {.message = std::string(e.what()), .progress = 0, .phase = "error"});
    } catch (...) {
    }
    slot.set_status("error");
  }
}

// Column i is stored under key i, so the order in the SELECT and in `keys` must agree; a surplus
// on either side is ignored. Values stay text and NULL becomes null, which is why the pages test
// `is_string` before they convert an id.
Json rows_json(const std::vector<db::Row>& rows, const std::vector<std::string>& keys) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    for (std::size_t i = 0; i < keys.size() && i < r.size(); ++i) o[keys[i]] = r[i] ? Json(*r[i]) : Json(nullptr);
    out.push_back(o);
  }
  return out;
}

}  // namespace

Response api_native_mssql_artifacts(Request& req) {
  if (auto denied = gate_json(req)) return *denied;
  std::optional<long long> server;
  if (const auto s = req.query("server_id"); s && !util::trim(*s).empty()) {
    // A `server_id` that can't be read as an id is ignored: the list is then made as if none was
    // given.
    try {
      server = parse_id(*s);
    } catch (const std::exception&) {
    }
  }
  try {
    Json list = Json::array();
    // Rights are checked per row after the query, so the answer can hold fewer entries than the
    // catalogue returned. The dump and parse turn each artefact into the JSON type used here.
    for (const auto& a : list_native_mssql_full_artifacts(server, req.query("database").value_or(""), 80))
      if (auth::can_access_database(req, a.database_name, int_server(a.server_id)))
        list.push_back(Json::parse(artifact_json(a, true).dump()));
    return core::json(Json{{"ok", true}, {"artifacts", list}});
  } catch (const std::exception& e) {
    spdlog::error("api_native_mssql_artifacts: {}", e.what());
    return core::json_error(500, req.t("The backup catalogue could not be read."));
  }
}

Response api_native_mssql_chain(Request& req) {
  if (auto denied = gate_json(req)) return *denied;
  const auto id = req.param_int("full_id");
  auto got = chain_for(req, std::to_string(id.value_or(0)));
  if (auto* r = std::get_if<Response>(&got)) return std::move(*r);
  const auto& ch = std::get<Chain>(got);
  Json diffs = Json::array(), logs = Json::array();
  for (const auto& d : ch.diffs) diffs.push_back(Json::parse(artifact_json(d).dump()));
  for (const auto& l : ch.logs) logs.push_back(Json::parse(artifact_json(l).dump()));
  Json chain = Json::object();
  chain["full"] = Json::parse(artifact_json(ch.full).dump());
  chain["diffs"] = diffs;
  chain["logs"] = logs;
  return core::json(Json{{"ok", true}, {"chain", chain}});
}

Response api_native_mssql_restore(Request& req) {
  if (auto denied = gate_json(req)) return *denied;
  const Json* parsed = req.json();
  const Json body = parsed && parsed->is_object() ? *parsed : Json::object();
  // `body` is const, and `operator[]` on a const JSON object must not be given an absent key;
  // testing first makes an absent field and a null one the same.
  const auto field = [&](const char* k) { return body.contains(k) ? body[k] : Json(nullptr); };
  const auto full = id_of(field("full_artifact_id"));
  if (!full) return refuse(req, 400, "full_artifact_id required", "Native restore: no FULL id");
  const Json tj = field("target_database");
  const std::string target = tj.is_string() ? util::trim(tj.get<std::string>()) : "";
  if (target.empty()) return refuse(req, 400, "target_database required", "Native restore: no target");
  NativeRestoreRequest r;
  for (const auto& [key, slot] : {std::pair{"include_diff_ids", &r.include_diff_ids}, {"include_log_ids", &r.include_log_ids}}) {
    const Json v = field(key);
    try {
      // Looping over a plain JSON value visits the value itself, so without this test 5 would pass
      // as the list [5], and an object as the list of its values.
      if (!v.is_null() && !v.is_array()) throw std::invalid_argument("not a list");
      *slot = id_list(v);
    } catch (const std::exception&) {
      return refuse(req, 400, std::string(key) + " must be a list", std::string("Native restore: bad ") + key);
    }
  }
  const Json sj = field("stop_at");
  if (sj.is_string() && !util::trim(sj.get<std::string>()).empty()) {
    r.stop_at = util::trim(sj.get<std::string>());
    try {
      // Called for its exception alone; the request keeps the trimmed text as the user gave it.
      db_engines::normalize_stop_at(*r.stop_at);
    } catch (const std::exception&) {
      return refuse(req, 400, req.t("The stop time is not a valid date and time."), "Native restore: bad stop time");
    }
  }
  r.verify_only = truthy(field("verify_only"));
  // Replacing is asked for, never assumed; replacing the live source also needs the admin role.
  r.replace = body.contains("replace") && truthy(body["replace"]);
  r.allow_replace_source = truthy(field("replace_source"));
  // The restore relies on its caller for this right, so it has to be checked before the flag
  // reaches the job.
  if (r.allow_replace_source && !auth::_session_is_admin(req))
    return refuse(req, 403, core::ui_text(kNoRight), "Native restore: replacing the source needs the admin role");
  // Counting is on when the field is absent, but an explicit null, like false, turns it off.
  r.integrity_counts = !body.contains("integrity_counts") || truthy(body["integrity_counts"]);

  auto got = chain_for(req, std::to_string(*full));
  if (auto* resp = std::get_if<Response>(&got)) return std::move(*resp);
  const auto& ch = std::get<Chain>(got);
  // The restore runs on the server the user chose (else the FULL's own), checked like any other.
  const auto chosen = id_of(field("server_id"));
  // An unreadable `server_id` falls back to the FULL's server, while a readable one outside the
  // int range gives no server and is refused below.
  const std::optional<int> server = int_server(chosen ? chosen : ch.full.server_id);
  if (!server || !auth::can_access_server(req, *server) || !auth::can_access_database(req, target, server))
    return refuse(req, 403, core::ui_text(kNoRight), "Native restore into " + target + ": not allowed");
  r.restore_server_id = *server;
  try {
    db_engines::assert_not_protected_db(target, db::metadata_database_name());
  } catch (const db_engines::PreflightError& e) {
    return refuse(req, 400, e.what(), "Native restore into a protected database: " + target);
  }

  const std::string user = auth::session_user(req.session()).value_or("user");
  r.full_artifact_id = std::to_string(*full);
  r.target_database = target;
  // Five random bytes add ten hex digits, as in "native-restore-42-0a1b2c3d4e", so that repeated
  // restores of one FULL get separate job ids.
  r.job_id = "native-restore-" + std::to_string(*full) + "-" + util::lower_ascii(util::hex_encode(util::random_bytes(5)));
  const std::string label = "Native restore → " + target;
  jobs::JobFields fields;
  fields.kind = "native_restore";
  fields.phase = "native_restore";
  fields.server_id = server;
  const std::string job_id = r.job_id;
  // The lambda holds copies, because the job can outlive this handler and its locals. The answer
  // says just that the job was launched; a later failure shows in the task status and the job
  // record.
  const jobs::Launch started = jobs::launch({.id = job_id, .label = label, .fields = fields},
                                            [user, r, label](jobs::JobSlot& slot) { native_restore_job(slot, user, r, label); });
  if (started == jobs::Launch::slots_full)
    return core::json_error(429, "Too many parallel jobs — wait for a free slot.");
  if (started != jobs::Launch::started)
    return core::json_error(500, req.t("The operation could not be started."));
  return core::json(Json{{"ok", true}, {"job_id", job_id}, {"started", true}});
}

Response native_mssql_ui(Request& req) {
  if (auto denied = auth::require_section(req, "can_backup_restore", "native_denied")) return *denied;
  Json servers = Json::array();
  try {
    // A database error leaves the list empty, and the page is then shown as if there were no
    // servers.
    auto c = db::Conn::open(5);
    servers = rows_json(c.exec("SELECT id, name, host, port, 'mssql' FROM db_servers WHERE "
                               "LOWER(COALESCE(engine,''))='mssql' ORDER BY name"),
                        {"id", "name", "host", "port", "engine"});
  } catch (const std::exception&) {
  }
  Json allowed = Json::array();
  for (const auto& s : servers)
    if (s["id"].is_string() && auth::can_access_server(req, std::stoi(s["id"].get<std::string>()))) allowed.push_back(s);
  const Json texts = {{"loading", req.t("Loading…")},
                      {"none", req.t("No native full backup matches.")},
                      {"restore", req.t("Restore…")},
                      {"encrypted", req.t("Encrypted")},
                      {"no_files", req.t("None")},
                      {"full", req.t("Full backup")},
                      {"started", req.t("Restore started, job")},
                      {"follow", req.t("The restore runs; follow it on the Operations page.")}};
  // Inside a <script> element: no "</" may end it early.
  std::string texts_json = texts.dump();
  // The added backslash is an escape that JSON reads as a plain slash, so the texts keep their
  // value. The search goes on from the same position, where no "</" stands any more, so the loop
  // moves forward and ends.
  for (std::size_t at = 0; (at = texts_json.find("</", at)) != std::string::npos;) texts_json.replace(at, 2, "<\\/");
  return core::render_template(req, "native_mssql.html",
                               Json{{"title", req.t("SQL Server native backups")},
                                    {"servers", allowed},
                                    {"has_servers", !allowed.empty()},
                                    {"texts_json", texts_json}});
}

Response manage_backups_ui(Request& req) {
  if (auto denied = auth::require_section(req, "can_backup_restore", "native_denied")) return *denied;
  Json servers = Json::array(), repos = Json::array();
  try {
    auto c = db::Conn::open(5);
    servers = rows_json(c.exec("SELECT id, name, host, port, username, engine, "
                               "COALESCE(instance, '') FROM db_servers ORDER BY name"),
                        {"id", "name", "host", "port", "username", "engine", "instance"});
    // Has to run before `is_mssql` is worked out below, which looks the engine up by this
    // normalised name.
    for (auto& s : servers)
      s["engine"] = base::normalize_engine_name(s["engine"].is_string() ? s["engine"].get<std::string>() : "");
    repos = rows_json(c.exec("SELECT id, name, path, username, COALESCE(storage_type, 'filesystem') FROM repositories "
                             "ORDER BY name"),
                      {"id", "name", "path", "username", "storage_type"});
  } catch (const std::exception&) {
    // Clears the servers too: if just the second query failed, the page shows neither list rather
    // than half of the data.
    servers = Json::array();
    repos = Json::array();
  }
  // The picker lists only the servers this user may act on.
  Json allowed = Json::array();
  // The rows are moved out, so `servers` holds emptied values until it is replaced right after the
  // loop.
  for (auto& s : servers)
    if (s["id"].is_string() && auth::can_access_server(req, std::atoi(s["id"].get<std::string>().c_str())))
      allowed.push_back(std::move(s));
  servers = std::move(allowed);
  for (auto& s : servers) {
    s["is_mssql"] = s["engine"].is_string() &&
                    db_engines::engine_traits(util::lower_ascii(s["engine"].get<std::string>())).native_backups;
    s["has_instance"] = s["instance"].is_string() && !s["instance"].get<std::string>().empty();
  }
  const std::string pre = util::trim(req.query("repository_id").value_or(""));
  // Compared as text, so "7" selects the repository with id 7, but "07" selects none.
  for (auto& r : repos) r["selected"] = r["id"].is_string() && r["id"].get<std::string>() == pre;
  return core::render_template(req, "manage_backups.html",
                               Json{{"title", req.t("Manage backups")}, {"servers", servers}, {"repos", repos}, {"preselect_repo", pre},
                                    {"has_servers", !servers.empty()}, {"has_repos", !repos.empty()}});
}

void register_routes(core::RouteTable& routes) {
  routes.add("/api/native/mssql/artifacts", {"GET"}, "api_native_mssql_artifacts", api_native_mssql_artifacts);
  // The name inside the angle brackets has to match the `param_int("full_id")` call in the
  // handler.
  routes.add("/api/native/mssql/chain/<int:full_id>", {"GET"}, "api_native_mssql_chain", api_native_mssql_chain);
  routes.add("/api/native/mssql/restore", {"POST"}, "api_native_mssql_restore", api_native_mssql_restore);
  routes.add("/native_mssql", {"GET"}, "native_mssql_ui", native_mssql_ui);
  routes.add("/manage_backups", {"GET"}, "manage_backups_ui", manage_backups_ui);
}

}  // namespace brenmoor::app::native
