// The installation-move routes. A preview stages the upload (0600) with the proven source key for
// PREVIEW_TTL; the apply runs as a job holding a slot, and the page polls its outcome.
#include "installation_migration/web/routes.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/confirm.h"
#include "app/auth/permissions.h"
#include "app/auth/users.h"
#include "app/core/answer_text.h"
#include "app/core/staging.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "base/config.h"
#include "base/env.h"
#include "base/pg_limits.h"
#include "base/version_info.h"
#include "installation_migration/installation_migration.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "util/background.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::installation_migration::web {

namespace core = app::core;
namespace auth = app::auth;
namespace jobs = app::jobs;
using core::Request;
using core::Response;

namespace {

// Session key that preview writes, apply reads as a fallback for a missing token or key, and the
// status route erases once the package is committed.
constexpr const char* kSessionToken = "migration_preview_token";
constexpr const char* kRunPreviewFirst = "Run preview first (package + source Fernet key).";
constexpr const char* kExpired = "Migration preview expired — upload the package again.";

// What a successful preview leaves besides the staged upload; lives as long as that file.
struct Preview {
  // Session user who made the preview. Apply accepts the token only when its own user equals this
  // one.
  std::string owner;
  std::string key;  // the proven source master key
  // The remap shown in the preview. Apply hands it to apply_package as expected_remap.
  Json remap;
  // Taken from the steady clock, so a change of the system time neither shortens nor prolongs the
  // preview.
  std::chrono::steady_clock::time_point created;
};
// Guards the map below and nothing else. Staged files are written and removed outside it, so file
// work does not hold up other requests.
std::mutex _migration_preview_keys_lock;
std::map<std::string, Preview> _migration_preview_keys;

// Shared between the job thread and the polling requests, under g_jobs_lock. The launch callback
// creates the entry, finish_job closes it, and the status route reads it.
struct ApplyJob {
  std::string owner;
  std::string token;
  bool running = true;
  Json answer;
  // Rank in the order of finishing, counted from 1. It stays 0 while the job runs and decides
  // which outcome is dropped first.
  unsigned long long finished = 0;
};
std::mutex g_jobs_lock;
std::condition_variable g_jobs_idle;
std::map<std::string, ApplyJob> g_jobs;
// Claim for the single apply allowed at a time. It is taken before the job is launched, so it can
// be true while g_jobs has no running entry. Every path that ends or abandons an apply after the
// claim has to clear it, or later applies get the 409 answer.
bool g_apply_running = false;
unsigned long long g_finished_count = 0;

metadata::db::Conn _conn() {
  auto s = metadata::db::metadata_server();
  s.dbname = metadata::db::metadata_database_name();
  return metadata::db::Conn::open_at(s, base::transfer_limits());
}

// The answers built by the four handlers pass through here, denials and errors included, because
// they can carry the package itself, a preview token or an apply result.
Response no_store(Response r) {
  r.set_header("Cache-Control", "no-store");
  return r;
}

Response failure(int status, const std::string& text) {
  return no_store(core::json(Json{{"ok", false}, {"error", text}}, status));
}

std::string user_of(const Request& req) { return auth::session_user(req.session()).value_or(""); }

// Signed in, then administrator; both denials audited.
std::optional<Response> gate(Request& req, const char* action) {
  // A value is the finished denial, which the handler returns at once; nullopt lets it go on. Each
  // handler calls this before it touches the rest of the request.
  if (auto denied = auth::require(req, {.admin = true, .audit_action = action, .json = true}))
    return no_store(std::move(*denied));
  return std::nullopt;
}

// The caller must hold _migration_preview_keys_lock. Only the key entry goes; removing the staged
// file is left to the caller. An unknown token is ignored, so a second call does no harm.
void remove_preview_locked(const std::string& token) {
  auto it = _migration_preview_keys.find(token);
  if (it == _migration_preview_keys.end()) return;
  _migration_preview_keys.erase(it);
}

// Called at route registration and again by each preview; call_once keeps it to a single start.
// The first sweep comes a minute after the start.
void start_sweeper_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Owned: it ends with the process instead of sleeping on past the state it sweeps.
    const bool started = util::background_work().start([] {
      for (;;) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The minute is slept in slices of 200 ms, so a stop request is noticed within about one
        // slice instead of holding up shutdown for up to 60 seconds.
        while (std::chrono::steady_clock::now() < next) {
          if (util::background_work().stopping()) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        expire_previews();
      }
    });
    if (!started) spdlog::warn("migration preview sweeper did not start");
  });
}

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a local struct, whereas localtime shares one static buffer between threads.
  // The format has no colons or spaces, so the stamp can go into a file name as it is.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

// Preview and apply both take the folder from here, so the remap shown and the one worked out on
// applying start from the same default.
std::string target_default_backup() {
  return default_local_backup_dir(base::DISTRIBUTION_CHANNEL(),
                                  base::env_get("KELTO_BACKUP_DIR").value_or(""));
}

// Members count as absent when missing or empty (null, false, 0, "", [], {}).
bool absent(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return true;
  if (it->is_boolean()) return !it->get<bool>();
  if (it->is_number()) return it->get<double>() == 0.0;
  return (it->is_string() || it->is_array() || it->is_object()) && it->empty();
}

// The member must exist, as a const JSON object cannot create it on access; the callers test
// absent() first. An integer becomes its decimal text, so 42 gives "42".
std::string text_member(const Json& body, const char* name) {
  const Json& v = body[name];
  if (v.is_string()) return util::trim(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<long long>());
  return util::trim(v.dump());
}

// Form values arrive as text, so the usual words for a ticked box are accepted in any case: " Yes
// " is true, while "2" or "no" is false. A JSON number is true when it is not zero, so 2 is true.
bool truthy(const Json& body, const char* name) {
  if (absent(body, name)) return false;
  const Json& v = body[name];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string s = util::lower_ascii(util::trim(v.get<std::string>()));
    return s == "1" || s == "true" || s == "on" || s == "yes";
  }
  return v.is_number() && v.get<double>() != 0.0;
}

// A JSON object body, else the form fields (overrides as repo_path_<id>).
Json request_body(const Request& req) {
  // The web core's JSON type is converted through its text form into the type the migration code
  // uses. A body that is JSON but not an object falls through to the form fields.
  if (const core::Json* j = req.json(); j && j->is_object()) return Json::parse(j->dump());
  Json body = Json::object();
  for (const char* k : {"token", "source_fernet_key", "password", "replace_users"})
    if (auto v = req.form(k)) body[k] = *v;
  return body;
}

std::vector<std::pair<std::string, std::string>> kept_target_settings() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* key : APP_KEYS_KEEP_ON_TARGET) {
    auto v = metadata::get_setting("app", key);
    // Blank settings are left out, so only keys that hold something on this installation are
    // handed to the apply. The value is passed on untrimmed.
    if (v && !util::trim(*v).empty()) kept.emplace_back(key, *v);
  }
  return kept;
}

// Turns each table of the package into a count for the preview page: an array of three rows gives
// 3, and null, false or 0 gives 0. Any other number, or true, throws a runtime_error, which the
// preview answers with 500 before it has staged anything.
Json table_counts(const Json& pkg) {
  Json counts = Json::object();
  auto t = pkg.find("tables");
  if (t == pkg.end() || !t->is_object()) return counts;
  for (auto it = t->begin(); it != t->end(); ++it) {
    const Json& v = it.value();
    if (v.is_array() || v.is_object() || v.is_string())
      counts[it.key()] = v.size();
    else if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0))
      counts[it.key()] = 0;
    else
      throw std::runtime_error("package table " + it.key() + " has no length");
  }
  return counts;
}

Response api_migration_export(Request& req) {
  if (auto denied = gate(req, "migration_export")) return *denied;
  // Every sealed secret and password hash is in the package: the user's own password first.
  if (auto refused = auth::confirm_own_password(req, "migration_export", auth::posted_password(req)))
    return no_store(std::move(*refused));
  try {
    std::string key = util::trim(metadata::process_master_key());
    std::optional<std::string> fernet;
    // An unset key or the placeholder is passed on as nullopt rather than as a key, so
    // export_package can tell that this installation has none.
    if (!key.empty() && key != base::UNSET_PLACEHOLDER) fernet = key;
    auto built = export_package(_conn, base::DISTRIBUTION_CHANNEL(), base::APP_VERSION, fernet);
    const std::string name = std::string(PACKAGE_FILENAME_PREFIX) + local_stamp() + ".zip";
    auth::log_audit(user_of(req), "migration_export", name, true);
    // Built in memory and sent once: no copy stays on this server.
    Response r;
    r.body = std::move(built.bytes);
    r.content_type = "application/zip";
    r.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return no_store(std::move(r));
  } catch (const std::exception& e) {
    spdlog::error("api_migration_export: {}", e.what());
    return failure(500, e.what());
  }
}

// Checks the package and the source key completely before leaving anything behind. Only then does
// it stage the file, register the key and put the token into the session, which is what apply
// relies on later.
Response api_migration_preview(Request& req) {
  if (auto denied = gate(req, "migration_preview")) return *denied;
  const core::UploadedFile* file = req.file("package");
  const std::string key = util::trim(req.form("source_fernet_key").value_or(""));
  if (!file || file->filename.empty()) return failure(400, req.t("Missing migration package"));
  if (key.empty()) return failure(400, req.t("Source Fernet key is required"));
  const std::string user = user_of(req);
  try {
    // Tested before the file is read into memory. The shift turns bytes into MiB for the message:
    // a cap of 67108864 bytes would read as 64. The route's own upload limit is 1 MiB higher, so a
    // package slightly over the cap still gets this message.
    if (file->size > MAX_PACKAGE_BYTES)
      throw MigrationError("The migration package is larger than " + std::to_string(MAX_PACKAGE_BYTES >> 20) +
                           " MiB.");
    const std::string bytes = util::read_file(file->path);
    const Json pkg = load_package_bytes(bytes);
    // Throws when the key does not fit the package's samples, so a preview entry never holds an
    // unproven key.
    prove_fernet_key(key, collect_fernet_samples(pkg));
    const std::string dist = base::DISTRIBUTION_CHANNEL();
    Json remap = preview_remap(pkg, dist, target_default_backup());
    Json counts = table_counts(pkg);

    std::filesystem::create_directories(core::_app_temp_root());
    // 16 random bytes give 32 hexadecimal characters, the length is_preview_token() demands. The
    // token names both the staged file and the map entry.
    const std::string token = util::hex_encode(util::random_bytes(16));
    // Written before the entry is registered: if the write throws, no entry points to a missing
    // file. A sweep in between finds a file without an entry, but its recent write time keeps it.
    util::atomic_write(staged_upload_path(token), bytes, 0600);
    std::optional<std::string> earlier;
    if (auto it = req.session().find(kSessionToken); it != req.session().end() && it->is_string())
      earlier = it->get<std::string>();
    {
      std::lock_guard<std::mutex> g(_migration_preview_keys_lock);
      // The old entry goes and the new one comes under one lock, so a session that previews
      // repeatedly keeps only its latest key.
      if (earlier) remove_preview_locked(*earlier);
      _migration_preview_keys[token] = Preview{user, key, remap, std::chrono::steady_clock::now()};
    }
    // The replaced preview's upload goes at once rather than waiting for its timer.
    if (earlier && is_preview_token(*earlier) && *earlier != token)
      core::_safe_unlink(staged_upload_path(*earlier));
    req.session()[kSessionToken] = token;
    start_sweeper_once();
    auth::log_audit(user, "migration_preview", "Previewed migration package " + file->filename, true);

    const Json source = pkg.contains("source") ? pkg["source"] : Json(nullptr);
    // A package without a users table counts as having no users. One user row is enough to set
    // holds_password_hashes in the answer.
    long long users = counts.contains("users") ? counts["users"].get<long long>() : 0;
    bool sealed = false;
    for (const char* t : {"settings", "db_servers", "repositories"})
      sealed = sealed || (counts.contains(t) && counts[t].get<long long>() > 0);
    return no_store(core::json(Json{{"ok", true},
                                    {"token", token},
                                    {"source", source},
                                    {"remap", remap},
                                    {"tables", counts},
                                    {"holds_password_hashes", users > 0},
                                    {"holds_sealed_secrets", sealed},
                                    {"expires_in_seconds", PREVIEW_TTL.count()}}));
  } catch (const MigrationError& e) {
    // A MigrationError is a refusal with a message meant for the user: audited, translated and
    // sent as 400. Other exceptions are logged and answered with 500.
    auth::log_audit(user, "migration_preview", std::string("Refused: ") + e.what(), false);
    return failure(400, req.t(e.what()));
  } catch (const std::exception& e) {
    spdlog::error("api_migration_preview: {}", e.what());
    return failure(500, e.what());
  }
}

// Everything the job needs, held by value, because the request and its session are gone by the
// time the job runs. It is moved into the job's closure.
struct ApplyContext {
  std::string job_id;
  std::string token;
  std::optional<std::string> session_token;
  std::string user;
  std::string client_address;
  Json pkg;
  std::string source_key;
  ApplyOptions options;
};

constexpr size_t kFinishedJobsKept = 20;

// Closes a job and frees the apply claim in one locked step, so whoever sees the claim free also
// finds the outcome stored. The caller must not hold g_jobs_lock.
void finish_job(const std::string& job_id, Json answer) {
  std::lock_guard<std::mutex> g(g_jobs_lock);
  auto& job = g_jobs[job_id];
  job.running = false;
  job.answer = std::move(answer);
  job.finished = ++g_finished_count;
  // Outcomes are read by the page right away; only the newest few are kept.
  while (g_jobs.size() > kFinishedJobsKept) {
    auto oldest = g_jobs.end();
    // Picks the finished job with the lowest rank. With 21 entries ranked 1 to 21, rank 1 goes and
    // 20 remain. Running jobs are passed over, since their page still has to fetch an outcome.
    for (auto it = g_jobs.begin(); it != g_jobs.end(); ++it)
      if (!it->second.running && (oldest == g_jobs.end() || it->second.finished < oldest->second.finished))
        oldest = it;
    // Everything left is running, so nothing can be dropped and the loop must end here.
    if (oldest == g_jobs.end()) break;
    g_jobs.erase(oldest);
  }
  g_apply_running = false;
  g_jobs_idle.notify_all();
}

// Body of the job. Each way out sets the slot status and then calls finish_job, which releases the
// claim. The steps after apply_package run on data already committed, so most of them are kept
// from turning a success into a failure.
void run_apply(jobs::JobSlot& slot, const ApplyContext& ctx) {
  bool committed = false;
  try {
    jobs::_touch_job(ctx.job_id, {.message = "Applying migration package", .phase = "apply"});
    const base::Fernet source(ctx.source_key);
    const std::string target_key = util::trim(metadata::process_master_key());
    const base::Fernet target(target_key);
    Json result = apply_package(ctx.pkg, _conn, source, target, ctx.options);
    // Set directly after apply_package returns, so that an exception from a later step is still
    // reported with committed true.
    committed = true;
    Json warnings = Json::array();
    try {
      // Runs on a connection of its own after the commit. A failure is only logged, as the package
      // is already in place.
      _conn().exec("TRUNCATE TABLE \"chart_cache\" RESTART IDENTITY");
    } catch (const std::exception& e) {
      spdlog::warn("migration apply: chart_cache clear: {}", e.what());
    }
    metadata::_invalidate_setting_cache();
    try {
      metadata::load_runtime_settings();
    } catch (const std::exception& e) {
      // A failed reload does not undo the import: the answer keeps ok true and carries a warning,
      // while the job slot is marked "error" so that it stands out.
      warnings.push_back(std::string("The package was applied, but reloading the settings failed: ") +
                         e.what() + " Restart the panel.");
    }
    // The package has been used, so its file and key go now instead of waiting for the sweeper.
    // After a failed apply they stay, and the user can try again without a new upload.
    core::_safe_unlink(staged_upload_path(ctx.token));
    {
      std::lock_guard<std::mutex> g(_migration_preview_keys_lock);
      remove_preview_locked(ctx.token);
      if (ctx.session_token) remove_preview_locked(*ctx.session_token);
    }
    auth::log_audit(ctx.user, "migration_import", "Applied migration package", true, ctx.client_address);
    slot.set_status(warnings.empty() ? "ok" : "error");
    finish_job(ctx.job_id, Json{{"ok", true},
                                {"state", "done"},
                                {"committed", true},
                                {"result", result},
                                {"warnings", warnings}});
  } catch (const MigrationError& e) {
    auth::log_audit(ctx.user, "migration_import", std::string("Refused: ") + e.what(), false,
                    ctx.client_address);
    slot.set_status("error");
    finish_job(ctx.job_id,
               Json{{"ok", false}, {"state", "failed"}, {"committed", false}, {"error", e.what()}});
  } catch (const std::exception& e) {
    spdlog::error("api_migration_apply: {}", e.what());
    auth::log_audit(ctx.user, "migration_import", std::string("Failed: ") + e.what(), false,
                    ctx.client_address);
    slot.set_status("error");
    // The flag tells the page whether the data changed. An exception thrown by the audit call
    // after the commit, for instance, gives ok false with committed true.
    finish_job(ctx.job_id,
               Json{{"ok", false}, {"state", "failed"}, {"committed", committed}, {"error", e.what()}});
  }
}

// Works in stages: find the token and key, match the preview to the user, confirm the password,
// check the package and both keys again, claim the single apply, then launch the job. Everything
// up to the claim is answered directly; the outcome of the job comes from the status route.
Response api_migration_apply(Request& req) {
  if (auto denied = gate(req, "migration_import")) return *denied;
  const std::string user = user_of(req);
  const Json body = request_body(req);
  std::optional<std::string> session_token;
  if (auto it = req.session().find(kSessionToken); it != req.session().end() && it->is_string())
    session_token = it->get<std::string>();
  // A token in the request wins over the session's one.
  const std::string token = !absent(body, "token") ? text_member(body, "token") : session_token.value_or("");
  std::string key;
  if (!absent(body, "source_fernet_key")) {
    key = text_member(body, "source_fernet_key");
  } else if (session_token) {
    // The stored key is only ever looked up under this session's own preview.
    std::lock_guard<std::mutex> g(_migration_preview_keys_lock);
    if (auto it = _migration_preview_keys.find(*session_token); it != _migration_preview_keys.end())
      key = it->second.key;
  }
  if (token.empty() || key.empty()) return failure(400, req.t(kRunPreviewFirst));
  // The form of the token is tested first, because staged_upload_path() puts it into a path
  // unchanged. The short-circuit keeps a malformed one away from the file system.
  if (!is_preview_token(token) || !std::filesystem::is_regular_file(staged_upload_path(token)))
    return failure(400, req.t(kExpired));
  std::optional<Json> previewed;
  {
    std::lock_guard<std::mutex> g(_migration_preview_keys_lock);
    auto it = _migration_preview_keys.find(token);
    // The remap is copied out under the lock, as the sweeper may erase the entry afterwards. A
    // token of another user gets the same answer as an expired one.
    if (it != _migration_preview_keys.end() && it->second.owner == user) previewed = it->second.remap;
  }
  if (!previewed) return failure(400, req.t(kExpired));

  const std::string password = body.contains("password") && body["password"].is_string()
                                   ? body["password"].get<std::string>()
                                   : std::string();
  if (password.empty() || !auth::verify_user(user, password).ok) {
    auth::log_audit(user, "migration_import", "Refused: wrong password", false);
    return failure(403, req.t("Your password is not correct."));
  }

  ApplyContext ctx;
  try {
    ctx.pkg = load_package_bytes(util::read_file(staged_upload_path(token)));
    // Proven again because the request may bring a key of its own that differs from the one
    // previewed.
    prove_fernet_key(key, collect_fernet_samples(ctx.pkg));
    const std::string target_key = util::trim(metadata::process_master_key());
    if (target_key.empty() || target_key == base::UNSET_PLACEHOLDER)
      throw MigrationError("Target installation has no Fernet key — finish /setup first.");
    // The object itself is not used. If the constructor rejects the target key, that shows up in
    // this answer rather than later in the job.
    base::Fernet check(target_key);
  } catch (const MigrationError& e) {
    auth::log_audit(user, "migration_import", std::string("Refused: ") + e.what(), false);
    return failure(400, req.t(e.what()));
  } catch (const std::exception& e) {
    spdlog::error("api_migration_apply: {}", e.what());
    return failure(500, e.what());
  }
  ctx.token = token;
  ctx.session_token = session_token;
  ctx.user = user;
  ctx.client_address = req.client_address();
  ctx.source_key = key;
  ctx.options.target_distribution = base::DISTRIBUTION_CHANNEL();
  ctx.options.target_default_backup = target_default_backup();
  // Only a JSON body can carry this member, as the form branch copies four fixed names. A string
  // is taken as it is, a number as its text (7 becomes "7"), and anything else becomes an empty
  // string.
  if (body.contains("repo_path_overrides") && body["repo_path_overrides"].is_object())
    for (auto it = body["repo_path_overrides"].begin(); it != body["repo_path_overrides"].end(); ++it)
      ctx.options.repo_path_overrides[it.key()] = it.value().is_string()   ? it.value().get<std::string>()
                                                  : it.value().is_number() ? it.value().dump()
                                                                           : "";
  ctx.options.keep_target_app_keys = true;
  ctx.options.target_app_settings = kept_target_settings();
  ctx.options.replace_users = truthy(body, "replace_users");
  ctx.options.applying_user = user;
  ctx.options.expected_remap = previewed;

  {
    std::lock_guard<std::mutex> g(g_jobs_lock);
    // Test and claim happen under one lock, so of two requests arriving together only one goes on.
    if (g_apply_running) return failure(409, req.t("Another migration package is being applied."));
    g_apply_running = true;
  }
  ctx.job_id =
      jobs::_job_id_for("migration-import-", token.substr(0, 8), "-" + std::to_string(std::time(nullptr)));
  jobs::JobFields fields;
  fields.kind = "migration_import";
  fields.right = "can_settings";
  fields.phase = "apply";
  // Copied now because ctx is moved into the job's closure below, while the callback, the error
  // paths and the answer still need the id.
  const std::string job_id = ctx.job_id;
  // Owned by the job launcher and joined before the process goes: an apply is one transaction that
  // runs to its end.
  const jobs::Launch started =
      jobs::launch({.id = job_id,
                    .label = "Migration package apply",
                    .fields = fields,
                    .on_accepted =
                        [&] {
                          std::lock_guard<std::mutex> g(g_jobs_lock);
                          // Creates the entry that the status route looks up. Its presence also
                          // tells the code below whether the launcher accepted the job.
                          g_jobs[job_id] = ApplyJob{user, token, true, Json(), 0};
                        }},
                   [ctx = std::move(ctx)](jobs::JobSlot& slot) { run_apply(slot, ctx); });
  if (started == jobs::Launch::slots_full) {
    std::lock_guard<std::mutex> g(g_jobs_lock);
    // No job will run to release the claim, so it is given back here; otherwise every later apply
    // would be answered with 409.
    g_apply_running = false;
    return failure(409, jobs::_job_slots_full_message(req.lang()));
  }
  if (started != jobs::Launch::started) {
    const std::string why = "the apply could not be started";
    bool accepted = false;
    {
      std::lock_guard<std::mutex> g(g_jobs_lock);
      // Two cases need different clean-up. Without an entry only the claim is released. With one,
      // finish_job closes it and releases the claim, so a poll does not see "running" for ever. It
      // is called after this block because it takes the same lock.
      accepted = g_jobs.count(job_id) > 0;
      if (!accepted) g_apply_running = false;
    }
    if (accepted)
      finish_job(job_id, Json{{"ok", false}, {"state", "failed"}, {"committed", false}, {"error", why}});
    return failure(500, why);
  }
  return no_store(core::json(Json{{"ok", true},
                                  {"state", "running"},
                                  {"job_id", job_id},
                                  {"status_url", "/api/migration/apply_status?job=" + job_id}},
                             202));
}

Response api_migration_apply_status(Request& req) {
  if (auto denied = gate(req, "migration_import")) return *denied;
  const std::string id = req.query("job").value_or("");
  Json answer;
  std::string token;
  {
    std::lock_guard<std::mutex> g(g_jobs_lock);
    auto it = g_jobs.find(id);
    // A job of another user is answered like an unknown one, so the answer does not reveal that it
    // exists.
    if (it == g_jobs.end() || it->second.owner != user_of(req))
      return failure(404, req.t("Unknown migration job."));
    if (it->second.running)
      return no_store(core::json(Json{{"ok", true}, {"state", "running"}, {"job_id", id}}));
    // Copied under the lock, since a finishing job may drop this entry. The session and
    // translation work below then runs unlocked.
    answer = it->second.answer;
    token = it->second.token;
  }
  // The session's preview is spent once its package is in place.
  if (answer.value("committed", false)) {
    auto& s = req.session();
    // Compared with the job's token, so a newer preview made while the job ran stays in the
    // session. The erase happens here because the job has no access to the session.
    if (auto it = s.find(kSessionToken); it != s.end() && it->is_string() && it->get<std::string>() == token)
      s.erase(kSessionToken);
  }
  if (!answer.value("ok", false) && answer.contains("error"))
    answer["error"] = req.t(answer["error"].get<std::string>());
  answer["job_id"] = id;
  return no_store(core::json(answer));
}

}  // namespace

// Joins the token in without checking it, so text from a request or session has to pass
// is_preview_token() first.
std::filesystem::path staged_upload_path(const std::string& token) {
  return core::_app_temp_root() / ("migration_" + token + ".zip");
}

bool is_preview_token(const std::string& token) {
  if (token.size() != 32) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Sweeps twice: first the registered previews by their steady-clock age, then staged files without
// an entry by their write time. The result counts both kinds.
int expire_previews(std::chrono::steady_clock::duration ttl) {
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> g(_migration_preview_keys_lock);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = _migration_preview_keys.begin(); it != _migration_preview_keys.end();) {
      if (now - it->second.created >= ttl) {
        gone.push_back(it->first);
        it = _migration_preview_keys.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The files are removed after the lock is released; their entries are already gone, so no new
  // apply can pick them up.
  for (const auto& t : gone) core::_safe_unlink(staged_upload_path(t));
  // Uploads no key of this process names: an earlier panel's, left in the staging root by a version
  // without a folder per process, or this process's own that a failed removal left. Nothing can apply
  // them. (A gone process's own folder goes whole with it.)
  const auto oldest = std::filesystem::file_time_type::clock::now() - ttl;
  std::vector<std::filesystem::path> folders{core::_staging_root()};
  // The process's own folder is added only when it differs from the staging root, so the same
  // folder is not scanned twice.
  if (const auto own = core::_app_temp_root(); own != folders.front()) folders.push_back(own);
  for (const auto& folder : folders) {
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing; the loop just
    // ends and the next folder follows.
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The name is 10 characters of "migration_", 32 of token and 4 of ".zip", which makes 46;
      // the suffix therefore starts at 42. Other files in the folder are left alone.
      if (name.size() != 46 || name.rfind("migration_", 0) != 0 || name.substr(42) != ".zip") continue;
      const std::string token = name.substr(10, 32);
      if (!is_preview_token(token)) continue;
      {
        std::lock_guard<std::mutex> g(_migration_preview_keys_lock);
        if (_migration_preview_keys.count(token)) continue;
      }
      std::error_code tec;
      // On failure last_write_time returns the smallest possible time, which would look very old.
      // The error test after the comparison keeps such a file from being removed.
      if (it->last_write_time(tec) < oldest && !tec) {
        core::_safe_unlink(it->path());
        gone.push_back(token);
      }
    }
  }
  return static_cast<int>(gone.size());
}

size_t live_previews() {
  std::lock_guard<std::mutex> g(_migration_preview_keys_lock);
  return _migration_preview_keys.size();
}

bool wait_for_apply_idle(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> g(g_jobs_lock);
  // The condition is tested under g_jobs_lock before waiting and after each wake-up, so an idle
  // process returns true at once.
  return g_jobs_idle.wait_for(g, limit, [] { return !g_apply_running; });
}

void register_routes(core::RouteTable& routes) {
  // Started with the routes, not only with the first preview, so that leftover uploads are swept
  // even if nobody previews a package.
  start_sweeper_once();
  routes.add("/api/migration/export", {"POST"}, "api_migration_export", api_migration_export);
  // The package and its form fields: the package cap and room for the multipart framing.
  routes.add("/api/migration/preview", {"POST"}, "api_migration_preview", api_migration_preview,
             core::RouteOptions{.uploads = true,
                                .upload_limit = [] { return std::uintmax_t{MAX_PACKAGE_BYTES} + (1u << 20); },
                                .access = core::RouteAccess::admin().audited_as("migration_preview")});
  routes.add("/api/migration/apply", {"POST"}, "api_migration_apply", api_migration_apply);
  routes.add("/api/migration/apply_status", {"GET"}, "api_migration_apply_status",
             api_migration_apply_status);
}

}  // namespace brenmoor::installation_migration::web
