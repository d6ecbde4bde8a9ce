/*
 * Restores the chosen FULL backup and its chain onto a test server as a scratch database, adds up
 * its row counts and reports the outcome as JSON. An extended property inside the database decides
 * who owns it: a target that exists without the panel's mark is refused before anything is
 * restored. The restore carries the source's own properties over, so the mark has to be written
 * again afterwards, or the next test would refuse the copy. Cancellation travels as an exception
 * from the progress callback to the handlers at the end.
 */
#include "app/native/native_test_restore.h"

#include "db_engines/factory.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/native/catalogue.h"
#include "app/native/native_backup.h"
#include "app/native/native_restore.h"
#include "app/restore/restore_support.h"
#include "base/translations.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/odbc/odbc.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::native {

using nlohmann::ordered_json;

namespace {

// A steady clock isn't moved by changes to the system time, so a duration can't turn negative.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads a text from the shared job status; a value that isn't a string, or is empty, gives
// `fallback`.
std::string monitor_text(const char* key, const std::string& fallback) {
  const auto v = jobs::task_status_get(key);
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}

// UTF-8 safe cut to `n` code points.
std::string cut(const std::string& s, std::size_t n) {
  // Counting code points, not bytes, keeps a multi-byte character from being split: 800 two-byte
  // letters pass a limit of 800 whole.
  const auto cps = util::decode_utf8(s);
  return cps.size() <= n ? s : util::encode_utf8(cps.substr(0, n));
}

constexpr const char* kMarkName = "brenmoor";  // the extended property holding the panel's mark

//! Runs `work` on a session of database `db`, closed on every path.
void in_database(
    db_engines::MssqlAdapter& adapter, const std::string& db,
    const std::function<void(db_engines::odbc::OdbcConnection&, db_engines::odbc::OdbcCursor&)>& work) {
  std::unique_ptr<db_engines::odbc::OdbcConnection> conn = adapter._connect(db);
  std::unique_ptr<db_engines::odbc::OdbcCursor> cur;
  // Declared after both pointers and before the cursor is opened: it is destroyed first, while
  // they still exist, and also runs when `cursor()` or `work` throws.
  db_engines::odbc::SessionCloser closer{conn, cur};
  cur = conn->cursor();
  work(*conn, *cur);
}

//! The mark's value in the session's database, or nullopt without one.
std::optional<std::string> mark_value(db_engines::odbc::OdbcCursor& cur) {
  cur.execute("SELECT CAST(value AS nvarchar(200)) FROM sys.extended_properties WHERE class = 0 AND name = ?",
              {db_engines::odbc::Value(std::string(kMarkName))});
  const auto row = cur.fetchone();
  if (!row || row->empty()) return std::nullopt;
  return db_engines::odbc::to_text((*row)[0]);
}

}  // namespace

TestDatabaseState mssql_test_database_state(db_engines::MssqlAdapter& adapter, const std::string& db) {
  // SQL Server matches names without case by default: a foreign "SALES_TEST" is the "Sales_test" a
  // test restore would replace, so it is found, and read, under the name the server gives it.
  const auto names = adapter.list_databases();
  const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
    return db_engines::same_database_name(db_engines::MssqlAdapter::ENGINE, n, db);
  });
  if (found == names.end()) return TestDatabaseState::absent;
  std::optional<std::string> mark;
  in_database(adapter, *found, [&mark](db_engines::odbc::OdbcConnection&, db_engines::odbc::OdbcCursor& cur) {
    mark = mark_value(cur);
  });
  // An empty `mark` compares unequal to the panel's, so a database without the property counts as
  // foreign just as one with another value does.
  return mark == restore::TEST_DB_MARK ? TestDatabaseState::panel_made : TestDatabaseState::foreign;
}

void mark_mssql_test_database(db_engines::MssqlAdapter& adapter, const std::string& db) {
  in_database(adapter, db, [](db_engines::odbc::OdbcConnection& conn, db_engines::odbc::OdbcCursor& cur) {
    const auto found = mark_value(cur);
    // Already marked: nothing is written, so marking the same database twice does no harm.
    if (found == restore::TEST_DB_MARK) return;
    const std::vector<db_engines::odbc::Value> values = {
        db_engines::odbc::Value(std::string(kMarkName)),
        db_engines::odbc::Value(std::string(restore::TEST_DB_MARK))};
    // A restored copy of a marked database brings the property along with another value.
    cur.execute(found ? "EXEC sys.sp_updateextendedproperty @name = ?, @value = ?"
                      : "EXEC sys.sp_addextendedproperty @name = ?, @value = ?",
                values);
    conn.commit();
  });
}

// "2024-05-01T13:45" becomes "2024-05-01 13:45", which has 16 characters, and so ends as
// "2024-05-01 13:45:00"; "2024-05-01T13:45:30.250" loses its fraction and gives "2024-05-01
// 13:45:30". The format itself isn't checked here.
std::string test_restore_stop_time(const std::string& backup_point) {
  std::string s = util::trim(backup_point);
  for (auto& c : s)
    if (c == 'T') c = ' ';
  if (s.size() == 16) s += ":00";
  return s.substr(0, std::min<std::size_t>(19, s.size()));
}

ordered_json run_native_test_restore(const std::string& db, std::optional<long long> source_server_id,
                                     long long target_server_id, const std::string& target_db, bool cleanup,
                                     const std::string& backup_selection,
                                     const std::optional<std::string>& backup_point,
                                     const std::function<void(double, const std::string&)>& progress,
                                     const std::function<bool()>& cancel_check) {
  const double start = now_s();
  const std::string lang = monitor_text("lang", base::DEFAULT_LANGUAGE);
  const auto elapsed = [&] { return std::round((now_s() - start) * 100.0) / 100.0; };
  ordered_json out{{"db", db}, {"target_db", target_db}, {"file", "-"}};

  std::optional<Artifact> picked;
  try {
    picked = _pick_native_full_artifact_for_test(source_server_id.value_or(0), db, backup_selection, backup_point);
  } catch (const std::exception& e) {
    // An unreachable catalogue is a failure of the test, never "no backup".
    out["status"] = "ERROR";
    out["detail"] = cut(std::string("Backup catalogue: ") + e.what(), 800);
    return out;
  }
  if (!picked) {
    out["status"] = "NO_BACKUP";
    out["detail"] = base::get_text(lang, "No native FULL backup found for {db}. Run a native FULL plan first.",
                                   {{"db", db}});
    return out;
  }
  const long long full_id = picked->id;
  out["file"] = picked->file_name.empty() ? "artifact:" + std::to_string(full_id) : picked->file_name;
  std::optional<std::string> stop;
  // An empty selection counts as "latest". The stop time is set just for "specific" with a
  // non-blank point; otherwise `stop` stays empty and the request carries no stop time.
  const std::string sel = util::lower_ascii(util::trim(backup_selection.empty() ? "latest" : backup_selection));
  if (sel == "specific" && backup_point && !util::trim(*backup_point).empty()) stop = test_restore_stop_time(*backup_point);

  // The range is tested before the narrowing cast, which could otherwise turn a too large id into
  // that of another server. An id out of range gets the same answer as a server without
  // credentials.
  const auto tgt = target_server_id >= INT32_MIN && target_server_id <= INT32_MAX
                       ? metadata::get_server_credentials(static_cast<int>(target_server_id))
                       : std::nullopt;
  if (!tgt || !db_engines::engine_traits(util::lower_ascii(tgt->engine)).native_backups) {
    out["status"] = "ERROR";
    out["detail"] = base::get_text(lang, "Native verification requires an MS SQL test target server.");
    return out;
  }
  // The scratch name must never be the source database on its own server.
  if (util::lower_ascii(target_db) == util::lower_ascii(db) && source_server_id == target_server_id) {
    out["status"] = "ERROR";
    out["detail"] = base::get_text(lang, "The test database suffix must not be blank.");
    return out;
  }
  // Also the cancellation point: the restore gets it as its progress callback, and it reports
  // first, then throws if a cancel was asked for.
  const auto cb = [&](int pct, const std::string& msg) {
    if (progress) progress(pct, msg);
    if (cancel_check && cancel_check()) throw jobs::BackupCancelled();
  };
  // Only what stands there as the panel's test database (or nothing) is replaced, and from then on
  // only the panel's is dropped again.
  try {
    // This has to come before the restore, which runs with `replace` set. A target that can't be
    // inspected ends in the handler below and isn't restored over either.
    if (mssql_test_database_state(*make_mssql_adapter(*tgt), target_db) == TestDatabaseState::foreign) {
      out["status"] = "ERROR";
      out["detail"] =
          base::get_text(lang,
                         "Database {db} exists on the test server and was not created by the panel; it "
                         "is left untouched. Choose another suffix or remove it.",
                         {{"db", target_db}});
      return out;
    }
  } catch (const std::exception& e) {
    out["status"] = "ERROR";
    out["detail"] = cut(e.what(), 800);
    out["elapsed"] = elapsed();
    return out;
  }
  const auto drop = [&] { make_mssql_adapter(*tgt)->drop_database(target_db); };
  try {
    cb(5, "Native chain restore → " + target_db);
    spdlog::info("test_restore native: {} FULL#{} → {} on server {} stop_at={}", db, full_id, target_db,
                 target_server_id, stop.value_or("None"));
    NativeRestoreRequest rq;
    rq.full_artifact_id = std::to_string(full_id);
    rq.target_database = target_db;
    rq.stop_at = stop;
    // Overwriting is allowed because the state check above let through just an absent or a
    // panel-made target; `allow_replace_source` keeps its default of false.
    rq.replace = true;
    rq.integrity_counts = true;
    rq.restore_server_id = target_server_id;
    rq.progress_callback = cb;
    rq.job_id = "";
    const auto result = run_native_mssql_restore_chain(monitor_text("user", "system"), rq);
    // The restore brought the source's properties: the copy is the panel's test database again.
    mark_mssql_test_database(*make_mssql_adapter(*tgt), target_db);
    if (cancel_check && cancel_check()) throw jobs::BackupCancelled();
    const auto counts = result.value("counts", ordered_json::object());
    // Both stay null when the restore returned no counts, so that "not counted" differs from zero
    // rows.
    ordered_json tables = nullptr, rows = nullptr;
    if (!counts.empty()) {
      long long sum = 0;
      for (const auto& [name, v] : counts.items()) {
        // A null count adds nothing to the sum, yet its table is still counted: {a: 10, b: null,
        // c: 5} gives 3 tables and 15 rows. Other kinds of value fail the test rather than give a
        // wrong total.
        if (v.is_number_integer()) sum += v.get<long long>();
        else if (!v.is_null()) throw std::runtime_error("Row count of " + name + " is not a whole number: " + v.dump());
      }
      tables = counts.size();
      rows = sum;
    }
    std::string detail = "FULL#" + std::to_string(full_id);
    if (const auto n = result.value("diff_ids", ordered_json::array()).size()) detail += " DIFF×" + std::to_string(n);
    if (const auto n = result.value("log_ids", ordered_json::array()).size()) detail += " LOG×" + std::to_string(n);
    if (stop) detail += " STOPAT=" + *stop;
    if (cleanup) {
      try {
        cb(98, "Cleaning up " + target_db);
        drop();
      } catch (const std::exception& e) {
        spdlog::warn("test_restore native cleanup {}: {}", target_db, e.what());
      }
    }
    cb(100, db + " native OK");
    out["status"] = "OK";
    out["detail"] = detail;
    out["elapsed"] = elapsed();
    out["cleaned_up"] = cleanup;
    out["tables"] = tables;
    out["rows"] = rows;
    return out;
  } catch (const jobs::BackupCancelled&) {
    // A cancelled test drops the scratch database even when `cleanup` is off, since the copy may
    // be incomplete. A failing drop is swallowed, so the result still says CANCELLED.
    try {
      drop();
    } catch (...) {
    }
    out["status"] = "ERROR";
    out["detail"] = "CANCELLED";
    out["elapsed"] = elapsed();
    return out;
  } catch (const std::exception& e) {
    // Here the drop depends on `cleanup`: without it, whatever the failed restore left stays on
    // the server. Errors of the drop are ignored, so `detail` keeps the one that made the test
    // fail.
    if (cleanup) {
      try {
        drop();
      } catch (...) {
      }
    }
    out["status"] = "ERROR";
    out["detail"] = cut(e.what(), 800);
    out["elapsed"] = elapsed();
    return out;
  }
}

}  // namespace brenmoor::app::native
