// A migration from SQL Server to SQL Server: the source adapter copies the database straight into
// a marked scratch database on the target server, table by table, with no dump in between; the
// scratch then takes the target's place.
#include <spdlog/spdlog.h>

#include <cmath>

#include "app/auth/audit.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/restore/scratch_swap.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/preflight.h"
#include "util/text.h"

namespace brenmoor::app::migration::detail {

void _copy_progress(double percent, const std::string& message) {
  const int p = std::isfinite(percent) ? static_cast<int>(percent) : 0;
  jobs::task_status_set({{"progress", std::min(99, std::max(0, p))}});
  if (!message.empty()) {
    jobs::task_status_set({{"message", message}});
    append_log(message);
  }
}

bool mssql_direct_branch(Run& r) {
  db_engines::MssqlAdapter tgt_adapter(r.tgt_creds);
  const auto reach = tgt_adapter.test_connection();
  if (!reach.ok)
    throw std::runtime_error(
        tmsg("The target MS SQL server cannot be reached before the export: {details}", {{"details", reach.message}}));
  const bool existed = target_exists(r);
  if (existed && !r.replace_if_exists) {
    refuse_existing_target(r);
    return false;
  }
  jobs::task_status_set(
      {{"message", "📤 " + tmsg("Copying MS SQL database {source_db} directly to {target_db_name}...",
                               {{"source_db", r.source_db}, {"target_db_name", r.target_db_name}})}});
  jobs::task_status_set({{"progress", 10}});
  db_engines::MssqlAdapter src_adapter(r.src_creds);
  if (r.stop()) throw Stopped(false);

  try {
    load_through_scratch(r, existed, [&](const restore::SwapServer& sw) {
      // The copy makes its scratch database only after its own checks and a full read of the
      // source catalogue; the target keeps its content until the swap.
      src_adapter.copy_database_to(
          r.source_db, tgt_adapter, r.target_db_name, _copy_progress, [&r] { return r.stop(); },
          [&] {
            r.scratch = restore::new_scratch_name();
            restore::create_scratch_database(sw, r.scratch, r.target_db_name);
            return r.scratch;
          });
      r.exact_counts = restore::count_tables_and_rows(sw, r.scratch);
    });
  } catch (const db_engines::PreflightError& e) {
    // Refused before anything was made (the target server named the source itself).
    spdlog::error("run_migration preflight zablokował operację: [{}] {}", e.code, e.message());
    r.outcome = {"error", "🛡️ " + e.message()};
    jobs::task_status_set({{"message", r.outcome.message}, {"running", false}, {"error", true}});
    auth::log_audit(r.user, "migrate", "Migration blocked by preflight [" + e.code + "]: " + e.message(),
                    false);
    return false;
  }
  return true;
}

}  // namespace brenmoor::app::migration::detail
