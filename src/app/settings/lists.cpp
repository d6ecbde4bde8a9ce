#include "app/settings/lists.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "app/settings/host_paths.h"
#include "app/settings/settings_page.h"
#include "base/config.h"
#include "base/server_credentials.h"
#include "db_engines/factory.h"
#include "db_engines/restore_readiness.h"
#include "metadata/master_key.h"
#include "metadata/repositories.h"
#include "storage/repo_form.h"
#include "storage/repository.h"
#include "util/background.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace db = metadata::db;
using core::Json;

namespace {

constexpr int kMaxProbeThreads = 8;

// Probe threads still running, so a test (or anything that must not end under them) can wait.
std::mutex g_live_mu;
std::condition_variable g_live_cv;
int g_live_probes = 0;

struct LiveProbe {
  LiveProbe() {
    std::lock_guard lock(g_live_mu);
    ++g_live_probes;
  }
  ~LiveProbe() {
    {
      std::lock_guard lock(g_live_mu);
      --g_live_probes;
    }
    g_live_cv.notify_all();
  }
};

// Shared by the request and its probe threads; the threads may outlive the request.
template <typename Row>
struct ProbeBoard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Row> rows;
  std::function<ProbeState(const Row&)> probe;
  std::vector<std::optional<ProbeState>> states;
  size_t next = 0;
  size_t done = 0;
  bool abandoned = false;  // the page stopped waiting: take no further rows
};

// Runs `probe` over the rows on at most 8 threads of the background owner; waits at most `deadline`
// in all. A probe still running then is left to end on its own (its connection time-out bounds it)
// and is joined at stop.
template <typename Row>
std::vector<ProbeState> run_probes(const std::vector<Row>& rows, std::function<ProbeState(const Row&)> probe,
                                   std::chrono::milliseconds deadline) {
  std::vector<ProbeState> out(rows.size(), ProbeState::unknown);
  if (rows.empty()) return out;
  auto board = std::make_shared<ProbeBoard<Row>>();
  board->rows = rows;
  board->probe = std::move(probe);
  board->states.resize(rows.size());
  const size_t workers = std::min<size_t>(kMaxProbeThreads, rows.size());
  for (size_t w = 0; w < workers; ++w) {
    try {
      auto live = std::make_shared<LiveProbe>();
      const bool started = util::background_work().start([board, live] {
        for (;;) {
          size_t i;
          {
            std::lock_guard lock(board->mu);
            if (board->abandoned || board->next >= board->rows.size()) return;
            i = board->next++;
          }
          const ProbeState s = board->probe(board->rows[i]);
          {
            std::lock_guard lock(board->mu);
            board->states[i] = s;
            ++board->done;
          }
          board->cv.notify_all();
        }
      });
      if (!started) {
        spdlog::warn("settings: no probe thread (the process is stopping)");
        break;
      }
    } catch (const std::system_error& e) {
      spdlog::warn("settings: cannot start a probe thread: {}", e.what());
      break;
    }
  }
  std::unique_lock lock(board->mu);
  board->cv.wait_for(lock, deadline, [&] { return board->done >= board->rows.size(); });
  board->abandoned = true;
  for (size_t i = 0; i < rows.size(); ++i)
    if (board->states[i]) out[i] = *board->states[i];
  return out;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const char* state_name(ProbeState s) {
  switch (s) {
    case ProbeState::online: return "online";
    case ProbeState::offline: return "offline";
    case ProbeState::restricted: return "restricted";
    case ProbeState::unknown: break;
  }
  return "unknown";
}

const char* server_status_label(ProbeState s) {
  switch (s) {
    case ProbeState::online: return STATUS_ONLINE;
    case ProbeState::offline: return STATUS_OFFLINE;
    case ProbeState::restricted: return STATUS_RESTRICTED;
    case ProbeState::unknown: break;
  }
  return "";
}

bool wait_for_probes(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_live_mu);
  return g_live_cv.wait_for(lock, timeout, [] { return g_live_probes == 0; });
}

ProbeState probe_server(const ServerRow& row) {
  const std::string& engine = row.engine;
  try {
    if (!row.password_token) throw std::runtime_error("no stored password");
    auto password = metadata::open_secret(*row.password_token);
    if (!password) throw std::runtime_error("the stored password does not open with the master key");
    db_engines::Credentials c;
    c.id = row.id;
    c.host = row.host.value_or("");
    c.port = row.port.value_or(0);
    c.username = row.username.value_or("");
    c.password = *password;
    c.engine = engine;
    c.instance = row.instance;
    c.trust_server_certificate = row.trust_server_certificate;
    c.allow_unencrypted_driver = row.allow_unencrypted_driver;
    auto adapter = db_engines::get_adapter(engine, c);
    const auto r = adapter->test_connection(engine != "mssql");
    if (!r.ok)
      spdlog::warn("server status Offline id={} engine={} host={}: {}", row.id, engine, c.host, r.message);
    if (!r.ok) return ProbeState::offline;
    return db_engines::restore_blocker_from_rights(engine, c).empty() ? ProbeState::online : ProbeState::restricted;
  } catch (const std::exception& e) {
    spdlog::warn("server status probe failed id={} engine={}: {}", row.id, engine, e.what());
    return ProbeState::offline;
  }
}

std::vector<ProbeState> probe_servers(const std::vector<ServerRow>& rows, std::chrono::milliseconds deadline) {
  return run_probes<ServerRow>(rows, probe_server, deadline);
}

storage::Repository handle_of(const RepoRow& row) {
  return storage::Repository::from_record(
      {row.id, row.path, row.storage_type, row.username, std::nullopt, row.config_json});
}

// Shares are left out of page-view probes (see probe_repositories).
bool probed_live(const RepoRow& row) { return storage::probed_beside_other_work(handle_of(row)); }

ProbeState probe_repository(const RepoRow& row) {
  if (!probed_live(row)) return ProbeState::unknown;
  try {
    const auto repo = storage::Repository::open(row.id);
    if (!repo) return ProbeState::offline;
    auto [ok, message] = repo->test_access();
    // A bucket's own answer may quote what it was sent: never the secret in the log.
    if (!ok) spdlog::warn("repository status id={}: {}", row.id, scrub_s3_message(message, repo->password().value_or("")));
    return ok ? ProbeState::online : ProbeState::offline;
  } catch (const std::exception& e) {
    spdlog::warn("repository status probe failed id={}: {}", row.id, e.what());
    return ProbeState::offline;
  }
}

std::vector<ProbeState> probe_repositories(const std::vector<RepoRow>& rows, std::chrono::milliseconds deadline) {
  return run_probes<RepoRow>(rows, probe_repository, deadline);
}

std::vector<ServerRow> read_server_rows(db::Conn& conn) {
  std::vector<ServerRow> rows;
  for (const auto& r : conn.exec("SELECT id, name, host, port, username, password, engine, "
                                 "COALESCE(instance, ''), COALESCE(trust_server_certificate, false), "
                                 "COALESCE(allow_unencrypted_driver, false) FROM db_servers")) {
    ServerRow s;
    s.id = std::stoi(r[0].value_or("0"));
    s.name = r[1];
    s.host = r[2];
    if (r[3]) s.port = std::stoi(*r[3]);
    s.username = r[4];
    if (r[5]) s.password_token = db::Conn::bytea(*r[5]);
    s.engine = base::normalize_engine_name(r[6]);
    s.instance = r[7].value_or("");
    s.trust_server_certificate = r[8].value_or("") == "t";
    s.allow_unencrypted_driver = r[9].value_or("") == "t";
    rows.push_back(std::move(s));
  }
  return rows;
}

Json build_server_list(db::Conn& conn, std::chrono::milliseconds deadline) {
  const auto rows = read_server_rows(conn);
  const auto states = probe_servers(rows, deadline);
  Json list = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const char* state = state_name(states[i]);
    list.push_back(Json{{"id", r.id},
                        {"name", opt(r.name)},
                        {"host", opt(r.host)},
                        {"port", r.port ? Json(*r.port) : Json(nullptr)},
                        {"username", opt(r.username)},
                        {"has_username", r.username && !r.username->empty()},
                        {"status", server_status_label(states[i])},
                        {"status_state", state},
                        {"status_online", states[i] == ProbeState::online},
                        {"status_restricted", states[i] == ProbeState::restricted},
                        {"status_offline", states[i] == ProbeState::offline},
                        {"status_unknown", states[i] == ProbeState::unknown},
                        {"engine", r.engine},
                        {"instance", r.instance},
                        {"has_instance", !r.instance.empty()},
                        {"trust_server_certificate", r.trust_server_certificate},
                        {"allow_unencrypted_driver", r.allow_unencrypted_driver}});
  }
  return list;
}

std::vector<RepoRow> read_repo_rows(db::Conn& conn) {
  std::vector<RepoRow> rows;
  for (const auto& r :
       conn.exec("SELECT id, name, path, username, storage_type, config_json FROM repositories")) {
    RepoRow row;
    row.id = std::stoi(r[0].value_or("0"));
    row.name = r[1];
    row.path = r[2].value_or("");
    row.username = r[3];
    row.storage_type = storage::stored_kind_text(r[4].value_or(""));
    row.config_json = r[5];
    rows.push_back(std::move(row));
  }
  return rows;
}

Json build_repo_list(db::Conn& conn, std::chrono::milliseconds deadline) {
  const auto rows = read_repo_rows(conn);
  std::optional<std::string> host;
  if (!rows.empty() && in_docker_runtime()) {
    std::string h = _docker_backup_host_path();
    if (!h.empty()) host = h;
  }
  const auto states = probe_repositories(rows, deadline);
  Json list = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // A repository set by its form fields shows them in its edit form; the page reads "is_s3".
    const auto settings = storage::form_settings(handle_of(r));
    list.push_back(Json{{"id", r.id},
                        {"name", opt(r.name)},
                        {"path", to_display_path(r.path, host)},
                        {"username", opt(r.username)},
                        {"has_username", r.username && !r.username->empty()},
                        {"storage_type", r.storage_type},
                        {"is_s3", settings.has_value()},
                        {"status_state", state_name(states[i])},
                        {"status_live", probed_live(r)},
                        {"status_online", states[i] == ProbeState::online},
                        {"status_offline", states[i] == ProbeState::offline},
                        {"status_unknown", states[i] == ProbeState::unknown}});
    if (settings) list.back()["s3"] = *settings;
  }
  return list;
}

Json build_user_list(db::Conn& conn) {
  // Older schemas lack some of the optional columns: fewer columns each time.
  static const char* const kQueries[] = {
      "SELECT id, username, role, COALESCE(blocked, false), permissions, COALESCE(email, '') FROM users",
      "SELECT id, username, role, COALESCE(blocked, false), permissions FROM users",
      "SELECT id, username, role, COALESCE(blocked, false) FROM users",
      "SELECT id, username, role FROM users",
  };
  std::vector<db::Row> rows;
  size_t used = 0;
  for (;; ++used) {
    try {
      rows = conn.exec(kQueries[used]);
      break;
    } catch (const db::Error& e) {
      if (used + 1 >= std::size(kQueries) || e.sqlstate().rfind("42", 0) != 0) throw;
    }
  }
  const bool has_blocked = used <= 2, has_permissions = used <= 1, has_email = used == 0;
  Json list = Json::array();
  std::set<std::string> names;
  for (const auto& r : rows) {
    const std::string name = r[1].value_or("");
    names.insert(name);
    Json permissions = Json::object();
    if (has_permissions && r.size() > 4 && r[4]) {
      if (r[4]->empty())
        permissions = "";
      else {
        permissions = Json::parse(*r[4], nullptr, false);
        if (permissions.is_discarded()) permissions = Json::object();
      }
    }
    const std::string role = r[2].value_or("");
    list.push_back(Json{{"id", std::stoi(r[0].value_or("0"))},
                        {"username", name},
                        {"role", role},
                        {"is_admin", util::lower_ascii(util::trim(role)) == "admin"},
                        {"blocked", has_blocked && r.size() > 3 && r[3].value_or("f") == "t"},
                        {"permissions", permissions},
                        {"from_config", false},
                        {"email", has_email && r.size() > 5 ? util::trim(r[5].value_or("")) : std::string()}});
  }
  const std::string configured = base::base_config().USERNAME;
  if (!configured.empty() && !names.count(configured))
    list.insert(list.begin(), Json{{"id", 0},
                                   {"username", configured},
                                   {"role", "admin"},
                                   {"is_admin", true},
                                   {"blocked", false},
                                   {"permissions", nullptr},
                                   {"from_config", true},
                                   {"email", ""}});
  return list;
}

}  // namespace brenmoor::app::settings
