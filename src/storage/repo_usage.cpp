/*
 * Measures how full the repositories are and keeps the resulting rows in one process-wide cache.
 * get_repo_usage answers from that cache; on a miss it computes quick figures without a scan,
 * installs them and starts a background refresh that later replaces them with full ones.
 * _compute_repo_usage reads the repository rows, builds a handle per row and runs a replaceable
 * table of file operations on it. Backup bytes in folders are summed by a separate walker, which
 * shares a WalkState with the computation waiting for it. The cache pointer and the running flag
 * share one mutex; the operation table has its own.
 */
#include "storage/repo_usage.h"

#include <spdlog/spdlog.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/test_hooks.h"
#include "metadata/text_util.h"
#include "storage/paths/root_form.h"
#include "storage/repo_io.h"
#include "storage/repository.h"
#include "util/background.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::storage {

using namespace metadata;  // the catalogue and its secrets

namespace {

// Guards the cache pointer and the running flag, and g_refresh_done is waited on with it. It is
// held for short reads and writes, not across a measurement.
std::mutex g_repo_usage_lock;
RepoUsageList g_repo_usage_cache;  // null: not computed
bool g_repo_usage_refresh_running = false;
std::condition_variable g_refresh_done;

std::mutex g_ops_lock;
// A computation takes this pointer once and hands it to its walkers, so replacing the table midway
// leaves a running scan on the functions it started with.
std::shared_ptr<const RepoFileOps> g_ops;
std::atomic<double> g_share_timeout{600.0};
std::atomic<double> g_local_timeout{60.0};

std::shared_ptr<const RepoFileOps> ops() {
  std::lock_guard<std::mutex> g(g_ops_lock);
  if (!g_ops) g_ops = std::make_shared<const RepoFileOps>(storage_repo_file_ops());
  return g_ops;
}

void install(RepoUsageList list) {
  std::lock_guard<std::mutex> g(g_repo_usage_lock);
  g_repo_usage_cache = std::move(list);
}

// Shared by the computation and one walker thread.
struct WalkState {
  std::string stored_path;
  // A placeholder until the computation assigns the real handle, which has to happen before the
  // walker starts because this field has no lock.
  Repository repo = Repository::at_root("");
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m and set from both sides: by the walker when it ends, and by the waiter when time
  // runs out, which makes it the stop signal too.
  bool done = false;
  // Atomic because after a timeout the waiter reads the sum while the walker may still be adding
  // to it.
  std::atomic<std::int64_t> sum{0};

  bool is_done() {
    if (util::background_work().stopping()) return true;  // the process is ending
    std::lock_guard<std::mutex> g(m);
    return done;
  }
  // The flag changes under m, so the waiter cannot test it, miss the notification and then sleep
  // through it.
  void set_done() {
    {
      std::lock_guard<std::mutex> g(m);
      done = true;
    }
    cv.notify_all();
  }
};

// The first matching ending returns, so "DB.SQL.GZ" counts once although both ".sql.gz" and ".gz"
// fit its lower-case form.
bool counted(const std::string& name) {
  const std::string l = util::lower_ascii(name);
  for (const auto& ext : repo_usage_backup_exts())
    if (l.size() >= ext.size() && l.compare(l.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

// Proves a share before it is measured (its session, `net use` on Windows); the answer is not needed.
void prove(const Repository& repo, const char* where, const std::string& stored) {
  // A failed proof is not fatal: the folder test that follows decides whether the repository gets
  // measured.
  try {
    (void)repo.reachable();
  } catch (const std::exception& e) {
    spdlog::debug("_compute_repo_usage ensure_repo_access{} {}: {}", where, text::quoted(stored), e.what());
  }
}

// Both pointers are taken by value because the walker can outlive the computation that started it;
// they keep the state and the functions alive until it returns.
void walk(std::shared_ptr<WalkState> st, std::shared_ptr<const RepoFileOps> o) {
  // The walker's thread works with the handle it was given: the row's login is inside it.
  prove(st->repo, " walk", st->stored_path);
  try {
    o->walk(st->repo, [&](const std::string& folder, const std::vector<std::string>& files) {
      if (st->is_done()) return false;
      for (const auto& f : files) {
        // This leaves only the file loop. The visitor still returns true, and the check at the
        // next folder then ends the walk.
        if (st->is_done()) break;
        if (!counted(f)) continue;
        // Caught per file, so one bad entry costs its own size and not the rest of the folder.
        try {
          st->sum += o->getsize(st->repo, o->join(st->repo, folder, f));
        } catch (const std::exception&) {
          // Vanished or unreadable: left out.
        }
      }
      return true;
    });
  } catch (const std::exception& e) {
    spdlog::warn("_compute_repo_usage walk {}: {}", text::quoted(st->stored_path), e.what());
  }
  // Reached after a failed walk too; otherwise the waiter would sit out its whole limit. The bytes
  // summed before the failure stay in the result.
  st->set_done();
}

// The handle a folder row is measured with: its own login; a share row without a user name of its
// own takes the runtime login, as a root without a row does.
Repository folder_handle(int id, const std::string& stored, const std::optional<std::string>& user,
                         const std::string& password) {
  OptText login_user = user;
  std::string login_password = password;
  // Tests for a null user, not an empty one: a row holding an empty user name keeps its own login.
  // User and password are replaced together, so the two sources never mix.
  if (!user) {
    const auto runtime = _repo_credentials(std::nullopt, stored);
    if (runtime.username) {
      login_user = runtime.username;
      login_password = runtime.password.value_or("");
    }
  }
  return Repository::at_root(stored, login_user, login_password, id);
}

// Used for log texts only. "/mnt/a/../b/" becomes "\mnt\b": the ".." removes "a", and the empty
// segment after the last separator is skipped.
std::string display_path(const std::string& stored) {
  if (is_smb_path(stored)) return stored;
  std::string s = stored;
  for (auto& ch : s)
    if (ch == '/') ch = '\\';
  // Collapse repeated separators and resolve "." and ".." segments.
  std::vector<std::string> parts;
  std::string seg;
  const bool absolute = !s.empty() && s[0] == '\\';
  // Runs one step past the end, so a last segment without a trailing separator is stored as well.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\\') {
      if (seg == "..") {
        // With nothing left to remove, ".." is dropped from an absolute path and kept in a
        // relative one: "a/../../b" gives "..\b".
        if (!parts.empty() && parts.back() != "..")
          parts.pop_back();
        else if (!absolute)
          parts.push_back(seg);
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(seg);
      }
      seg.clear();
    } else {
      seg += s[i];
    }
  }
  std::string out = absolute ? "\\" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  return out.empty() ? "." : out;
}

}  // namespace

// nlohmann::json finds this function by argument-dependent lookup, so it must stay in the
// namespace of RepoUsageRow.
void to_json(nlohmann::json& j, const RepoUsageRow& r) {
  j = nlohmann::json{{"id", r.id},
                     {"name", r.name},
                     {"path", r.path},
                     {"total", r.total},
                     {"used", r.used},
                     {"free", r.free},
                     {"used_by_backups", r.used_by_backups}};
}

// Entries must be lower case with their leading dot, because counted() lowers only the file name
// before comparing.
const std::vector<std::string>& repo_usage_backup_exts() {
  // Never destroyed: a usage walk still running while the process exits reads it.
  static const auto* exts = new std::vector<std::string>{".7z", ".sql.7z", ".sql.gz", ".kvz", ".sql",
                                                         ".gz", ".tar",    ".tar.gz", ".bak"};
  return *exts;
}

// Unpacks the struct for the overload that takes four numbers; the argument count selects that
// one, so this does not call itself.
DiskFigures reconcile_repo_disk_usage(DiskFigures vol, std::int64_t used_by_backups) {
  const auto t = reconcile_repo_disk_usage(vol.total, vol.used, vol.free, used_by_backups);
  return DiskFigures{t.total, t.used, t.free};
}

// Works on repo.root() directly through std::filesystem, without the handle's drivers or login.
// bucket_objects stays unset, which is why the computation tests it before calling.
RepoFileOps local_repo_file_ops() {
  RepoFileOps o;
  o.isdir = [](const Repository& repo) {
    if (repo.root().empty()) return false;
    return fs::is_directory(fs::path(repo.root()));
  };
  o.disk_usage = [](const Repository& repo) {
    DiskFigures d;
    const std::string& p = repo.root();
    if (p.empty()) return d;
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0)
      throw fs::filesystem_error("statvfs", fs::path(p), std::error_code(errno, std::generic_category()));
    // statvfs counts f_blocks in units of f_frsize; f_bsize stands in when that field is zero.
    const auto frsize = static_cast<std::int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    d.total = static_cast<std::int64_t>(st.f_blocks) * frsize;
    // Free space uses f_bavail, which leaves out reserved blocks, while used space comes from
    // f_bfree. With 1000 blocks, 100 free and 50 available, used is 900 and free is 50, so the two
    // need not add up to the total.
    d.free = static_cast<std::int64_t>(st.f_bavail) * frsize;
    d.used = static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * frsize;
    return d;
  };
  o.walk = [](const Repository& repo,
              const std::function<bool(const std::string&, const std::vector<std::string>&)>& visit) {
    // Top down, folder by folder; unreadable folders are passed over.
    std::vector<fs::path> pending{fs::path(repo.root())};
    // Subfolders go to the front of the list, which makes the walk depth first: a root with
    // folders a and b, where a holds c, is visited as root, a, c, b.
    while (!pending.empty()) {
      fs::path dir = pending.front();
      pending.erase(pending.begin());
      std::error_code ec;
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      if (ec) continue;
      std::vector<std::string> files;
      std::vector<fs::path> subdirs;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        // A link to a folder is not entered, so a link cycle cannot keep the walk going; its name
        // is listed among the files.
        if (it->is_directory(e2) && !it->is_symlink(e2))
          subdirs.push_back(it->path());
        else
          files.push_back(it->path().filename().string());
      }
      if (!visit(dir.string(), files)) return;
      pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
    }
  };
  o.getsize = [](const Repository&, const std::string& p) {
    return static_cast<std::int64_t>(fs::file_size(fs::path(p)));
  };
  o.join = [](const Repository&, const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
  };
  o.reconcile = [](DiskFigures vol, std::int64_t used_by_backups) {
    return reconcile_repo_disk_usage(vol, used_by_backups);
  };
  return o;
}

RepoFileOps storage_repo_file_ops() {
  // Starts from the local table so that reconcile is inherited; the entries below replace the
  // others.
  RepoFileOps ops = local_repo_file_ops();
  ops.isdir = [](const Repository& repo) { return repo.isdir(repo.root()); };
  ops.disk_usage = [](const Repository& repo) {
    const auto t = repo.usage();
    return DiskFigures{t.total, t.used, t.free};
  };
  ops.walk = [](const Repository& repo,
                const std::function<bool(const std::string&, const std::vector<std::string>&)>& visit) {
    auto w = repo.walk(repo.root());
    // The next folder is requested only after visit returned true, so a stopped scan asks for no
    // more.
    while (auto e = w.next())
      if (!visit(e->root, e->files)) break;
  };
  ops.getsize = [](const Repository& repo, const std::string& p) { return repo.size(p); };
  ops.join = [](const Repository& repo, const std::string& folder, const std::string& name) {
    return repo.below(folder, name);
  };
  ops.bucket_objects = [](const Repository& repo) { return repo.object_sizes(); };
  return ops;
}

void set_repo_file_ops(RepoFileOps o) {
  std::lock_guard<std::mutex> g(g_ops_lock);
  g_ops = std::make_shared<const RepoFileOps>(std::move(o));
}

void set_repo_walk_timeouts(double share_seconds, double local_seconds) {
  // Each limit is read when a repository's scan starts; a wait already under way keeps the value
  // it began with.
  g_share_timeout = share_seconds;
  g_local_timeout = local_seconds;
}

// Returns an empty list when the repositories cannot be read. A repository that cannot be measured
// still gets its row, with zero figures, so one dead root does not hide the others.
std::vector<RepoUsageRow> _compute_repo_usage(bool include_walk) {
  std::vector<db::Row> rows;
  bool with_creds = true;
  try {
    auto c = db::Conn::open(5);
    try {
      rows = c.exec("SELECT id, name, path, username, password FROM repositories");
    } catch (const db::Error& e) {
      if (e.sqlstate() != "42703") throw;  // a layout without the credential columns
      // The fallback rows have three columns, so this flag must keep the loop below from reading
      // columns 3 and 4.
      with_creds = false;
      rows = c.exec("SELECT id, name, path FROM repositories");
    }
  } catch (const std::exception& e) {
    spdlog::warn("_compute_repo_usage: błąd pobierania repozytoriów: {}", e.what());
    return {};
  }
  // Buckets have no folder to walk: their objects are listed instead (by stored config_json).
  std::map<int, std::string> buckets;
  // Queried apart from the main list, so an error here leaves the map empty and the rows already
  // read are still processed.
  try {
    auto c = db::Conn::open(5);
    for (const auto& b : c.exec("SELECT id, config_json FROM repositories WHERE storage_type = 's3'"))
      if (b[0]) buckets[std::stoi(*b[0])] = b[1].value_or("");
  } catch (const std::exception& e) {
    spdlog::debug("_compute_repo_usage: bucket list: {}", e.what());
  }
  auto o = ops();
  std::vector<RepoUsageRow> out;
  for (const auto& r : rows) {
    // An ending process gets the rows finished so far.
    if (util::background_work().stopping()) break;
    RepoUsageRow row;
    row.id = r[0] ? std::stoi(*r[0]) : 0;
    const std::string name = r[1].value_or("");
    const std::string stored = util::trim(r[2].value_or(""));
    std::optional<std::string> user = with_creds ? r[3] : std::nullopt;
    std::string password;
    if (with_creds && r[4] && !r[4]->empty()) {
      auto opened = open_secret(db::Conn::bytea(*r[4]));
      password = opened ? util::trim(*opened) : "";
    }
    row.name = name.empty() ? stored : name;
    row.path = stored;
    if (stored.empty()) {
      out.push_back(row);
      continue;
    }
    if (auto b = buckets.find(row.id); b != buckets.end()) {
      // Bytes held only; a bucket has no size or free space of its own.
      if (include_walk && o->bucket_objects) {
        try {
          RepositoryRecord rec;
          rec.id = row.id;
          rec.path = stored;
          rec.storage_type = kind_text(Kind::s3);
          rec.username = user;
          rec.password = password;
          rec.config_json = b->second;
          for (const auto& [name, size] : o->bucket_objects(Repository::from_record(rec)))
            if (counted(name)) row.used_by_backups += size;
        } catch (const std::exception& e) {
          spdlog::warn("_compute_repo_usage: bucket {}: {}", text::quoted(row.name), e.what());
          row.used_by_backups = 0;
        }
      }
      out.push_back(row);
      continue;
    }
    const Repository repo = folder_handle(row.id, stored, user, password);
    prove(repo, "", stored);
    bool is_dir = false;
    try {
      is_dir = o->isdir(repo);
    } catch (const std::exception&) {
      is_dir = false;
    }
    // No scan starts for a root that did not answer as a folder, so an unreachable share does not
    // use up its scan limit.
    if (!is_dir) {
      out.push_back(row);
      continue;
    }
    DiskFigures vol;
    try {
      vol = o->disk_usage(repo);
    } catch (const std::exception&) {
      // Zero figures do not stop the scan, but a total of zero skips the correction of share
      // figures further down.
      vol = DiskFigures{};
    }
    const bool share = is_smb_path(stored);
    if (include_walk) {
      // The limit holds per repository, not per run: with the defaults, three shares that all run
      // out of time take about 1800 seconds together.
      const double limit = share ? g_share_timeout.load() : g_local_timeout.load();
      try {
        auto st = std::make_shared<WalkState>();
        st->stored_path = stored;
        st->repo = repo;
        if (!util::background_work().start([st, o] { walk(st, o); }))
          throw std::runtime_error("the process is ending");
        // Waited in slices, so an ending process is seen within one of them.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        std::unique_lock<std::mutex> lk(st->m);
        bool finished = false;
        // The wait releases m, which the walker needs for its own checks. A slice begun just
        // before the limit runs to its end, so 60 seconds can become about 60.2.
        while (!finished && std::chrono::steady_clock::now() < until && !util::background_work().stopping())
          finished = st->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return st->done; });
        if (!finished) {
          // Tells the walker to stop at its next check. It is not joined here, since a call on a
          // hanging share may take much longer to return.
          st->done = true;
          spdlog::warn(
              "Repo {} ({}): skan zajętości przerwany po {}s (zwiększ timeout lub sprawdź dostęp SMB)",
              text::quoted(row.name), display_path(stored), static_cast<long long>(limit));
        }
        // After a timeout this is the part summed so far, a lower bound and not zero.
        row.used_by_backups = st->sum.load();
      } catch (const std::exception& e) {
        spdlog::warn("_compute_repo_usage: błąd skanu {}: {}", text::quoted(display_path(stored)), e.what());
        row.used_by_backups = 0;
      }
    }
    // Without a scan the backup sum passed here is 0. Local volumes keep the figures the system
    // reported.
    if (share && vol.total > 0) vol = o->reconcile ? o->reconcile(vol, row.used_by_backups) : vol;
    row.total = vol.total;
    row.used = vol.used;
    row.free = vol.free;
    out.push_back(row);
  }
  return out;
}

std::set<int> _repository_ids_in_db() {
  try {
    auto c = db::Conn::open(5);
    std::set<int> ids;
    for (const auto& r : c.exec("SELECT id FROM repositories"))
      if (r[0]) ids.insert(std::stoi(*r[0]));
    return ids;
  } catch (const std::exception& e) {
    spdlog::debug("_repository_ids_in_db: {}", e.what());
    return {};
  }
}

void refresh_repo_usage_async() {
  {
    std::lock_guard<std::mutex> g(g_repo_usage_lock);
    // Test and set happen under one lock, so two callers cannot both start a refresh.
    if (g_repo_usage_refresh_running) return;
    g_repo_usage_refresh_running = true;
  }
  auto run = [] {
    try {
      spdlog::info("⏳ Przeliczanie zajętości repozytoriów (repo_usage)...");
      auto rows = _compute_repo_usage(true);
      const size_t n = rows.size();
      // Installed as a whole new list; if the computation throws, this line is not reached and the
      // previous cache stays.
      install(std::make_shared<const std::vector<RepoUsageRow>>(std::move(rows)));
      spdlog::info("✅ Zajętość repozytoriów zaktualizowana dla {} repozytoriów.", n);
    } catch (const std::exception& e) {
      spdlog::error("refresh_repo_usage_async: błąd przeliczania repo_usage: {}", e.what());
    }
    {
      std::lock_guard<std::mutex> g(g_repo_usage_lock);
      g_repo_usage_refresh_running = false;
    }
    g_refresh_done.notify_all();
  };
  // Owned and joined before the process state goes; refused once the process is ending.
  if (!util::background_work().start(run)) {
    spdlog::warn("refresh_repo_usage_async: nie udało się uruchomić wątku");
    // The job never ran, so it cannot clear the flag itself; left set, it would block later
    // refreshes and make the test reset wait forever.
    std::lock_guard<std::mutex> g(g_repo_usage_lock);
    g_repo_usage_refresh_running = false;
  }
}

RepoUsageList get_repo_usage() {
  RepoUsageList cached;
  {
    std::lock_guard<std::mutex> g(g_repo_usage_lock);
    cached = g_repo_usage_cache;
  }
  if (!cached) {
    try {
      cached = std::make_shared<const std::vector<RepoUsageRow>>(_compute_repo_usage(false));
    } catch (const std::exception& e) {
      spdlog::warn("get_repo_usage: szybki odczyt repo: {}", e.what());
      cached = std::make_shared<const std::vector<RepoUsageRow>>();
    }
    // Installed before the refresh starts, so that a fast refresh cannot have its full rows
    // overwritten by these quick ones.
    install(cached);
    refresh_repo_usage_async();
    return cached;
  }
  auto ids = _repository_ids_in_db();
  // An empty set may mean a failed query, so it drops nothing.
  if (!ids.empty()) {
    std::vector<RepoUsageRow> kept;
    for (const auto& r : *cached)
      if (ids.count(r.id)) kept.push_back(r);
    if (kept.size() != cached->size()) {
      // Builds a new list because the cached one is const and may still be in the hands of earlier
      // callers.
      cached = std::make_shared<const std::vector<RepoUsageRow>>(std::move(kept));
      install(cached);
      refresh_repo_usage_async();
    }
  }
  return cached;
}

void _invalidate_repo_usage_cache(bool refresh) {
  // Only the cache lets go of the list; callers holding it keep a valid one.
  install(nullptr);
  if (refresh) refresh_repo_usage_async();
}

bool repo_usage_refresh_running() {
  std::lock_guard<std::mutex> g(g_repo_usage_lock);
  return g_repo_usage_refresh_running;
}

void reset_repo_usage_for_tests() {
  std::unique_lock<std::mutex> lk(g_repo_usage_lock);
  // Clearing follows under the same lock, so no refresh can install rows in between. The operation
  // table and the scan limits stay as they were set.
  g_refresh_done.wait(lk, [] { return !g_repo_usage_refresh_running; });
  g_repo_usage_cache = nullptr;
}

}  // namespace brenmoor::storage
