/*
 * Sums the catalogue's recorded backup sizes with two grouped queries over one connection. Each
 * query fills a local list that is moved into the result only once every row was read, so a
 * failure gives an empty list and never a partial one. The two reads fail separately: an error in
 * the native one is logged and the logical one still runs.
 */
#include "app/plans/disk_usage.h"

#include <spdlog/spdlog.h>

#include "app/plans/schedule/values.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;

namespace {

// Throws on NULL as well as on unreadable text, which gives up the whole list being built.
long long need_int(const std::optional<std::string>& v) {
  const auto n = v ? schedule::int_of_text(*v) : std::nullopt;
  if (!n) throw std::runtime_error("unreadable number in catalogue row");
  return *n;
}

// NULL is a valid value here, such as a row without a repository; text that is not a number still
// throws.
std::optional<long long> opt_int(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return need_int(v);
}

}  // namespace

std::pair<std::vector<schedule::NativeUsageRow>, std::vector<schedule::LogicalUsageRow>>
_load_plan_disk_usage_indexes() {
  std::vector<schedule::NativeUsageRow> native;
  std::vector<schedule::LogicalUsageRow> logical;
  try {
    auto c = db::Conn::open(5);
    auto native_rows = [&c] {
      return c.exec(
          "SELECT server_id, database_name, repository_id, LOWER(COALESCE(backup_type, '')), "
          "COALESCE(SUM(size_bytes), 0), COUNT(*) FROM backup_artifacts "
          "WHERE COALESCE(status, 'OK') = 'OK' AND COALESCE(format, 'native') = 'native' "
          "GROUP BY server_id, database_name, repository_id, LOWER(COALESCE(backup_type, ''))");
    };
    try {
      std::vector<db::Row> found;
      try {
        // 42P01 is PostgreSQL's code for an undefined table. Any other error goes straight to the
        // outer handler; this one tries to create the table and runs the query once more.
        found = native_rows();
      } catch (const db::Error& e) {
        // The start-up schema pass makes the table; a database without it gets it here.
        if (e.sqlstate() != "42P01") throw;
        try {
          metadata::ensure_backup_artifacts_schema();
        } catch (const std::exception&) {
          // Logged by the schema step; the read below then fails on its own.
        }
        found = native_rows();
      }
      std::vector<schedule::NativeUsageRow> rows;
      for (const auto& r : found) {
        // Native rows need a server id, so those without one are left out; the logical rows below
        // keep a missing id as nullopt.
        if (!r[0]) continue;
        rows.push_back({need_int(r[0]), r[1].value_or(""), opt_int(r[2]), r[3].value_or(""), need_int(r[4]),
                        need_int(r[5])});
      }
      native = std::move(rows);
    } catch (const std::exception& e) {
      spdlog::debug("_load_plan_disk_usage_indexes native: {}", e.what());
    }
    try {
      std::vector<schedule::LogicalUsageRow> rows;
      for (const auto& r : c.exec(
               "SELECT server_id, database_name, repository_id, COALESCE(SUM(size_kb), 0) * 1024, COUNT(*) "
               "FROM backup_metrics WHERE COALESCE(status, 'OK') IN ('OK', 'ok', 'success') OR status IS "
               "NULL "
               "GROUP BY server_id, database_name, repository_id"))
        rows.push_back({opt_int(r[0]), r[1].value_or(""), opt_int(r[2]), need_int(r[3]), need_int(r[4])});
      logical = std::move(rows);
    } catch (const std::exception& e) {
      spdlog::debug("_load_plan_disk_usage_indexes logical: {}", e.what());
    }
  } catch (const std::exception& e) {
    spdlog::warn("_load_plan_disk_usage_indexes: {}", e.what());
  }
  return {std::move(native), std::move(logical)};
}

}  // namespace brenmoor::app::plans
