/*
 * Looks up registered database servers in `db_servers`, decides which one a request acts on, and
 * lists the databases on a server. Ids given as text go through to_int_id before any query, and
 * stored passwords are opened with open_secret on the way into ServerCredentials. The lists come
 * from a DatabaseLister that must be installed with set_database_lister first; until then
 * call_lister throws and its callers report a failed check. The lister and the cache of names have
 * a mutex each, and neither is held while a server is being asked. Errors in the lookups are
 * caught here and turned into a return value.
 */
#include "metadata/servers.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "metadata/text_util.h"
#include "util/text.h"

namespace brenmoor::metadata {

namespace {

// Guards g_lister only. It is held just long enough to copy or replace the function, not while the
// function runs.
std::mutex g_lister_lock;
DatabaseLister g_lister;

// One cached list with the clock reading of when it was stored. The names are already filtered,
// and an empty list is a valid entry.
struct DbListEntry {
  double stored_at = 0;
  std::vector<std::string> names;
};
std::mutex g_server_db_list_cache_lock;
// Keyed by the parsed server id, so "7" and " 7 " share one entry. Read and change it only under
// g_server_db_list_cache_lock.
std::map<int, DbListEntry> g_server_db_list_cache;

// Returns a copy, so a caller can run the lister after the lock is released, even if
// set_database_lister replaces it meanwhile.
DatabaseLister current_lister() {
  std::lock_guard<std::mutex> g(g_lister_lock);
  return g_lister;
}

// Throws when no lister is installed, and passes on whatever the lister throws. Callers need a try
// block around it.
std::vector<std::string> call_lister(const std::string& engine, const ServerCredentials& creds) {
  auto lister = current_lister();
  if (!lister) throw std::runtime_error("Unsupported database engine: " + engine);
  return lister(engine, creds);
}

// A stored port that is null or 0 means the engine's usual port (PostgreSQL's for an engine the
// panel does not serve, as the engine factory reads it).
int default_port(const std::string& engine) {
  // An unknown engine gives a null pointer here, so the second lookup supplies the PostgreSQL
  // entry instead.
  const auto* d = base::engine_login_defaults(engine);
  return (d ? d : base::engine_login_defaults("postgres"))->port;
}

// Narrows a text id to int. " 42 " gives 42, while "-1", "4a" and 2147483648 (one above the
// largest 32-bit int) give nullopt, so the cast cannot change the value.
std::optional<int> to_int_id(const std::string& raw) {
  auto v = text::digits_id(raw);
  if (!v || *v > 2147483647LL) return std::nullopt;
  return static_cast<int>(*v);
}

// A boolean column as libpq gives it as text.
bool db_true(const std::optional<std::string>& v) { return v && (*v == "t" || *v == "true"); }

}  // namespace

// Replaces any earlier lister; calls already running keep the copy they took.
void set_database_lister(DatabaseLister lister) {
  std::lock_guard<std::mutex> g(g_lister_lock);
  g_lister = std::move(lister);
}

// Goes through the text overload, so both forms share the same checks, query and logging.
std::optional<ServerCredentials> get_server_credentials(int server_id) {
  return get_server_credentials(std::to_string(server_id));
}

std::optional<ServerCredentials> get_server_credentials(const std::string& server_id) {
  try {
    auto id = to_int_id(server_id);
    // Thrown inside the try block on purpose: a malformed id ends in the same warning and nullopt
    // as a database error.
    if (!id)
      throw std::invalid_argument("invalid literal for int() with base 10: " + text::quoted(server_id));
    auto c = db::Conn::open(5);
    auto rows = c.exec(
        "SELECT host, port, username, password, engine, COALESCE(instance, ''), "
        "COALESCE(native_backup_path, ''), name, COALESCE(trust_server_certificate, false), "
        "COALESCE(allow_unencrypted_driver, false) FROM db_servers WHERE id=$1",
        {db::num(*id)});
    // A missing row returns without a warning, unlike a row whose password cannot be opened.
    if (rows.empty()) return std::nullopt;
    const auto& r = rows[0];
    // A null password column must be caught before the dereference in the next step.
    if (!r[3]) throw std::runtime_error("the stored password is empty");
    auto password = open_secret(db::Conn::bytea(*r[3]));
    if (!password) throw std::runtime_error("the stored password does not open with the master key");
    ServerCredentials creds;
    creds.id = *id;
    creds.name = r[7].value_or("");
    creds.host = r[0].value_or("");
    creds.engine = base::normalize_engine_name(r[4]);
    // A port that is null or not an integer becomes 0, and 0 then selects the engine's default.
    // The engine must therefore be normalized before this point.
    long long port = r[1] ? text::parse_int(*r[1]).value_or(0) : 0;
    creds.port = port == 0 ? default_port(creds.engine) : static_cast<int>(port);
    // Blank stays blank: the engine's connection opener signs in as its own default user.
    creds.username = r[2].value_or("");
    creds.password = *password;
    creds.instance = util::trim(r[5].value_or(""));
    creds.native_backup_path = util::trim(r[6].value_or(""));
    creds.trust_server_certificate = db_true(r[8]);
    creds.allow_unencrypted_driver = db_true(r[9]);
    return creds;
  } catch (const std::exception& e) {
    spdlog::warn("get_server_credentials({}): {}", server_id, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> get_server_name(const std::string& server_id) {
  try {
    auto id = to_int_id(server_id);
    if (!id) return std::nullopt;
    auto c = db::Conn::open(5);
    auto rows = c.exec("SELECT name FROM db_servers WHERE id=$1", {db::num(*id)});
    if (rows.empty()) return std::nullopt;
    std::string name = rows[0][0].value_or("");
    // Reached for a null or empty name. The id is used as the caller wrote it, so "7" gives
    // "Serwer 7".
    if (name.empty()) name = "Serwer " + server_id;
    return util::trim(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> get_server_engine(const std::string& server_id) {
  try {
    auto id = to_int_id(server_id);
    if (!id)
      throw std::invalid_argument("invalid literal for int() with base 10: " + text::quoted(server_id));
    auto c = db::Conn::open(5);
    auto rows = c.exec("SELECT engine FROM db_servers WHERE id=$1", {db::num(*id)});
    if (rows.empty()) return std::nullopt;
    // The column is passed on as an optional, so a null engine is left to normalize_engine_name.
    return base::normalize_engine_name(rows[0][0]);
  } catch (const std::exception& e) {
    spdlog::warn("get_server_engine({}): {}", server_id, e.what());
    return std::nullopt;
  }
}

std::optional<int> get_active_server_id() {
  auto active = get_setting("app", "active_db_server_id");
  // A setting that is missing, unreadable or not a usable id ends as nullopt, with no query to
  // `db_servers`.
  auto active_id = active ? to_int_id(*active) : std::nullopt;
  if (!active_id) return std::nullopt;
  try {
    auto c = db::Conn::open(5);
    if (!c.exec("SELECT 1 FROM db_servers WHERE id=$1", {db::num(*active_id)}).empty()) return active_id;
    return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::debug("get_default_server_id: verify active id failed: {}", e.what());
    // Keeping the id when the check fails means a database error does not make
    // get_default_server_id move on to a different server.
    return active_id;
  }
}

std::optional<int> acting_server_id(const std::optional<std::string>& raw) {
  // An id of 0 counts as no id here and falls through to the active server, whereas
  // _request_server_id returns 0 as given. Neither checks that an id from the request is
  // registered.
  if (raw)
    if (auto id = to_int_id(*raw); id && *id != 0) return id;
  return get_active_server_id();
}

std::optional<int> get_default_server_id() {
  // The fallback below runs only when there is no active server or its row is gone.
  if (auto active = get_active_server_id()) return active;
  try {
    auto c = db::Conn::open(5);
    const auto rows = c.exec("SELECT id, engine FROM db_servers ORDER BY id");
    if (rows.empty() || !rows[0][0]) return std::nullopt;
    // Rows come in id order, so the first match is the lowest PostgreSQL id. With id 2 on another
    // engine and id 5 on PostgreSQL the answer is 5; without id 5 it would be 2.
    for (const auto& r : rows) {
      const std::string engine = base::normalize_engine_name(r[1]);
      if (r[0] && (engine == "postgres" || engine == "postgresql" || engine == "pg")) return std::stoi(*r[0]);
    }
    return std::stoi(*rows[0][0]);
  } catch (const std::exception& e) {
    spdlog::debug("get_default_server_id: fallback failed: {}", e.what());
    return std::nullopt;
  }
}

std::optional<int> _request_server_id(const std::optional<std::string>& raw) {
  if (raw) {
    if (auto id = to_int_id(*raw)) return id;
  }
  return get_default_server_id();
}

bool database_exists_on_server(const std::string& server_id, const std::string& db_name) {
  // The wanted name is trimmed, but the comparison below is exact and case-sensitive, so "Shop"
  // does not match "shop".
  const std::string wanted = util::trim(db_name);
  if (wanted.empty()) return false;
  auto creds = get_server_credentials(server_id);
  // Missing or unreadable credentials answer false; only an error while listing answers true.
  if (!creds) return false;
  try {
    for (const auto& n : call_lister(creds->engine, *creds))
      if (n == wanted) return true;
    return false;
  } catch (const std::exception& e) {
    spdlog::warn("database_exists_on_server({}, {}): {}", server_id, db_name, e.what());
    return true;
  }
}

std::optional<std::vector<std::string>> _cache_get_server_db_list(int server_id) {
  const double now = now_seconds();
  std::lock_guard<std::mutex> g(g_server_db_list_cache_lock);
  auto it = g_server_db_list_cache.find(server_id);
  if (it == g_server_db_list_cache.end()) return std::nullopt;
  // An entry exactly 20 seconds old is still served; an older one is erased here, so the map does
  // not keep it after this lookup.
  if (now - it->second.stored_at > SERVER_DB_LIST_CACHE_TTL_SECONDS) {
    g_server_db_list_cache.erase(it);
    return std::nullopt;
  }
  return it->second.names;
}

void _cache_set_server_db_list(int server_id, const std::optional<std::vector<std::string>>& names) {
  std::lock_guard<std::mutex> g(g_server_db_list_cache_lock);
  // Overwrites any earlier entry and restarts its age. A nullopt is stored as an empty list, which
  // later reads return as a normal hit.
  g_server_db_list_cache[server_id] = DbListEntry{now_seconds(), names.value_or(std::vector<std::string>{})};
}

std::optional<std::vector<std::string>> list_databases_on_server_checked(const std::string& server_id,
                                                                         bool use_cache) {
  auto id = to_int_id(server_id);
  // An id that cannot name a server is answered with an empty list, not with nullopt, which is
  // kept for failed listings.
  if (!id) return std::vector<std::string>{};
  if (use_cache) {
    if (auto cached = _cache_get_server_db_list(*id)) return cached;
  }
  try {
    std::vector<db::Row> rows;
    {
      // The connection lives only in this inner block, so it goes out of scope before the lister
      // contacts the server; the rows outlive it.
      auto c = db::Conn::open(5);
      rows = c.exec(
          "SELECT engine, host, port, username, password, COALESCE(instance, ''), "
          "COALESCE(trust_server_certificate, false), COALESCE(allow_unencrypted_driver, false) "
          "FROM db_servers WHERE id=$1",
          {db::num(*id)});
    }
    // A server that is not registered holds nothing; that is an answer, not a failure.
    if (rows.empty()) return std::vector<std::string>{};
    const auto& r = rows[0];
    if (!r[4]) throw std::runtime_error("the stored password is empty");
    auto password = open_secret(db::Conn::bytea(*r[4]));
    if (!password) throw std::runtime_error("the stored password does not open with the master key");
    ServerCredentials creds;
    creds.id = *id;
    creds.engine = base::normalize_engine_name(r[0]);
    creds.host = r[1].value_or("");
    long long port = r[2] ? text::parse_int(*r[2]).value_or(0) : 0;
    creds.port = static_cast<int>(port);
    creds.username = r[3].value_or("");
    creds.password = *password;
    creds.instance = util::trim(r[5].value_or(""));
    creds.trust_server_certificate = db_true(r[6]);
    creds.allow_unencrypted_driver = db_true(r[7]);
    std::vector<std::string> names;
    // With the default suffix "shop" is kept and "shop_test" is dropped. Filtering happens before
    // caching, so cached and fresh answers agree.
    for (auto& n : call_lister(creds.engine, creds))
      if (!n.empty() && !_is_verify_artifact_database(n)) names.push_back(n);
    // Stored even when `use_cache` is false, so a forced read also refreshes the entry for later
    // callers. Failures skip this line, and the next call without a live entry asks the server
    // again.
    _cache_set_server_db_list(*id, names);
    return names;
  } catch (const std::exception& e) {
    spdlog::warn("list_databases_on_server({}): {}", *id, e.what());
    return std::nullopt;
  }
}

std::vector<std::string> list_databases_on_server(const std::string& server_id, bool use_cache) {
  return list_databases_on_server_checked(server_id, use_cache).value_or(std::vector<std::string>{});
}

std::map<std::string, std::optional<std::set<std::string>>> _batch_list_databases_on_servers(
    const std::vector<std::optional<std::string>>& server_ids) {
  std::map<std::string, std::optional<std::set<std::string>>> out;
  for (const auto& sid : server_ids) {
    if (!sid) continue;
    auto names = list_databases_on_server_checked(*sid);
    if (!names) {
      spdlog::debug("_batch_list_databases_on_servers({}): listing failed", *sid);
      // The key is present with nullopt, so a caller can tell a server that failed from an id that
      // was not asked for.
      out[*sid] = std::nullopt;
    } else {
      out[*sid] = std::set<std::string>(names->begin(), names->end());
    }
  }
  return out;
}

bool _is_verify_artifact_database(const std::optional<std::string>& name, const std::string& suffix) {
  std::string n = util::trim(name.value_or(""));
  if (n.empty()) return false;
  std::string s = util::trim(suffix);
  // A blank suffix would match every name, because every text ends with an empty one, so it is
  // replaced by the default.
  if (s.empty()) s = "_test";
  n = util::lower_ascii(n);
  s = util::lower_ascii(s);
  static const char* kProtected[] = {"brenmoor", "postgres", "template0", "template1",
                                     "master",   "model",    "msdb",      "tempdb"};
  // The protected names are checked before the suffix. With the suffix "db", "tempdb" and "msdb"
  // would otherwise count as leftovers.
  for (const char* p : kProtected)
    if (n == p) return false;
  auto ends_with = [&](const std::string& tail) {
    // The length test comes first because the subtraction is unsigned: "test" is shorter than
    // "_test" and would wrap around.
    return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends_with(s) || ends_with("_test_test");
}

void reset_server_db_list_cache_for_tests() {
  std::lock_guard<std::mutex> g(g_server_db_list_cache_lock);
  g_server_db_list_cache.clear();
}

}  // namespace brenmoor::metadata
