// The durable job history in operation_jobs: running snapshots, final rows, the trim, the readers
// and the start-up recovery of rows an ended process left running.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "app/jobs/internal.h"
#include "app/jobs/registry.h"
#include "base/translations.h"
#include "metadata/metadata_db.h"
#include "metadata/process_mark.h"
#include "util/text.h"

namespace brenmoor::app::jobs {

using namespace detail;
namespace db = metadata::db;

namespace {

// The order is a contract: the parameter list in _persist_operation_job and kRowColumns both
// follow it by position. A column added here needs its place in both, in the INSERT placeholders
// and in the ON CONFLICT list.
constexpr const char* kColumns =
    "id, label, kind, plan_id, status, phase, message, server_name, progress, done, total, ok_count, "
    "error_count, current_item, started_at, finished_at, elapsed_sec, log_json, details_json, scope_json, changes_json";
// What is read of a row: what a run writes, and what a restart said of it (never written by a run).
const std::string kReadColumns = std::string(kColumns) + ", said_json";

enum class Col { text, integer, real };
// Read by index against kReadColumns, so said_json stays last, after the columns a run writes. A
// swapped pair would put values under the wrong name or try to parse text as a number.
constexpr std::pair<const char*, Col> kRowColumns[] = {{"id", Col::text},
                                                       {"label", Col::text},
                                                       {"kind", Col::text},
                                                       {"plan_id", Col::integer},
                                                       {"status", Col::text},
                                                       {"phase", Col::text},
                                                       {"message", Col::text},
                                                       {"server_name", Col::text},
                                                       {"progress", Col::integer},
                                                       {"done", Col::integer},
                                                       {"total", Col::integer},
                                                       {"ok_count", Col::integer},
                                                       {"error_count", Col::integer},
                                                       {"current_item", Col::text},
                                                       {"started_at", Col::real},
                                                       {"finished_at", Col::real},
                                                       {"elapsed_sec", Col::integer},
                                                       {"log_json", Col::text},
                                                       {"details_json", Col::text},
                                                       {"scope_json", Col::text},
                                                       {"changes_json", Col::text},
                                                       {"said_json", Col::text}};


// Guards the map below, which holds the time of the last running snapshot by trimmed job id. It is
// released before _active_jobs_lock is taken in _maybe_persist_running_job, so the two are not
// nested there.
std::mutex g_job_persist_ts_lock;
std::map<std::string, double> g_job_last_persist;

std::mutex g_heartbeat_hook_lock;
std::function<void(const std::string&)> g_heartbeat_hook;

bool is_active(const std::string& id) {
  std::lock_guard lk(_active_jobs_lock);
  return find_active_locked(id) != nullptr;
}

}  // namespace

bool _job_running(const std::string& job_id) { return is_active(job_id); }

namespace {

std::mutex g_sink_lock;
std::function<void(const PartialTestRestoreReport&)> g_report_sink;

// SQL NULL becomes a null Record, distinct from an empty string or 0. std::stoll and std::stod
// throw on text that is no number; the readers call this inside their try blocks, so such a row
// ends as a logged warning.
Record value_of(const std::optional<std::string>& v, Col c) {
  if (!v) return Record();
  switch (c) {
    case Col::integer:
      return Record(std::stoll(*v));
    case Col::real:
      return Record(std::stod(*v));
    default:
      return Record(*v);
  }
}

// Stops at the shorter of the row and the table, so a short row leaves its last keys out instead
// of reading past the end.
Record row_record(const db::Row& r) {
  Record out = Record::object();
  for (std::size_t i = 0; i < std::size(kRowColumns) && i < r.size(); ++i)
    out[kRowColumns[i].first] = value_of(r[i], kRowColumns[i].second);
  return out;
}

// 17 significant digits are enough for a double to read back as the same value, so start and
// finish times survive the trip through text.
std::string real_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Missing or empty counters are stored as 0, not NULL.
db::Param int_param(const Record& rec, std::string_view key) {
  const Record* v = field(rec, key);
  return db::num(is_empty_value(v) ? 0 : to_int(v, 0));
}

db::Param text_param(const Record& rec, std::string_view key) {
  const Record* v = field(rec, key);
  // A job's texts quote names from requests; bytes that are no UTF-8 must not cost the row.
  return db::txt(is_empty_value(v) ? std::string() : util::valid_utf8(as_text(*v)));
}

// The servers and database a job is about, as stored with its row.
Record scope_of(const Record& meta) {
  // The recovery takes the first entry of this array as the server of an interrupted job, so the
  // order given by _job_server_ids matters.
  Record servers = Record::array();
  for (int sid : _job_server_ids(meta)) servers.push_back(sid);
  const Record* db = field(meta, "database");
  const Record* user = field(meta, "user");
  Record out{{"server_ids", servers},
             {"database", db && db->is_string() ? *db : Record()},
             {"user", user && user->is_string() ? *user : Record()}};
  // What the run is working on, so a record a kill cut still says it.
  if (truthy(field(meta, "worked"))) {
    // Entries job_work_of cannot read are dropped. Both keys are written only when the job has
    // "worked" set, so a scope without them reads back as no work and worked false.
    Record work = Record::array();
    for (const auto& w : as_list(field(meta, "work")))
      if (auto one = job_work_of(w)) work.push_back(job_work_record(*one));
    out["work"] = std::move(work);
    out["worked"] = true;
  }
  return out;
}

}  // namespace

namespace detail {
// Trims the id as _maybe_persist_running_job does, otherwise the erase would miss its key. Without
// an entry, the next snapshot of that id is measured from time 0.
void forget_heartbeat(const std::string& job_id) {
  std::lock_guard lk(g_job_persist_ts_lock);
  g_job_last_persist.erase(trim(job_id));
}

void reset_persist_state_for_tests() {
  std::lock_guard lk(g_job_persist_ts_lock);
  g_job_last_persist.clear();
}
}  // namespace detail

void set_heartbeat_hook_for_tests(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(g_heartbeat_hook_lock);
  g_heartbeat_hook = std::move(hook);
}

void set_test_restore_report_sink(std::function<void(const PartialTestRestoreReport&)> sink) {
  std::lock_guard lk(g_sink_lock);
  g_report_sink = std::move(sink);
}

// Inserts or updates the job's row from a record. With running set, finished_at stays NULL and the
// row counts as open; otherwise a finish time is filled in and old history is trimmed. A blank id
// is ignored, and a database error is logged and not passed on, so callers cannot tell from the
// return that the row was written.
void _persist_operation_job(const Record& archived, bool running) {
  try {
    const std::string id = trim(text_field(archived, "id"));
    if (id.empty()) return;
    const double now = _now();
    const Record log = [&] {
      Record l = as_list(field(archived, "log"));
      // Drops lines from the front, so the newest ones are kept. The size test comes first because
      // the unsigned subtraction would wrap for a shorter log.
      if (l.size() > _OPERATION_JOBS_LOG_MAX)
        l.erase(l.begin(), l.begin() + (l.size() - _OPERATION_JOBS_LOG_MAX));
      return l;
    }();
    const Record details = as_list(field(archived, "details"));
    const Record* sv = field(archived, "started");
    // A record without a start counts as started now, which gives an elapsed time of 0 for a
    // running job.
    const double started = is_empty_value(sv) ? now : to_double(*sv);
    std::optional<double> finished;
    double elapsed = 0;
    std::string status = trim(text_field(archived, "status"));
    if (running) {
      elapsed = now - started;
      if (status.empty()) status = "running";
    } else {
      const Record* fv = field(archived, "finished");
      finished = is_empty_value(fv) ? now : to_double(*fv);
      elapsed = *finished - started;
      if (status.empty()) status = "finished";
    }
    // A clock set back would give a negative span, stored as 0. The cast drops the fraction: 59.9
    // becomes 59.
    const long long elapsed_sec = static_cast<long long>(std::max(0.0, elapsed));
    const Record* pid = field(archived, "plan_id");
    // A label of blanks alone is replaced by the id, while a label with text is stored with its
    // outer spaces.
    const std::string label =
        trim(text_field(archived, "label")).empty() ? id : text_field(archived, "label");

    // Positions match $1 to $22: the columns of kColumns, then process_id. A numeric plan_id is
    // stored even if is_empty_value counts it as empty; any other empty one becomes NULL. The
    // message is cut before its UTF-8 is checked, and 2000 is also the limit the later SQL appends
    // keep.
    std::vector<db::Param> params{
        db::txt(id),
        db::txt(util::valid_utf8(label)),
        text_param(archived, "kind"),
        is_empty_value(pid) && !(pid && pid->is_number()) ? db::Param{} : db::num(to_int(pid, 0)),
        db::txt(status),
        text_param(archived, "phase"),
        db::txt(util::valid_utf8(utf8_cut(text_field(archived, "message"), 2000))),
        text_param(archived, "server_name"),
        int_param(archived, "progress"),
        int_param(archived, "done"),
        int_param(archived, "total"),
        int_param(archived, "ok"),
        int_param(archived, "errors"),
        text_param(archived, "current_item"),
        db::txt(real_text(started)),
        finished ? db::txt(real_text(*finished)) : db::Param{},
        db::num(elapsed_sec),
        db::txt(dump_json(log)),
        db::txt(dump_json(details)),
        db::txt(dump_json(scope_of(archived))),
        db::txt(dump_json(as_list(field(archived, "changes")))),
        db::num(metadata::this_process()),
    };
    auto conn = db::Conn::open();
    // The row and the trim share one transaction, so a failing trim also takes back the final row
    // written just before it.
    db::in_transaction(conn, [&] {
      // The closing WHERE settles races between writers: a running snapshot arriving after the
      // final row has NULL in finished_at and changes nothing, while a final write replaces either
      // kind. said_json is absent from the update list, so what was added to the row after the run
      // stays.
      conn.exec(std::string("INSERT INTO operation_jobs (") + kColumns +
                    ", process_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
                    "$15::double precision, $16::double precision, $17, $18, $19, $20, $21, $22) "
                    "ON CONFLICT (id) DO UPDATE SET label = EXCLUDED.label, kind = EXCLUDED.kind, "
                    "plan_id = EXCLUDED.plan_id, status = EXCLUDED.status, phase = EXCLUDED.phase, "
                    "message = EXCLUDED.message, server_name = EXCLUDED.server_name, "
                    "progress = EXCLUDED.progress, done = EXCLUDED.done, total = EXCLUDED.total, "
                    "ok_count = EXCLUDED.ok_count, error_count = EXCLUDED.error_count, "
                    "current_item = EXCLUDED.current_item, started_at = EXCLUDED.started_at, "
                    "finished_at = EXCLUDED.finished_at, elapsed_sec = EXCLUDED.elapsed_sec, "
                    "log_json = EXCLUDED.log_json, details_json = EXCLUDED.details_json, "
                    "scope_json = EXCLUDED.scope_json, changes_json = EXCLUDED.changes_json, "
                    "process_id = EXCLUDED.process_id "
                    "WHERE operation_jobs.finished_at IS NULL OR EXCLUDED.finished_at IS NOT NULL",
                params);
      if (!running) {
        // Both the delete and its subquery look at finished rows alone, so running jobs neither
        // get trimmed nor use up places in the kept history.
        conn.exec(
            "DELETE FROM operation_jobs WHERE finished_at IS NOT NULL AND id NOT IN ("
            "SELECT id FROM operation_jobs WHERE finished_at IS NOT NULL "
            "ORDER BY finished_at DESC NULLS LAST LIMIT $1)",
            {db::num(static_cast<long long>(_OPERATION_JOBS_KEEP))});
      }
    });
  } catch (const std::exception& e) {
    spdlog::warn("persist operation_job: {}", e.what());
  }
}

// Writes a snapshot of an active job, at most once per _JOB_PERSIST_INTERVAL unless forced. It
// works in stages: claim the time slot, copy the record, write it, then check that the job is
// still active.
void _maybe_persist_running_job(const std::string& job_id, bool force) {
  const std::string id = trim(job_id);
  if (id.empty()) return;
  const double now = _now();
  {
    std::lock_guard lk(g_job_persist_ts_lock);
    auto it = g_job_last_persist.find(id);
    const double last = it == g_job_last_persist.end() ? 0.0 : it->second;
    // The time is noted before the write, so a second thread calling meanwhile is turned away. It
    // also means a failed write is not retried until the interval has passed or a call forces it.
    if (!force && now - last < _JOB_PERSIST_INTERVAL) return;
    g_job_last_persist[id] = now;
  }
  Record snap;
  {
    // Copies the record under the lock and works on the copy, so the database write does not hold
    // up other users of the active jobs.
    std::lock_guard lk(_active_jobs_lock);
    Record* rec = find_active_locked(id);
    if (rec && !rec->empty()) snap = *rec;
  }
  // Still null means the job is no longer active or its record is empty. Its time entry, just set
  // above, is removed again so the map does not collect ended jobs.
  if (snap.is_null()) {
    forget_heartbeat(id);
    return;
  }
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(g_heartbeat_hook_lock);
    // The hook is copied out and called unlocked, so it may call set_heartbeat_hook_for_tests
    // itself. It runs between the copy and the write, the window in which a job can be released.
    hook = g_heartbeat_hook;
  }
  if (hook) hook(id);
  try {
    // The row must carry the trimmed id, since the delete further down looks for exactly that
    // value.
    snap["id"] = id;
    if (text_field(snap, "status").empty()) snap["status"] = "running";
    if (auto it = snap.find("finished"); it != snap.end()) snap.erase(it);
    _persist_operation_job(snap, true);
    // The job may have been released while this snapshot was written: its release then deleted
    // (LOG run) or finalised the row first, and this late write must not leave it "running".
    if (!is_active(id)) {
      forget_heartbeat(id);
      auto conn = db::Conn::open();
      // The finished_at condition spares a row the release has already finalised; only an open
      // leftover is removed. Checking before the write instead would leave a gap in which the job
      // could still end.
      conn.exec("DELETE FROM operation_jobs WHERE id = $1 AND finished_at IS NULL", {db::txt(id)});
    }
  } catch (const std::exception& e) {
    spdlog::warn("persist running job {}: {}", id, e.what());
  }
}

// Returns finished jobs only, newest first. A limit of 0 means 100, 500 is cut to 300 and -5 is
// raised to 1; a negative offset becomes 0.
std::vector<Record> _list_operation_jobs_from_db(long long limit, long long offset) {
  const long long lim = std::max(1LL, std::min(300LL, limit == 0 ? 100 : limit));
  const long long off = std::max(0LL, offset);
  std::vector<Record> out;
  try {
    auto conn = db::Conn::open();
    auto rows = conn.exec("SELECT " + kReadColumns +
                              " FROM operation_jobs WHERE finished_at IS NOT NULL "
                              "ORDER BY finished_at DESC NULLS LAST, created_at DESC LIMIT $1 OFFSET $2",
                          {db::num(lim), db::num(off)});
    for (const auto& r : rows) out.push_back(row_record(r));
  } catch (const std::exception& e) {
    spdlog::warn("list operation_jobs: {}", e.what());
    // Discards rows converted before the failure, so the caller gets the whole page or an empty
    // list.
    out.clear();
  }
  return out;
}

// A blank id, an unknown id and a failed query all return nullopt; only the log tells the last one
// apart. Running rows are found as well as finished ones.
std::optional<Record> _get_operation_job_from_db(const std::string& job_id) {
  const std::string id = trim(job_id);
  if (id.empty()) return std::nullopt;
  try {
    auto conn = db::Conn::open();
    auto rows =
        conn.exec("SELECT " + kReadColumns + " FROM operation_jobs WHERE id = $1 LIMIT 1", {db::txt(id)});
    if (rows.empty()) return std::nullopt;
    return row_record(rows.front());
  } catch (const std::exception& e) {
    spdlog::warn("get operation_job: {}", e.what());
    return std::nullopt;
  }
}

// Fetches many jobs in one query, with the ids passed as a single JSON parameter. Blank ids are
// skipped, repeated ones give one entry, and ids without a row are absent from the map.
std::map<std::string, Record> _get_operation_jobs_from_db(const std::vector<std::string>& job_ids) {
  std::map<std::string, Record> out;
  std::vector<std::string> ids;
  for (const auto& j : job_ids)
    if (auto id = trim(j); !id.empty()) ids.push_back(id);
  if (ids.empty()) return out;
  try {
    auto conn = db::Conn::open();
    auto rows =
        conn.exec("SELECT " + kReadColumns +
                      " FROM operation_jobs WHERE id = ANY(ARRAY(SELECT json_array_elements_text($1::json)))",
                  {db::txt(nlohmann::json(ids).dump())});
    for (const auto& r : rows) out.emplace(r[0].value_or(""), row_record(r));
  } catch (const std::exception& e) {
    spdlog::warn("get operation_jobs: {}", e.what());
    out.clear();
  }
  return out;
}

// Removes the row whether it is running or finished. A failure is logged at debug level only and
// the row stays.
void _delete_operation_job(const std::string& job_id) {
  const std::string id = trim(job_id);
  if (id.empty()) return;
  try {
    auto conn = db::Conn::open();
    conn.exec("DELETE FROM operation_jobs WHERE id = $1", {db::txt(id)});
  } catch (const std::exception& e) {
    spdlog::debug("delete operation_job {}: {}", id, e.what());
  }
}

namespace {
// Guards the list below, which _finalize_stale_running_operation_jobs fills and
// _take_interrupted_jobs empties.
std::mutex g_interrupted_lock;
std::vector<InterruptedJob> g_interrupted;
}  // namespace

// Hands over the list and leaves it empty under one lock, so an interrupted job is given to one
// caller only.
std::vector<InterruptedJob> _take_interrupted_jobs() {
  std::lock_guard lk(g_interrupted_lock);
  return std::exchange(g_interrupted, {});
}

// Closes rows whose process has ended: it finds the ended processes, reads the affected rows,
// marks them as errors, then publishes the interrupted jobs and sends reports. Returns the number
// of rows marked, or 0 when the database work failed.
int _finalize_stale_running_operation_jobs() {
  const double now = _now();
  std::vector<Record> summaries;
  std::vector<InterruptedJob> interrupted;
  int n = 0;
  try {
    // Jobs this process already runs are never stale, whatever the heartbeat wrote.
    Record active = Record::array();
    {
      std::lock_guard lk(_active_jobs_lock);
      for (const auto& [id, rec] : _active_jobs) active.push_back(id);
    }
    auto conn = db::Conn::open();
    // A row of another panel process is stale only once that process's mark is free: a second panel
    // on the same metadata database never closes the first one's running jobs.
    Record gone = Record::array();
    // Rows with a NULL process_id are left out here because the condition below already treats
    // them as stale, unless this process runs the job.
    for (const auto& r : conn.exec("SELECT DISTINCT process_id FROM operation_jobs WHERE status = 'running' AND "
                                   "finished_at IS NULL AND process_id IS NOT NULL",
                                   {}))
      if (const long long p = db::as_int(r[0]); metadata::process_gone(p)) gone.push_back(std::to_string(p));
    db::in_transaction(conn, [&] {
      // One condition serves the two reads and the update, so they select by the same rule. It
      // expects the active ids as $1 in each statement. The ids in gone are plain decimal text, so
      // they bring no quote into the SQL literal.
      const std::string stale =
          "status = 'running' AND finished_at IS NULL "
          "AND id NOT IN (SELECT jsonb_array_elements_text($1::jsonb)) AND (process_id IS NULL OR "
          "process_id::text IN (SELECT jsonb_array_elements_text('" + dump_json(gone) + "'::jsonb)))";
      // The rows are read before the UPDATE because afterwards none of them matches status
      // 'running'. FOR UPDATE holds them until the transaction ends, so another session cannot
      // finish one in between. The first five columns must keep this order, as the report function
      // reads them by index.
      auto rows = conn.exec(
          "SELECT id, label, plan_id, details_json, started_at, done, total, ok_count, error_count "
          "FROM operation_jobs WHERE " +
              stale + " FOR UPDATE",
          {db::txt(dump_json(active))});
      static const Col kinds[] = {Col::text,    Col::text,    Col::integer, Col::text,   Col::real,
                                  Col::integer, Col::integer, Col::integer, Col::integer};
      for (const auto& r : rows) {
        Record s = Record::array();
        for (std::size_t i = 0; i < 9 && i < r.size(); ++i) s.push_back(value_of(r[i], kinds[i]));
        summaries.push_back(std::move(s));
      }
      for (const auto& r : conn.exec("SELECT id, COALESCE(kind, ''), COALESCE(label, ''), COALESCE(scope_json, '') "
                                     "FROM operation_jobs WHERE " + stale,
                                     {db::txt(dump_json(active))})) {
        InterruptedJob j{.id = r[0].value_or(""), .kind = r[1].value_or(""), .label = r[2].value_or("")};
        // Parsing without exceptions gives a discarded value for an empty or broken scope. The job
        // is then still listed with its id, kind and label, just without server, database, user or
        // work.
        const Record scope = Record::parse(r[3].value_or(""), nullptr, false);
        if (scope.is_object()) {
          // Only the first server is kept: [4, 7] gives 4. A first element that is no integer
          // leaves server_id at its default.
          if (const Record* ids = field(scope, "server_ids"); ids && ids->is_array() && !ids->empty() &&
                                                              ids->front().is_number_integer())
            j.server_id = ids->front().get<long long>();
          if (const Record* d = field(scope, "database"); d && d->is_string()) j.database = d->get<std::string>();
          if (const Record* u = field(scope, "user"); u && u->is_string()) j.user = u->get<std::string>();
          for (const auto& w : as_list(field(scope, "work")))
            if (auto one = job_work_of(w)) j.work.push_back(std::move(*one));
          j.worked = truthy(field(scope, "worked"));
        }
        interrupted.push_back(std::move(j));
      }
      // An empty message becomes the $3 text, and an existing one keeps its words and gets $4
      // appended. A row without a start time gets 0 seconds; one started at 100 and closed at
      // 160.4 gets 60, and a start later than now is held at 0.
      auto changed = conn.exec(
          "UPDATE operation_jobs SET status = 'error', phase = 'interrupted', "
          "message = LEFT(CASE WHEN message IS NULL OR message = '' THEN $3 ELSE message || $4 END, 2000), "
          // What the restart says, kept by its text's key: each reader gets it in their own language.
          "said_json = '[{\"key\": \"interrupted\"}]', "
          "finished_at = $2::double precision, "
          "elapsed_sec = GREATEST(0, CAST($2::double precision - COALESCE(started_at, $2::double precision) "
          "AS BIGINT)) WHERE " +
              stale + " RETURNING id",
          {db::txt(dump_json(active)), db::txt(real_text(now)), db::txt(std::string(kInterrupted)),
           db::txt(std::string(kInterruptedTail))});
      n = static_cast<int>(changed.size());
    });
    if (n > 0) spdlog::warn("operation_jobs: oznaczono {} zadań przerwanych restartem", n);
  } catch (const std::exception& e) {
    spdlog::warn("finalize stale operation_jobs: {}", e.what());
    // Leaves before anything is published, so jobs gathered by a failed pass are neither offered
    // to _take_interrupted_jobs nor reported.
    return 0;
  }
  {
    // Appends instead of replacing, so jobs of an earlier pass that have not been taken yet are
    // kept.
    std::lock_guard lk(g_interrupted_lock);
    for (auto& j : interrupted) g_interrupted.push_back(std::move(j));
  }
  if (n > 0) {
    for (const auto& s : summaries) {
      // A try block of its own for each report: one that fails is logged and the others still go
      // out. The rows are already closed by then, so a report error does not reopen them.
      try {
        _emit_partial_test_restore_report_from_stale_job(s, now);
      } catch (const std::exception& e) {
        const std::string id = s.empty() ? "?" : as_text(s[0]);
        spdlog::warn("partial test-restore report for interrupted job {}: {}", id, e.what());
      }
    }
  }
  return n;
}

void _add_to_finished_job(const std::string& job_id, const std::string& line) {
  _add_to_finished_job(job_id, line, {}, {});
}

// Adds a line to the message and log of a finished job; a running row is left alone. A message
// "Done" with the line "Copied" becomes "Done Copied", and calling again with the same line
// changes nothing because strpos finds it.
void _add_to_finished_job(const std::string& job_id, const std::string& line, const std::string& key,
                          const Record& values) {
  try {
    auto conn = db::Conn::open();
    // With an empty key this stays an empty array, and joining that to said_json adds no entry.
    Record said = Record::array();
    if (!key.empty())
      said.push_back({{"key", key},
                      {"values", values.is_object() ? values : Record::object()},
                      {"text", util::valid_utf8(line)}});
    conn.exec(
        "UPDATE operation_jobs SET message = LEFT(CASE WHEN coalesce(message, '') = '' THEN $2 ELSE message "
        "|| "
        "' ' || $2 END, 2000), log_json = (coalesce(nullif(log_json, ''), '[]')::jsonb || "
        "pg_catalog.to_jsonb($2::text))::text, said_json = (coalesce(nullif(said_json, ''), '[]')::jsonb || "
        "$3::jsonb)::text WHERE id = $1 AND finished_at IS NOT NULL AND "
        "pg_catalog.strpos(coalesce(message, ''), $2) = 0",
        {db::txt(job_id), db::txt(util::valid_utf8(line)), db::txt(said.dump())});
    // The recent list the pages read holds the row as it was.
    if (const auto row = _get_operation_job_from_db(job_id)) {
      // The stored row is read and converted before the lock is taken, so the lock covers just the
      // swap in the recent list.
      Record meta = _operation_job_row_to_meta(*row);
      std::lock_guard lk(_active_jobs_lock);
      for (auto& r : _recent_jobs)
        if (text_field(r, "id") == job_id) r = meta;
    }
  } catch (const std::exception& e) {
    spdlog::warn("operation_job {}: {}", job_id, e.what());
  }
}

// Recovery goes first because the rows it closes then count as finished and are loaded with the
// rest of the history.
void _hydrate_recent_jobs_from_db() {
  try {
    _finalize_stale_running_operation_jobs();
    const auto rows = _list_operation_jobs_from_db(static_cast<long long>(_RECENT_JOBS_MAX), 0);
    std::vector<Record> recs;
    recs.reserve(rows.size());
    for (const auto& r : rows) recs.push_back(_operation_job_row_to_meta(r));
    const std::size_t count = recs.size();
    {
      // Jobs that finished while the recovery ran are newer than every stored row: they stay in
      // front, and a stored copy of one of them is not added twice.
      std::lock_guard lk(_active_jobs_lock);
      // Starts with the ids already in memory, so for a job present in both places the in-memory
      // record wins.
      std::set<std::string> have;
      for (const auto& r : _recent_jobs) have.insert(text_field(r, "id"));
      for (auto& r : recs)
        if (have.insert(text_field(r, "id")).second) _recent_jobs.push_back(std::move(r));
      // Cuts from the back, where the oldest stored rows are. With three jobs already in front and
      // a full page loaded without overlap, the three oldest rows drop out.
      if (_recent_jobs.size() > _RECENT_JOBS_MAX) _recent_jobs.resize(_RECENT_JOBS_MAX);
    }
    if (count > 0) spdlog::info("operation_jobs: wczytano {} zakończonych zadań z historii", count);
  } catch (const std::exception& e) {
    spdlog::warn("hydrate recent jobs: {}", e.what());
  }
  // Stands outside the try block, so the gate opens even when the history could not be read.
  open_job_recovery_gate();
}

// Rebuilds a test-restore report from the summary array of a stale job. It returns without a word
// when the details do not look like test-restore results, which is how other kinds of job are
// passed over.
void _emit_partial_test_restore_report_from_stale_job(const Record& row, double finished_at) {
  if (!row.is_array() || row.size() < 5) return;
  const Record& jid = row[0];
  const Record& label = row[1];
  const Record& plan_id = row[2];
  const Record& details_json = row[3];
  const Record& started_at = row[4];

  Record details = Record::array();
  if (details_json.is_string()) {
    details = Record::parse(details_json.get<std::string>(), nullptr, false);
    if (details.is_discarded()) details = Record::array();
  } else if (details_json.is_array()) {
    details = details_json;
  }
  if (!details.is_array() || details.empty()) return;
  // The first entry decides for the whole list: without a target_db or db there, no report is
  // made.
  const Record sample = details[0].is_object() ? details[0] : Record::object();
  if (is_empty_value(field(sample, "target_db")) && is_empty_value(field(sample, "db"))) return;
  static const std::string kResultWords[] = {"OK", "ERROR", "NO_BACKUP", "SKIPPED"};
  // One entry with a known result word is enough. Details that list databases but hold no result
  // yet give no report.
  const bool has_result = std::any_of(details.begin(), details.end(), [](const Record& e) {
    const Record* s = field(e, "status");
    return s && s->is_string() &&
           std::find(std::begin(kResultWords), std::end(kResultWords), s->get<std::string>()) !=
               std::end(kResultWords);
  });
  if (!has_result) return;

  Record records = Record::array();
  for (const auto& e : details) {
    if (!e.is_object()) continue;
    auto text_or = [&](const char* k, const char* fallback) {
      const Record* v = field(e, k);
      return is_empty_value(v) ? std::string(fallback) : as_text(*v);
    };
    // Missing fields get fallbacks, and an entry without a status counts as "ERROR", so a database
    // the run did not get to is not shown as passed. cleaned_up is false throughout.
    Record r = Record::object();
    r["db"] = text_or("db", "");
    r["target_db"] = text_or("target_db", "");
    r["file"] = text_or("file", "-");
    r["status"] = text_or("status", "ERROR");
    r["detail"] = utf8_cut(text_or("detail", ""), 800);
    r["cleaned_up"] = false;
    records.push_back(std::move(r));
  }

  // Without a stored start the finish time stands in for it, giving an elapsed time of 0.
  const double started = is_empty_value(&started_at) ? finished_at : to_double(started_at);
  const double elapsed = std::max(0.0, finished_at - started);
  std::string name = trim(is_empty_value(&label) ? std::string() : as_text(label));
  // A blank label falls back to the plan: plan_id 7 gives "plan-7", shown as "plan-7
  // (interrupted)", and a null plan_id gives "plan".
  if (name.empty()) name = plan_id.is_null() ? "plan" : "plan-" + std::to_string(to_int(&plan_id, 0));

  PartialTestRestoreReport report;
  report.test_results = records;
  report.elapsed = elapsed;
  report.lang = base::DEFAULT_LANGUAGE;
  report.plan_name = name + " (interrupted)";
  report.plan_id = plan_id.is_null() ? 0 : to_int(&plan_id, 0);

  std::function<void(const PartialTestRestoreReport&)> sink;
  {
    std::lock_guard lk(g_sink_lock);
    // Copied out so the sink runs unlocked and a slow report does not block
    // set_test_restore_report_sink.
    sink = g_report_sink;
  }
  const std::string id = as_text(jid);
  // The report is not kept for later, so a sink has to be set before the recovery runs.
  if (!sink) {
    spdlog::info("partial test-restore report for interrupted job {} skipped: no report service", id);
    return;
  }
  // An exception from the sink leaves this function and is logged by the loop in
  // _finalize_stale_running_operation_jobs.
  sink(report);
  spdlog::info("Wrote partial test-restore report for interrupted job {} ({} DBs)", id, records.size());
}

}  // namespace brenmoor::app::jobs
