/*
 * Takes one native backup through a fixed sequence: check the request, find the parent FULL,
 * choose a file name free in every place it will occupy, let SQL Server write the file, copy it to
 * the repository, optionally encrypt it, and insert the catalogue row. The same file has two
 * paths, one as SQL Server sees it and one as this host sees it through the shared folder. Until
 * the row exists, a guard object removes whatever was stored; only after that is the server's own
 * file deleted. The hooks and path helpers here also serve the restore code.
 */
#include "app/native/native_backup.h"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "app/auth/audit.h"
#include "app/core/staging.h"
#include "app/native/catalogue.h"
#include "app/repository_files/backup_location.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mssql/mssql_native.h"
#include "db_engines/mssql/native_crypt.h"
#include "db_engines/preflight.h"
#include "metadata/active_repository.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/schema.h"
#include "metadata/servers.h"
#include "metadata/runtime_settings.h"
#include "base/config.h"
#include "storage/repository.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::native {

namespace fs = std::filesystem;
namespace db = metadata::db;
using nlohmann::ordered_json;

namespace {

std::mutex g_hooks_lock;
// The function-local static is built on first use, so the hooks do not depend on the
// initialisation order of other globals.
NativeHooks& hooks_storage() {
  static NativeHooks h;
  return h;
}

// An empty path or a file system error counts as "no file"; the error_code overload keeps the
// check from throwing.
bool is_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// The name with "_<n>" before its suffix.
std::string numbered(const std::string& name, int n) {
  // The first try keeps the plain name; after that "sales.bak" with 2 becomes "sales_2.bak". A
  // name without a dot gets the number at its end.
  if (n <= 1) return name;
  const auto dot = name.rfind('.');
  return name.substr(0, dot) + "_" + std::to_string(n) + (dot == std::string::npos ? "" : name.substr(dot));
}

}  // namespace

NativeHooks& native_hooks() { return hooks_storage(); }
void reset_native_hooks_for_tests() {
  std::lock_guard g(g_hooks_lock);
  hooks_storage() = {};
}

// The backup and the restore both get their adapter here, so one hook replaces the server
// connection for both.
std::unique_ptr<db_engines::MssqlAdapter> make_mssql_adapter(const base::ServerCredentials& creds) {
  if (native_hooks().adapter) return native_hooks().adapter(creds);
  return std::make_unique<db_engines::MssqlAdapter>(creds);
}

// Trailing separators are dropped before joining: "/var/opt/mssql/backup/" and "x.bak" give
// "/var/opt/mssql/backup/x.bak", while "D:\Backup\" keeps the backslash form and gives
// "D:\Backup\x.bak".
std::string native_sql_disk_path(const std::string& sql_root, const std::string& file_name) {
  std::string root = sql_root;
  if (root.starts_with("/") || root.find("mssql") != std::string::npos) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/" + file_name;
  }
  const std::string sep = root.find('/') != std::string::npos ? "/" : "\\";
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return root + sep + file_name;
}

ordered_json run_native_mssql_backup(const std::string& db, const std::string& user, const NativeBackupRequest& req) {
  const auto prog = [&](int pct, const std::string& msg) {
    if (!req.progress_callback) return;
    try {
      req.progress_callback(pct, msg);
    } catch (...) {
      // The progress sink never stops a backup.
    }
  };
  // The credentials look-up takes an int, so an id outside that range is treated as an unknown
  // server instead of being narrowed to some other server's id.
  const auto creds = req.server_id >= INT32_MIN && req.server_id <= INT32_MAX
                         ? metadata::get_server_credentials(static_cast<int>(req.server_id))
                         : std::nullopt;
  if (!creds || !db_engines::engine_traits(util::lower_ascii(creds->engine)).native_backups)
    throw std::runtime_error("Native backup is only available for Microsoft SQL Server.");
  metadata::ensure_backup_artifacts_schema();
  // Everything below works with the normalised type, including the file name and the catalogue
  // row, whose backup_type the chain look-up matches exactly.
  const std::string btype = db_engines::normalize_backup_type(req.backup_type);
  if (btype != "full" && btype != "diff" && btype != "log")
    throw std::invalid_argument("Unsupported backup_type: " + req.backup_type);
  // The database name becomes a folder in the repository and part of the file name, so it is
  // checked before any path is built from it.
  db_engines::assert_safe_filename(db);

  std::optional<long long> parent = req.parent_artifact_id;
  std::string set_id = req.backup_set_id.value_or("");
  // A DIFF or LOG without a given parent hangs on the newest OK FULL and joins its set, unless the
  // caller named a set id. A parent given by the caller is used as it is, without a look-up.
  if (!parent && btype != "full") {
    // An unreachable catalogue raises here: the plan records a failure, not a skip.
    const auto latest = _find_latest_native_full_artifact(req.server_id, db);
    if (!latest) {
      std::string up = btype;
      // toupper is only defined for unsigned char values and EOF, hence the inner cast.
      for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      throw std::runtime_error("No native FULL backup found for " + db + " — run FULL before " + up + ".");
    }
    parent = latest->first;
    if (set_id.empty() && latest->second) set_id = *latest->second;
  }

  std::string sql_root = util::trim(creds->native_backup_path);
  if (sql_root.empty()) sql_root = "/var/opt/mssql/backup";
  std::string host_root = db_engines::staging_root_from_env();
  // Without a configured staging root, the host is taken to see the backup folder under the same
  // path as SQL Server.
  if (host_root.empty()) host_root = sql_root;

  // Repository first: the file name must be new both on the server side and in the repository.
  const auto rid = metadata::_effective_repository_id(req.repository_id);
  const auto store = repository_files::repository_for(rid);
  if (!store.reachable()) throw std::runtime_error("Cannot access repository folder for native backup.");
  const auto folder = repository_files::get_server_folder_name(std::to_string(req.server_id), "", true);
  const std::string target_dir =
      store.path_of(folder.value_or("server_" + std::to_string(req.server_id)), db, std::string("native"));
  store.makedirs(target_dir, true);

  const auto now = native_hooks().now ? native_hooks().now() : std::chrono::system_clock::now();
  // The base name is fixed once, so the tries below differ only in their number and not in their
  // time.
  const std::string base_name = db_engines::suggest_native_filename(db, btype, now);
  std::string file_name, sql_disk, host_guess;
  for (int n = 1;; ++n) {
    file_name = numbered(base_name, n);
    sql_disk = native_sql_disk_path(sql_root, file_name);
    host_guess = db_engines::map_sql_path_to_host(sql_disk, sql_root, host_root);
    const std::string in_repo = store.below(target_dir, file_name);
    // After an encrypted run only the sealed file remains in the repository. Checking the plain
    // name alone would call such a name free and let the new sealed file collide with the old one.
    const std::string enc_repo = store.below(target_dir, db_engines::encrypted_storage_name(file_name));
    // WITH INIT would overwrite a file already there; another database or run may own it.
    if (!is_file(host_guess) && !store.exists(in_repo) && !store.exists(enc_repo)) break;
    // Ends the search if nothing is free, for instance when a store reports every name as
    // existing.
    if (n > 1000) throw std::runtime_error("No free native backup file name for " + db + ".");
  }
  // Reached without a set id by a FULL that was given none, which so opens a new set, and by a
  // child whose parent brought none.
  if (set_id.empty()) set_id = db_engines::new_backup_set_id();
  // The catalogued times come from the real clock, even when the now hook fixes the time used in
  // the file name.
  const std::string started_at = iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now()));

  auto adapter = make_mssql_adapter(*creds);
  prog(5, "Native MSSQL " + btype + ": " + db);
  const auto result = db_engines::MssqlNative(*adapter).native_backup(db, btype, sql_disk, true, false, prog);

  std::string host_path = host_guess;
  // If the first mapping finds no file, all three paths are tried once more with forward slashes,
  // so that "D:\Backup" and "D:/Backup" match as the same prefix.
  if (!is_file(host_path)) {
    const auto slash = [](std::string s) {
      for (auto& c : s)
        if (c == '\\') c = '/';
      return s;
    };
    const std::string again = db_engines::map_sql_path_to_host(slash(sql_disk), slash(sql_root), slash(host_root));
    if (!is_file(again))
      throw std::runtime_error("BACKUP succeeded on SQL Server but file not visible to Brenmoor at " + host_path +
                               ". Set server native_backup_path and KELTO_MSSQL_NATIVE_STAGING to the same shared "
                               "folder.");
    host_path = again;
  }
  std::error_code ec;
  const auto server_size = fs::file_size(host_path, ec);
  // On failure file_size returns the largest possible value, not 0, so the error code has to be
  // tested as well.
  if (ec || server_size == 0)
    throw std::runtime_error("Native backup file is empty on SQL Server: " + file_name + ".");

  // Whatever this run stores is removed again unless the backup ends catalogued.
  std::vector<std::string> stored;
  // It refers to the vector rather than copying it, so paths added or dropped later count. The
  // destructor swallows every error, because a throw during unwinding would end the process.
  struct Undo {
    std::vector<std::string>& paths;
    const storage::Repository& store;
    bool done = false;
    ~Undo() {
      if (done) return;
      for (const auto& s : paths) {
        try {
          store.remove(s);
        } catch (...) {
          std::error_code e;
          fs::remove(s, e);
        }
      }
    }
  } undo{stored, store};

  const std::string plain_repo_path = store.below(target_dir, file_name);
  // Listed before the copy starts, so that a copy that breaks off halfway is removed too.
  stored.push_back(plain_repo_path);
  store.copy(host_path, plain_repo_path);
  const auto copied = store.size(plain_repo_path);
  // The sign is tested before the cast: -1 turned unsigned would be a huge size and give a
  // misleading comparison.
  if (copied < 0 || static_cast<std::uint64_t>(copied) != server_size)
    throw std::runtime_error("Native backup copy of " + file_name + " has " + std::to_string(copied) +
                             " bytes, the server's file " + std::to_string(server_size) + ".");

  std::string final_path = plain_repo_path, storage_name = file_name;
  bool encrypted = false;
  if (req.encrypt) {
    prog(85, "Encrypting native " + btype + ": " + db);
    const std::string enc_name = db_engines::encrypted_storage_name(file_name);
    const std::string enc_path = store.below(target_dir, enc_name);
    const std::string key = metadata::_backup_encryption_key();
    stored.push_back(enc_path);
    // A repository file that this host can open directly is encrypted in place. Otherwise it is
    // fetched to a temporary folder, sealed there and uploaded.
    if (is_file(plain_repo_path)) {
      db_engines::encrypt_native_file(plain_repo_path, enc_path, key, prog);
    } else {
      auto tmp = util::ScopedTempPath::folder(core::_app_temp_root(), "native-enc_");
      const std::string local_plain = (tmp.path() / file_name).string();
      const std::string local_enc = (tmp.path() / enc_name).string();
      store.get(plain_repo_path, local_plain);
      db_engines::encrypt_native_file(local_plain, local_enc, key, prog);
      store.put(local_enc, enc_path);
    }
    // Only the sealed file stays in the repository.
    try {
      store.remove(plain_repo_path);
    } catch (...) {
      fs::remove(plain_repo_path, ec);
    }
    // The plain copy was the first path listed, so this leaves only the sealed one for the guard.
    // A new push_back ahead of it would make this line drop the wrong path.
    stored.erase(stored.begin());
    final_path = enc_path;
    storage_name = enc_name;
    encrypted = true;
  }

  // This is the size of the file as finally stored, sealed or plain. It goes into size_bytes,
  // which the restore hands to the decryption of a sealed file.
  const auto size = store.size(final_path);
  if (size <= 0) throw std::runtime_error("Native backup file stored empty: " + storage_name + ".");

  // Only pure digits are stored as an LSN; a null, blank or otherwise formed value becomes an
  // empty parameter, just like a missing parent.
  const auto lsn = [](const db_engines::odbc::Value& v) -> db::Param {
    if (db_engines::odbc::is_null(v)) return db::Param{};
    std::string t = util::trim(db_engines::odbc::to_text(v));
    if (t.empty() || !util::is_all_digits(t)) return db::Param{};
    return db::txt(t);
  };
  const auto& h = result.header;
  const std::string finished_at =
      iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  const ordered_json extras = {{"sql_disk", sql_disk},
                               {"host_path", host_path},
                               {"encrypted", encrypted},
                               {"plain_file_name", file_name}};
  long long artifact_id = 0;
  {
    auto c = db::Conn::open(5);
    // storage_name and final_path name the sealed file when encryption was asked for; the plain
    // name survives only in the extras.
    const auto rows = c.exec(
        "INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, "
        "parent_artifact_id, file_name, storage_path, size_bytes, first_lsn, last_lsn, checkpoint_lsn, "
        "database_backup_lsn, started_at, finished_at, status, engine, format, extras_json) VALUES ($1, $2, $3, "
        "$4::uuid, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, 'OK', 'mssql', 'native', $16) RETURNING id",
        {db::num(req.server_id), db::num(rid.value_or(0)), db::txt(db), db::txt(set_id), db::txt(btype),
         parent ? db::num(*parent) : db::Param{}, db::txt(storage_name), db::txt(final_path), db::num(size),
         lsn(h.first_lsn), lsn(h.last_lsn), lsn(h.checkpoint_lsn), lsn(h.database_backup_lsn), db::txt(started_at),
         db::txt(finished_at), db::txt(extras.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))});
    // at() throws when no row came back, and the guard then still removes the stored file.
    artifact_id = std::stoll(*rows.at(0).at(0));
  }
  // From here on the stored file belongs to the catalogue row and must stay, even if a later step
  // throws.
  undo.done = true;

  // The repository copy is catalogued: the server's own file has done its job.
  if (!fs::remove(host_path, ec) && ec)
    spdlog::warn("native backup: could not remove the server-side file {}: {}", host_path, ec.message());

  prog(100, "Native MSSQL " + btype + " saved: " + storage_name);
  auth::log_audit(user, "native_backup", db + " " + btype + " → " + storage_name, true);
  // size_kb rounds down but never to 0 for a stored file: 500 bytes give 1, and 2,560 bytes give
  // 2.
  return ordered_json{{"ok", true},
                      {"db", db},
                      {"backup_type", btype},
                      {"file", storage_name},
                      {"path", final_path},
                      {"size_bytes", size},
                      {"size_kb", size == 0 ? 0 : std::max<long long>(1, size / 1024)},
                      {"backup_set_id", set_id},
                      {"artifact_id", artifact_id},
                      {"encrypted", encrypted},
                      {"status", "OK"},
                      {"compression_info", encrypted ? "NATIVE+AES" : "NATIVE"},
                      {"server_id", req.server_id},
                      {"repository_id", rid ? ordered_json(*rid) : ordered_json(nullptr)}};
}

}  // namespace brenmoor::app::native
