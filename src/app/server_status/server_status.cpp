/*
 * Finds out which registered database servers answer and whether their logins can take a restore.
 * Rows read from db_servers are probed by a few worker threads that share one board, and the
 * caller waits on that board up to a deadline. A finished probe stores its answer per server id
 * next to the settings it used, even if the request has already given up. The restore pickers read
 * those answers first and probe just the servers without a fresh one. Three separate mutexes guard
 * the board, the record and the count of live workers.
 */
#include "app/server_status/server_status.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/server_credentials.h"
#include "db_engines/factory.h"
#include "db_engines/restore_readiness.h"
#include "metadata/master_key.h"
#include "util/background.h"

namespace brenmoor::app::server_status {

namespace db = metadata::db;

namespace {

// The limit holds for one run_probes call, not for the process: two pages probing at once can have
// 16 threads running.
constexpr int kMaxProbeThreads = 8;
// A picker trusts an answer this young; the settings list probes on every view and so refreshes it.
constexpr auto kRecordedFor = std::chrono::minutes(5);

// Atomic because a test may change it while other threads read it.
std::atomic<long long> g_probe_deadline_ms{3000};

// Probe threads still running, so a test (or anything that must not end under them) can wait.
std::mutex g_live_mu;
std::condition_variable g_live_cv;
int g_live_probes = 0;

// Counts a worker thread for as long as the object lives. It is created before the thread starts,
// so wait_for_probes cannot see zero between the start and the worker's first step. If the start
// is refused, the last reference goes away and the count drops again.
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
struct ProbeBoard {
  // Guards next, done, abandoned and states; count and probe are set before the first worker
  // starts and are then read without it.
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
  std::function<ProbeState(size_t)> probe;
  std::vector<std::optional<ProbeState>> states;
  size_t next = 0;
  size_t done = 0;
  bool abandoned = false;  // the page stopped waiting: take no further rows
};

// The answer last recorded per server id, with the connection settings it was made with: an
// edited login is probed anew.
struct Recorded {
  std::string settings;
  ProbeState state = ProbeState::unknown;
  std::chrono::steady_clock::time_point at;
};
std::mutex g_record_mu;
std::map<int, Recorded> g_recorded;

// Each part is written with its length in front, so different settings cannot run together into
// the same text: username "ab" with token "c" gives "2:ab1:c", while "a" with "bc" gives
// "1:a2:bc". A NULL host, username or token counts as empty, and a NULL port as 0.
std::string settings_of(const ServerRow& r) {
  std::string s;
  for (const auto& part : {r.host.value_or(""), std::to_string(r.port.value_or(0)), r.username.value_or(""),
                           r.password_token.value_or(""), r.engine, r.instance,
                           std::string(r.trust_server_certificate ? "t" : "f"),
                           std::string(r.allow_unencrypted_driver ? "t" : "f")}) {
    s += std::to_string(part.size());
    s += ':';
    s += part;
  }
  return s;
}

// Stores the settings of the row that was probed. If the server was edited while the probe ran,
// the next lookup compares the new settings, finds a difference and probes again.
void record(const ServerRow& row, ProbeState state) {
  std::lock_guard lock(g_record_mu);
  g_recorded[row.id] = {settings_of(row), state, std::chrono::steady_clock::now()};
}

// Gives nothing for an unknown id, for changed settings and for an answer older than five minutes;
// the steady clock keeps that age right when the system time is changed.
std::optional<ProbeState> recorded(const ServerRow& row) {
  std::lock_guard lock(g_record_mu);
  const auto it = g_recorded.find(row.id);
  if (it == g_recorded.end() || it->second.settings != settings_of(row) ||
      std::chrono::steady_clock::now() - it->second.at > kRecordedFor)
    return std::nullopt;
  return it->second.state;
}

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

std::chrono::milliseconds probe_deadline() { return std::chrono::milliseconds(g_probe_deadline_ms.load()); }
void set_probe_deadline_for_tests(std::chrono::milliseconds deadline) { g_probe_deadline_ms = deadline.count(); }

bool wait_for_probes(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_live_mu);
  return g_live_cv.wait_for(lock, timeout, [] { return g_live_probes == 0; });
}

// A probe still running at the deadline is left to end on its own (its connection time-out bounds
// it) and is joined at stop.
std::vector<ProbeState> run_probes(size_t count, std::function<ProbeState(size_t)> probe,
                                   std::chrono::milliseconds deadline) {
  std::vector<ProbeState> out(count, ProbeState::unknown);
  if (count == 0) return out;
  auto board = std::make_shared<ProbeBoard>();
  board->count = count;
  board->probe = std::move(probe);
  board->states.resize(count);
  // Three rows start 3 workers, twenty start 8, which then take the remaining rows in turn.
  const size_t workers = std::min<size_t>(kMaxProbeThreads, count);
  for (size_t w = 0; w < workers; ++w) {
    try {
      auto live = std::make_shared<LiveProbe>();
      // The worker holds the board and its live count by shared_ptr, as it may still be running
      // after run_probes has returned.
      const bool started = util::background_work().start([board, live] {
        for (;;) {
          size_t i;
          {
            std::lock_guard lock(board->mu);
            // Claiming the index under the lock gives each row to one worker. With 20 rows, 8
            // workers and 5 probes done at the deadline, 13 rows were claimed and the other 7 are
            // never probed.
            if (board->abandoned || board->next >= board->count) return;
            i = board->next++;
          }
          // Runs without the lock, otherwise the probes would go one after another.
          const ProbeState s = board->probe(i);
          {
            std::lock_guard lock(board->mu);
            board->states[i] = s;
            ++board->done;
          }
          board->cv.notify_all();
        }
      });
      if (!started) {
        spdlog::warn("status: no probe thread (the process is stopping)");
        // Workers already started are kept and work through all the rows between them.
        break;
      }
    } catch (const std::system_error& e) {
      spdlog::warn("status: cannot start a probe thread: {}", e.what());
      break;
    }
  }
  std::unique_lock lock(board->mu);
  board->cv.wait_for(lock, deadline, [&] { return board->done >= board->count; });
  // Set while the lock from the wait is still held, so no further row is claimed once the results
  // are being copied. A probe ending later writes to the board, not to the returned vector.
  board->abandoned = true;
  for (size_t i = 0; i < count; ++i)
    if (board->states[i]) out[i] = *board->states[i];
  return out;
}

std::vector<ServerRow> read_server_rows(db::Conn& conn) {
  std::vector<ServerRow> rows;
  for (const auto& r : conn.exec("SELECT id, name, host, port, username, password, engine, "
                                 "COALESCE(instance, ''), COALESCE(trust_server_certificate, false), "
                                 "COALESCE(allow_unencrypted_driver, false) FROM db_servers")) {
    ServerRow s;
    s.id = std::stoi(r[0].value_or("0"));
    // Name, host, port, username and password keep NULL apart from an empty value; the other
    // columns are given a default.
    s.name = r[1];
    s.host = r[2];
    if (r[3]) s.port = std::stoi(*r[3]);
    s.username = r[4];
    if (r[5]) s.password_token = db::Conn::bytea(*r[5]);
    s.engine = base::normalize_engine_name(r[6]);
    s.instance = r[7].value_or("");
    // PostgreSQL sends a boolean as the text "t" or "f".
    s.trust_server_certificate = r[8].value_or("") == "t";
    s.allow_unencrypted_driver = r[9].value_or("") == "t";
    rows.push_back(std::move(s));
  }
  return rows;
}

namespace {

// Returns online, offline or restricted, never unknown, so an unknown from a missed deadline is
// not recorded. An exception from any step, the rights check included, counts as offline.
ProbeState probe_unrecorded(const ServerRow& row) {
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
    // An empty blocker text means that nothing stands in the way of a restore.
    return db_engines::restore_blocker_from_rights(engine, c).empty() ? ProbeState::online : ProbeState::restricted;
  } catch (const std::exception& e) {
    spdlog::warn("server status probe failed id={} engine={}: {}", row.id, engine, e.what());
    return ProbeState::offline;
  }
}

}  // namespace

ProbeState probe_server(const ServerRow& row) {
  const ProbeState s = probe_unrecorded(row);
  record(row, s);
  return s;
}

std::vector<ProbeState> probe_servers(const std::vector<ServerRow>& rows, std::chrono::milliseconds deadline) {
  // The workers can outlive the caller's vector, so they share a copy of the rows.
  auto shared = std::make_shared<const std::vector<ServerRow>>(rows);
  return run_probes(rows.size(), [shared](size_t i) { return probe_server((*shared)[i]); }, deadline);
}

std::map<int, ProbeState> restore_target_states(db::Conn& conn) {
  std::map<int, ProbeState> out;
  std::vector<ServerRow> unrecorded;
  for (auto& row : read_server_rows(conn)) {
    if (auto s = recorded(row))
      out[row.id] = *s;
    else
      unrecorded.push_back(std::move(row));
  }
  // One call for all the servers left, so the deadline covers them together. The states come back
  // in the order of the rows, which the loop below relies on.
  const auto states = probe_servers(unrecorded, probe_deadline());
  for (size_t i = 0; i < unrecorded.size(); ++i) out[unrecorded[i].id] = states[i];
  return out;
}

void forget_recorded_states_for_tests() {
  std::lock_guard lock(g_record_mu);
  g_recorded.clear();
}

}  // namespace brenmoor::app::server_status
