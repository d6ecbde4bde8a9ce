#include "app/restore/swap_journal.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include "app/jobs/registry.h"
#include "app/restore/restore_support.h"
#include "db_engines/login_journal.h"
#include "metadata/metadata_db.h"
#include "metadata/process_mark.h"
#include "metadata/schema.h"
#include "util/crypto.h"

namespace brenmoor::app::restore {

namespace db = metadata::db;

namespace {

//! This process's name in the rows it owns, for people; its row in panel_processes is what counts.
const std::string& instance() {
  static const std::string id =
      "pid " + std::to_string(::getpid()) + " instance " + util::hex_encode(util::random_bytes(8));
  return id;
}

std::mutex g_live_mutex;
// This process's rows whose runs are under way. A row is held from the moment it is written,
// whoever wrote it: until it is closed or let go, or, for what a run keeps on the server (a row a
// transition opens), until the job whose run wrote it has ended ("" when none: until let go).
std::map<long long, std::string> g_live;

void live(long long id, bool on, bool until_job_ends = false) {
  std::lock_guard lock(g_live_mutex);
  if (!on) {
    g_live.erase(id);
    return;
  }
  const std::string* job = until_job_ends ? jobs::_current_job_id() : nullptr;
  g_live[id] = job ? *job : std::string();
}

std::mutex g_hook_mutex;
std::function<void()> g_hook;

void hook() {
  std::function<void()> h;
  {
    std::lock_guard lock(g_hook_mutex);
    h = g_hook;
  }
  if (h) h();
}

//! Runs a journal write between two calls of the test hook.
template <typename Fn>
auto hooked(Fn&& fn) {
  hook();
  struct After {
    ~After() noexcept(false) {
      if (!std::uncaught_exceptions()) hook();
    }
  } after;
  return fn();
}

db::Conn journal_conn() {
  metadata::ensure_swap_journal_schema();
  return db::Conn::open(5);
}

//! Writes row `r`, held by this process's run before anyone can read it: its id is taken and held
//! first, so no settling, here or in another process, ever sees it as a gone run's.
long long insert(db::Conn& c, const std::string& key, const std::string& engine, const NewJournalRow& r,
                 bool kept = false) {
  const std::string saved = r.saved.is_null() ? std::string() : r.saved.dump();
  const std::string* job = jobs::_current_job_id();
  const long long process = metadata::this_process();
  const long long id =
      std::stoll(c.exec("SELECT pg_catalog.nextval(pg_catalog.pg_get_serial_sequence('swap_journal', 'id'))")
                     .at(0)
                     .at(0)
                     .value_or("0"));
  live(id, true, kept);
  try {
    c.exec(
        "INSERT INTO swap_journal (id, server_key, engine, kind, target, token, names_json, run_owner, step, "
        "saved, "
        "saved_sha256, process_id, job_id) VALUES ($12, $1, $2, $3, $4, $5, $6, $7, 'planned', $8, $9, $10, "
        "$11)",
        {db::txt(key), db::txt(engine), db::txt(r.kind), db::txt(r.target), db::txt(r.token),
         db::txt(r.names.dump()), db::txt(instance()),
         db::maybe_txt(r.saved.is_null() ? std::nullopt : std::optional(saved)),
         db::maybe_txt(r.saved.is_null() ? std::nullopt : std::optional(util::sha256_hex(saved))),
         db::num(process), db::maybe_txt(job ? std::optional(*job) : std::nullopt), db::num(id)});
  } catch (...) {
    live(id, false);
    throw;
  }
  return id;
}

void close_one(db::Conn& c, long long id, const std::string& step) {
  c.exec("UPDATE swap_journal SET step = $2, is_open = false, updated_at = CURRENT_TIMESTAMP WHERE id = $1",
         {db::num(id), db::txt(step)});
}

void step_row(long long id, const std::string& step);
std::vector<long long> transition(const std::string& key, const std::string& engine,
                                  const std::vector<std::pair<long long, std::string>>& closes,
                                  const std::vector<NewJournalRow>& opens);

constexpr const char* kColumns =
    "SELECT id, server_key, engine, kind, target, token, run_owner, step, names_json, saved, saved_sha256, "
    "coalesce(process_id, 0), coalesce(job_id, '') FROM swap_journal";

JournalRow row_of(const db::Row& r) {
  JournalRow out;
  out.id = std::stoll(r[0].value_or("0"));
  out.server_key = r[1].value_or("");
  out.engine = r[2].value_or("");
  out.kind = r[3].value_or("");
  out.target = r[4].value_or("");
  out.token = r[5].value_or("");
  out.owner = r[6].value_or("");
  out.step = r[7].value_or("");
  out.names = nlohmann::json::parse(r[8].value_or("{}"), nullptr, false);
  if (!out.names.is_object()) out.names = nlohmann::json::object();
  out.process = std::stoll(r[11].value_or("0"));
  out.job = r[12].value_or("");
  if (r[9]) {
    out.saved_intact = r[10] && util::sha256_hex(*r[9]) == *r[10];
    out.saved = nlohmann::json::parse(*r[9], nullptr, false);
    if (out.saved.is_discarded()) {
      out.saved = nullptr;
      out.saved_intact = false;
    }
  }
  return out;
}

}  // namespace

std::string JournalRow::name(const std::string& role) const {
  const auto it = names.find(role);
  return it != names.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string journal_server_key(const std::string& engine, const db_engines::Credentials& conn) {
  return target_lock_key(engine, conn, "");
}

long long journal_begin(const std::string& key, const std::string& engine, const NewJournalRow& row) {
  return hooked([&] {
    auto c = journal_conn();
    return insert(c, key, engine, row);
  });
}

void journal_step(long long id, const std::string& step) {
  hooked([&] { step_row(id, step); });
}

void journal_step_naming(long long id, const std::string& step, const nlohmann::json& names) {
  hooked([&] {
    auto c = journal_conn();
    db::in_transaction(c, [&] {
      const auto rows = c.exec("SELECT names_json FROM swap_journal WHERE id = $1 FOR UPDATE", {db::num(id)});
      if (rows.empty()) throw std::runtime_error("journal row " + std::to_string(id) + " is not there");
      auto all = nlohmann::json::parse(rows[0][0].value_or("{}"), nullptr, false);
      if (!all.is_object()) all = nlohmann::json::object();
      all.update(names);
      c.exec("UPDATE swap_journal SET names_json = $2 WHERE id = $1", {db::num(id), db::txt(all.dump())});
    });
    step_row(id, step);
  });
}

namespace {
void step_row(long long id, const std::string& step) {
  auto c = journal_conn();
  // Whoever moves a row on owns it from then on: a run, a put-back or a settling; held before the
  // row says so.
  const long long process = metadata::this_process();
  live(id, true);
  c.exec(
      "UPDATE swap_journal SET step = $2, run_owner = $3, process_id = $4, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = $1",
      {db::num(id), db::txt(step), db::txt(instance()), db::num(process)});
}
}  // namespace

std::vector<long long> journal_transition(const std::string& key, const std::string& engine,
                                          const std::vector<std::pair<long long, std::string>>& closes,
                                          const std::vector<NewJournalRow>& opens) {
  return hooked([&] { return transition(key, engine, closes, opens); });
}

namespace {
std::vector<long long> transition(const std::string& key, const std::string& engine,
                                  const std::vector<std::pair<long long, std::string>>& closes,
                                  const std::vector<NewJournalRow>& opens) {
  auto c = journal_conn();
  std::vector<long long> ids;
  db::in_transaction(c, [&] {
    for (const auto& [id, step] : closes) close_one(c, id, step);
    // What a run keeps on the server is its run's until that run has ended: no settling takes it
    // between the moment it is written and the run's next step.
    for (const auto& r : opens) ids.push_back(insert(c, key, engine, r, true));
  });
  for (const auto& [id, step] : closes) live(id, false);
  return ids;
}
}  // namespace

void journal_close(long long id, const std::string& step) { journal_transition("", "", {{id, step}}, {}); }

std::vector<JournalRow> journal_open_rows(const std::string& key) {
  auto c = journal_conn();
  std::vector<JournalRow> out;
  for (const auto& r : c.exec(std::string(kColumns) + " WHERE is_open AND server_key = $1 ORDER BY id", {db::txt(key)}))
    out.push_back(row_of(r));
  return out;
}

std::optional<JournalRow> journal_row(long long id) {
  auto c = journal_conn();
  const auto rows = c.exec(std::string(kColumns) + " WHERE is_open AND id = $1", {db::num(id)});
  if (rows.empty()) return std::nullopt;
  return row_of(rows[0]);
}

bool journal_run_gone(const JournalRow& row) {
  // Another process's run is gone only once the server has let go of that process's mark.
  if (row.process != metadata::this_process()) return metadata::process_gone(row.process);
  std::string job;
  {
    std::lock_guard lock(g_live_mutex);
    const auto it = g_live.find(row.id);
    if (it == g_live.end()) return true;
    job = it->second;
  }
  // Held by a job of this process: until that job has ended.
  if (job.empty() || jobs::_job_running(job)) return false;
  std::lock_guard lock(g_live_mutex);
  if (const auto it = g_live.find(row.id); it != g_live.end() && it->second == job) g_live.erase(it);
  return true;
}

void journal_let_go(long long id) { live(id, false); }

std::vector<std::pair<std::string, std::vector<long long>>> journal_keys_with_gone_runs() {
  auto c = journal_conn();
  const long long self = metadata::this_process();
  std::map<long long, bool> gone;  // each other process asked once
  std::map<std::string, std::vector<long long>> by_key;
  for (const auto& r :
       c.exec("SELECT id, server_key, coalesce(process_id, 0) FROM swap_journal WHERE is_open ORDER BY id",
              {})) {
    const long long process = db::as_int(r[2]);
    if (process == self) continue;
    const auto it = gone.find(process);
    if (it != gone.end() ? it->second : (gone[process] = metadata::process_gone(process)))
      by_key[r[1].value_or("")].push_back(db::as_int(r[0]));
  }
  return {by_key.begin(), by_key.end()};
}

bool journal_names(const std::string& key, const std::string& name) {
  for (const auto& r : journal_open_rows(key))
    for (const auto& [role, v] : r.names.items())
      if (v.is_string() && v.get<std::string>() == name) return true;
  return false;
}

//! A lock of the metadata database's own, in a space apart from the panel's other advisory locks.
constexpr int kSettleLockSpace = 0x626a7374;

// A transaction-level lock on a connection of its own: the pool never gets the connection back with
// the lock still held, and a killed process lets go of it with its connection.
struct JournalSettling::Held {
  db::Conn conn;
  db::Transaction tx;
  Held() : conn(journal_conn()), tx(conn) {}
};

JournalSettling::JournalSettling(const std::string& key) : held_(std::make_unique<Held>()) {
  held_->tx.exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", {db::num(kSettleLockSpace), db::txt(key)});
}

JournalSettling::~JournalSettling() = default;

namespace {

//! The load logins and kept roles of the engine layer, written in this journal.
class EngineLogins : public db_engines::LoginJournal {
 public:
  long long open(const std::string& engine, const db_engines::Credentials& admin, const std::string& kind,
                 const std::string& target, const nlohmann::json& names) const override {
    return journal_begin(journal_server_key(engine, admin), engine, {kind, target, "", names, {}});
  }
  void step(long long id, const std::string& step, const nlohmann::json& names) const override {
    journal_step_naming(id, step, names);
  }
  void close(long long id, const std::string& step) const override { journal_close(id, step); }
  void let_go(long long id) const noexcept override { journal_let_go(id); }
  long long pass_on(long long id, const std::string& step, const std::string& engine,
                    const db_engines::Credentials& admin, const std::string& kind, const std::string& target,
                    const nlohmann::json& names) const override {
    return journal_transition(journal_server_key(engine, admin), engine, {{id, step}}, {{kind, target, "", names, {}}})
        .at(0);
  }
};

const EngineLogins g_engine_logins;
// Installed with this file: every program that journals a restore journals its logins too.
[[maybe_unused]] const bool g_engine_logins_installed = (install_login_journal(), true);

}  // namespace

void install_login_journal() { db_engines::set_login_journal(&g_engine_logins); }

void _set_journal_hook(std::function<void()> h) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(h);
}

void _journal_let_go_naming(const std::string& name) {
  auto c = journal_conn();
  for (const auto& r : c.exec(std::string(kColumns) + " WHERE is_open", {})) {
    const auto row = row_of(r);
    for (const auto& [role, v] : row.names.items())
      if (v.is_string() && v.get<std::string>() == name) live(row.id, false);
  }
}

}  // namespace brenmoor::app::restore
