/*
 * Restores a catalogued chain, or only verifies its files, on a SQL Server that reads them through
 * a shared folder. The chain is resolved and the target checked first; then all files are staged
 * before the first RESTORE, so a missing file or a failed decryption leaves the target untouched.
 * The steps run as FULL, DIFFs, LOGs, and only the last one brings the database online. The list
 * of steps and the list of SQL paths share one index order. The run's staging folder is removed on
 * every way out, including exceptions.
 */
#include "app/native/native_restore.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "app/auth/audit.h"
#include "app/native/chain.h"
#include "app/native/native_backup.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mssql/mssql_native.h"
#include "db_engines/mssql/native_crypt.h"
#include "db_engines/preflight.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/servers.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::native {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Cuts at either separator, because catalogued paths may come from Windows or Linux.
std::string base_of(const std::string& p) {
  const auto at = p.find_last_of("/\\");
  return at == std::string::npos ? p : p.substr(at + 1);
}

std::string join_sql(std::string root, const std::string& name) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  // A backslash is used only when the root has backslashes and no forward slash: "D:\Backup" gives
  // "D:\Backup\x", while "/backup" and "D:/Backup" join with "/".
  const std::string sep = root.find('/') == std::string::npos && root.find('\\') != std::string::npos ? "\\" : "/";
  return root + sep + name;
}

// SQL Server's own data folder, so file moves fit Windows and Linux servers alike.
std::string server_data_dir(const db_engines::MssqlAdapter& a) {
  // A failure here is only logged, because there is a usable default. The stop time's offset has
  // none, so its reader throws instead.
  try {
    auto conn = a._connect(std::string("master"), 30);
    auto cur = conn->cursor();
    cur->execute("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000))");
    const auto row = cur->fetchone();
    conn->close();
    if (row && !row->empty()) {
      const std::string v = util::trim(db_engines::odbc::to_text((*row)[0]));
      if (!v.empty()) return v;
    }
  } catch (const std::exception& e) {
    spdlog::warn("native restore: data folder of the server not read: {}", e.what());
  }
  // Reached after an error and also when the server answers with no row, NULL text or blanks.
  return "/var/opt/mssql/data";
}

//! The stop time (UTC, as the page and the chain take it) in the server's own clock: SQL Server reads
//! STOPAT as its local time. The offset is the server's at the moment of the restore, so a stop on
//! the other side of a daylight-saving change lands an hour off; an unreadable offset refuses the
//! restore before anything is restored rather than restore to the wrong moment.
std::string server_local_stop(const db_engines::MssqlAdapter& a, const std::string& stop_utc) {
  // With a server two hours ahead of UTC, minutes is 120 and a stop at 23:30:00.250 becomes
  // 01:30:00.250 on the next day.
  long long minutes = 0;
  try {
    auto conn = a._connect(std::string("master"), 30);
    auto cur = conn->cursor();
    cur->execute("SELECT DATEDIFF(MINUTE, SYSUTCDATETIME(), SYSDATETIME())");
    const auto row = cur->fetchone();
    conn->close();
    if (!row || row->empty()) throw std::runtime_error("no answer");
    minutes = std::stoll(util::trim(db_engines::odbc::to_text((*row)[0])));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The time zone of the SQL Server could not be read, so the stop time "
                                         "cannot be placed: ") + e.what());
  }
  // The normalised text has a fixed layout whose first 19 characters run up to the seconds; both
  // the parse and the substr(19) below rely on that.
  const std::string t = db_engines::normalize_stop_at(stop_utc);  // YYYY-MM-DDTHH:MM:SS[.fff]
  std::tm tm{};
  std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
              &tm.tm_sec);
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm and gmtime_r both work in UTC, so this host's own time zone never enters the result.
  // Going through time_t also carries the shift over day, month and year ends.
  const std::time_t local = ::timegm(&tm) + static_cast<std::time_t>(minutes * 60);
  std::tm out{};
  ::gmtime_r(&local, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &out);
  return std::string(buf) + t.substr(19);  // the fraction, if any
}

}  // namespace

// Returns the path under which SQL Server finds the artefact's plain bytes: the repository file
// itself when it already lies in the shared folder, otherwise a copy or a decrypted file in this
// run's folder.
std::string _stage_native_artifact_for_sql(const Artifact& a, const StagingArea& area) {
  const std::string storage = a.storage_path.value_or("");
  std::error_code ec;
  if (storage.empty() || !fs::is_regular_file(storage, ec))
    throw std::runtime_error("Native artifact file missing: " + storage);
  std::string name = a.file_name.empty() ? base_of(storage) : base_of(a.file_name);
  // Decided by the stored path's name, not by the row's encrypted flag.
  const bool sealed = db_engines::is_native_encrypted_path(storage);
  if (!sealed && !area.shared_host_dir.empty()) {
    db_engines::assert_safe_filename(name);
    // Only the repository's file itself is used in place: another file of that name is no proof
    // of these bytes.
    const fs::path there = fs::path(area.shared_host_dir) / name;
    // equivalent compares the identity of the files, not their names or contents, so a link to the
    // repository's file also passes.
    if (fs::is_regular_file(there, ec) && fs::equivalent(there, storage, ec))
      return join_sql(area.shared_sql_dir, name);
  }
  // The staged file holds plain bytes, so it also loses the suffix of the sealed name. The file
  // name check comes after this, on the name that is really used.
  if (db_engines::is_native_encrypted_path(name)) name.resize(name.size() - db_engines::ENCRYPTED_SUFFIX.size());
  db_engines::assert_safe_filename(name);
  // The artefact id keeps two steps of one chain apart even when their file names are the same.
  const std::string staged = (fs::path(area.host_dir) / ("restore_" + std::to_string(a.id) + "_" + name)).string();
  if (sealed) {
    // The catalogued size is passed along as the size of the sealed file; the backup recorded it
    // after encryption.
    db_engines::decrypt_native_file(storage, staged, metadata::_backup_encryption_key(), {},
                                    static_cast<std::uint64_t>(a.size_bytes));
  } else {
    fs::copy_file(storage, staged, fs::copy_options::overwrite_existing);
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  // The same file again, now by the folder path that SQL Server uses.
  return join_sql(area.sql_dir, base_of(staged));
}

ordered_json run_native_mssql_restore_chain(const std::string& user, const NativeRestoreRequest& req) {
  const auto prog = [&](int pct, const std::string& msg) {
    if (!req.progress_callback) return;
    try {
      req.progress_callback(pct, msg);
    } catch (...) {
    }
  };
  std::optional<std::string> stop;
  // A blank stop time counts as none, so later code only has to test whether stop is set.
  if (req.stop_at && !util::trim(*req.stop_at).empty()) stop = util::trim(*req.stop_at);
  const Chain ch = resolve_native_mssql_restore_chain(req.full_artifact_id, req.include_diff_ids,
                                                      req.include_log_ids, stop);
  // STOPAT is applied to a LOG, so a stop time with only a FULL or DIFFs is refused instead of
  // silently ignored.
  if (stop && ch.logs.empty())
    throw std::invalid_argument("STOPAT requires at least one transaction-log (LOG) backup after the FULL.");
  if (stop) db_engines::normalize_stop_at(*stop);  // refuse a time STOPAT cannot take before staging

  // Without an explicit server the restore goes back to the one the FULL came from. If neither is
  // known the id is 0.
  const long long server_id = req.restore_server_id ? *req.restore_server_id : ch.full.server_id.value_or(0);
  const std::string source = ch.full.database_name;
  // Only a truly empty target falls back to the source name; one made of blanks trims to nothing
  // and is refused below.
  const std::string target = util::trim(req.target_database.empty() ? source : req.target_database);
  if (target.empty()) throw std::invalid_argument("target_database required");
  // System databases and the panel's own are never a target; neither is the live source unless asked.
  db_engines::assert_not_protected_db(target, metadata::db::metadata_database_name());
  // A FULL without a recorded server counts as coming from this one, so the guard on the source
  // database still applies.
  const bool same_server = !ch.full.server_id || *ch.full.server_id == server_id;
  // Names are compared without case, so "Sales" and "sales" count as the same database. Verifying
  // writes nothing to the target and is let through.
  if (same_server && util::lower_ascii(target) == util::lower_ascii(source) && !req.verify_only &&
      !req.allow_replace_source)
    throw db_engines::PreflightError("source_db",
                                     "Restoring over the source database " + source +
                                         " needs the explicit choice to replace the source.");

  const auto creds = server_id >= INT32_MIN && server_id <= INT32_MAX
                         ? metadata::get_server_credentials(static_cast<int>(server_id))
                         : std::nullopt;
  if (!creds || !db_engines::engine_traits(util::lower_ascii(creds->engine)).native_backups)
    throw std::runtime_error("Native restore requires an MSSQL server.");
  auto adapter = make_mssql_adapter(*creds);
  const db_engines::MssqlNative native(*adapter);
  std::string sql_root = util::trim(creds->native_backup_path);
  // These are the same defaults as in the backup, so both agree on where the shared folder is.
  if (sql_root.empty()) sql_root = "/var/opt/mssql/backup";
  std::string host_root = db_engines::staging_root_from_env();
  if (host_root.empty()) host_root = sql_root;

  // The pointers refer into ch, which is const and lives until the function returns.
  std::vector<const Artifact*> steps{&ch.full};
  for (const auto& d : ch.diffs) steps.push_back(&d);
  for (const auto& l : ch.logs) steps.push_back(&l);
  const int n = static_cast<int>(steps.size());

  // One folder per restore inside the shared folder: two runs never share a staged file.
  const std::string run_dir =
      "restore_" + (native_hooks().run_id ? native_hooks().run_id() : util::lower_ascii(util::hex_encode(util::random_bytes(8))));
  // The folder is held in two forms, as the host sees it and as SQL Server sees it. The last two
  // members are the shared root, where a repository file may be used in place.
  const StagingArea area{(fs::path(host_root) / run_dir).string(), join_sql(sql_root, run_dir), host_root, sql_root};
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      if (!dir.empty()) fs::remove_all(dir, e);
    }
  } cleanup;
  fs::create_directories(host_root);
  fs::create_directory(area.host_dir);
  // Set only once the folder has been created, so a failure before this point removes nothing.
  // From here the folder lasts until the function ends, after the last RESTORE has read from it.
  cleanup.dir = area.host_dir;
  // SQL Server reads the copies through the shared folder; others on the host do not.
  std::error_code ec;
  fs::permissions(area.host_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace, ec);

  prog(5, "Preparing " + std::to_string(n) + " native file(s) for restore");
  std::vector<std::string> sql_paths;
  for (int i = 0; i < n; ++i) {
    sql_paths.push_back(_stage_native_artifact_for_sql(*steps[i], area));
    // With four files the multiplication before the division gives 15, 20, 25 and 30 percent;
    // dividing first would lose the fractions.
    prog(10 + 20 * (i + 1) / n, "Staged " + steps[i]->file_name);
  }

  // A verify run ends in this branch. It reads the staged files but never restores, so the target
  // name only appears in the record and the audit entry.
  if (req.verify_only) {
    for (int i = 0; i < n; ++i) {
      prog(40 + 50 * (i + 1) / n, "VERIFYONLY " + steps[i]->backup_type);
      native.native_verifyonly(sql_paths[i]);
    }
    auth::log_audit(user, "native_verify", source + " → " + target + " (" + std::to_string(n) + " files)", true);
    return ordered_json{{"ok", true}, {"verify_only", true}, {"files", n}, {"target", target},
                        {"stop_at", stop ? ordered_json(*stop) : ordered_json(nullptr)}};
  }

  const int nd = static_cast<int>(ch.diffs.size()), nl = static_cast<int>(ch.logs.size());
  prog(35, "RESTORE FULL → " + target);
  db_engines::NativeRestoreOptions full;
  full.backup_type = "full";
  // NORECOVERY leaves the database able to take further backups. Recovering it here would make the
  // server refuse the DIFFs and LOGs that follow.
  full.norecovery = nd + nl > 0;
  full.replace = req.replace;
  full.auto_move = true;
  full.data_dir = server_data_dir(*adapter);
  // Worked out before the first RESTORE, so an unreadable server offset throws while the target is
  // still as it was.
  const std::optional<std::string> server_stop =
      stop ? std::optional<std::string>(server_local_stop(*adapter, *stop)) : std::nullopt;
  native.native_restore_file(target, sql_paths[0], full, prog);
  for (int i = 0; i < nd; ++i) {
    prog(45 + 15 * (i + 1) / std::max(1, nd), "RESTORE DIFF " + ch.diffs[i].file_name);
    db_engines::NativeRestoreOptions o;
    o.backup_type = "diff";
    // Recovery comes with the last DIFF only if no LOG follows: with two DIFFs and no LOGs, the
    // first runs with NORECOVERY and the second without.
    o.norecovery = !(i == nd - 1 && nl == 0);
    o.replace = false;
    // Index 0 is the FULL, then come the DIFFs, then the LOGs. With one DIFF and two LOGs, the
    // DIFF is path 1 and the LOGs are paths 2 and 3.
    native.native_restore_file(target, sql_paths[1 + i], o, prog);
  }
  for (int i = 0; i < nl; ++i) {
    // The resolver ends the list at the first LOG that finished at or after the stop time, so
    // STOPAT belongs to the last LOG and the earlier ones are applied whole.
    const bool last = i == nl - 1, use_stop = stop && last;
    prog(65 + 25 * (i + 1) / std::max(1, nl), "RESTORE LOG " + ch.logs[i].file_name + (use_stop ? " STOPAT" : ""));
    db_engines::NativeRestoreOptions o;
    o.backup_type = "log";
    o.norecovery = !last;
    o.replace = false;
    if (use_stop) o.stop_at = server_stop;
    native.native_restore_file(target, sql_paths[1 + nd + i], o, prog);
  }

  ordered_json counts = ordered_json::object();
  // The database is already restored here, so trouble while counting is logged and reported in the
  // record but does not fail the run.
  if (req.integrity_counts) {
    try {
      auto conn = adapter->_connect(target, 30);
      conn->set_autocommit(true);
      auto cur = conn->cursor();
      // Index ids 0 and 1 are the heap and the clustered index, so rows are not counted again for
      // each further index. SUM adds up the partitions of a table.
      cur->execute(
          "SELECT s.name, t.name, SUM(p.rows) FROM sys.tables t JOIN sys.schemas s ON t.schema_id=s.schema_id JOIN "
          "sys.partitions p ON t.object_id=p.object_id AND p.index_id IN (0,1) GROUP BY s.name, t.name ORDER BY 1,2");
      for (const auto& r : cur->fetchall()) {
        if (r.size() < 3) continue;
        const std::string rows = db_engines::odbc::to_text(r[2]);
        // Keys have the form "dbo.Orders"; an empty row count is taken as 0.
        counts[db_engines::odbc::to_text(r[0]) + "." + db_engines::odbc::to_text(r[1])] =
            rows.empty() ? 0LL : std::stoll(rows);
      }
      conn->close();
    } catch (const std::exception& e) {
      spdlog::warn("native restore counts: {}", e.what());
      // Replaces any counts gathered before the error, so a partial list cannot pass for a full
      // one.
      counts = ordered_json{{"error", e.what()}};
    }
  }
  prog(100, "Native restore OK: " + target + (stop ? " STOPAT=" + *stop : ""));
  auth::log_audit(user, "native_restore",
                  source + " → " + target + " (full#" + std::to_string(ch.full.id) + "+" + std::to_string(nd) +
                      " diff+" + std::to_string(nl) + " log" + (stop ? " STOPAT=" + *stop : "") + ")",
                  true);
  // The ids come from the resolved chain, not from the request, so they show what was applied
  // after LOGs were dropped or cut.
  ordered_json diff_ids = ordered_json::array(), log_ids = ordered_json::array();
  for (const auto& d : ch.diffs) diff_ids.push_back(d.id);
  for (const auto& l : ch.logs) log_ids.push_back(l.id);
  return ordered_json{{"ok", true},
                      {"target", target},
                      {"source", source},
                      {"full_artifact_id", ch.full.id},
                      {"diff_ids", diff_ids},
                      {"log_ids", log_ids},
                      {"stop_at", stop ? ordered_json(*stop) : ordered_json(nullptr)},
                      {"counts", counts}};
}

}  // namespace brenmoor::app::native
