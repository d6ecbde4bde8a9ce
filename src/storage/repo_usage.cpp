#include "storage/repo_usage.h"

#include "storage/repo_access.h"

#include <map>
#include <spdlog/spdlog.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/test_hooks.h"
#include "metadata/text_util.h"
#include "util/background.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::storage {

using namespace metadata;  // the catalogue, its secrets and the thread repository context

namespace {

std::mutex g_repo_usage_lock;
RepoUsageList g_repo_usage_cache;  // null: not computed
bool g_repo_usage_refresh_running = false;
std::condition_variable g_refresh_done;

std::mutex g_ops_lock;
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
  std::string stored_path, user, password;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<std::int64_t> sum{0};

  bool is_done() {
    if (util::background_work().stopping()) return true;  // the process is ending
    std::lock_guard<std::mutex> g(m);
    return done;
  }
  void set_done() {
    {
      std::lock_guard<std::mutex> g(m);
      done = true;
    }
    cv.notify_all();
  }
};

bool counted(const std::string& name) {
  const std::string l = util::lower_ascii(name);
  for (const auto& ext : repo_usage_backup_exts())
    if (l.size() >= ext.size() && l.compare(l.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

void walk(std::shared_ptr<WalkState> st, std::shared_ptr<const RepoFileOps> o) {
  // The walker's own thread gets its own context, cleared when it ends.
  ScopedRepoContext scope(st->stored_path, st->user, st->password);
  try {
    check_repository_access(st->stored_path, st->user, st->password);
  } catch (const std::exception& e) {
    spdlog::debug("_compute_repo_usage ensure_repo_access walk {}: {}", text::quoted(st->stored_path),
                  e.what());
  }
  try {
    o->walk(st->stored_path, st->user, st->password,
            [&](const std::string& folder, const std::vector<std::string>& files) {
              if (st->is_done()) return false;
              for (const auto& f : files) {
                if (st->is_done()) break;
                if (!counted(f)) continue;
                try {
                  st->sum += o->getsize(o->join(folder, f), st->user, st->password);
                } catch (const std::exception&) {
                  // Vanished or unreadable: left out.
                }
              }
              return true;
            });
  } catch (const std::exception& e) {
    spdlog::warn("_compute_repo_usage walk {}: {}", text::quoted(st->stored_path), e.what());
  }
  st->set_done();
}

std::string display_path(const std::string& stored) {
  if (is_smb_path(stored)) return stored;
  std::string s = stored;
  for (auto& ch : s)
    if (ch == '/') ch = '\\';
  // Collapse repeated separators and resolve "." and ".." segments.
  std::vector<std::string> parts;
  std::string seg;
  const bool absolute = !s.empty() && s[0] == '\\';
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\\') {
      if (seg == "..") {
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

void to_json(nlohmann::json& j, const RepoUsageRow& r) {
  j = nlohmann::json{{"id", r.id},
                     {"name", r.name},
                     {"path", r.path},
                     {"total", r.total},
                     {"used", r.used},
                     {"free", r.free},
                     {"used_by_backups", r.used_by_backups}};
}

const std::vector<std::string>& repo_usage_backup_exts() {
  // Never destroyed: a usage walk still running while the process exits reads it.
  static const auto* exts = new std::vector<std::string>{".7z", ".sql.7z", ".sql.gz", ".kvz", ".sql",
                                                         ".gz", ".tar",    ".tar.gz", ".bak"};
  return *exts;
}

DiskFigures reconcile_repo_disk_usage(DiskFigures vol, std::int64_t used_by_backups) {
  if (vol.total <= 0) return vol;
  const std::int64_t margin = std::max<std::int64_t>(268435456, vol.total / 20);
  if (vol.used <= used_by_backups + margin) return vol;
  DiskFigures out = vol;
  out.used = std::max<std::int64_t>(0, used_by_backups);
  out.free = std::max<std::int64_t>(0, vol.total - out.used);
  return out;
}

RepoFileOps local_repo_file_ops() {
  RepoFileOps o;
  o.isdir = [](const std::string& p, const std::string&, const std::string&) {
    if (p.empty()) return false;
    return fs::is_directory(fs::path(p));
  };
  o.disk_usage = [](const std::string& p, const std::string&, const std::string&) {
    DiskFigures d;
    if (p.empty()) return d;
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0)
      throw fs::filesystem_error("statvfs", fs::path(p), std::error_code(errno, std::generic_category()));
    const auto frsize = static_cast<std::int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    d.total = static_cast<std::int64_t>(st.f_blocks) * frsize;
    d.free = static_cast<std::int64_t>(st.f_bavail) * frsize;
    d.used = static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * frsize;
    return d;
  };
  o.walk = [](const std::string& root, const std::string&, const std::string&,
              const std::function<bool(const std::string&, const std::vector<std::string>&)>& visit) {
    // Top down, folder by folder; unreadable folders are passed over.
    std::vector<fs::path> pending{fs::path(root)};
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
        if (it->is_directory(e2) && !it->is_symlink(e2))
          subdirs.push_back(it->path());
        else
          files.push_back(it->path().filename().string());
      }
      if (!visit(dir.string(), files)) return;
      pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
    }
  };
  o.getsize = [](const std::string& p, const std::string&, const std::string&) {
    return static_cast<std::int64_t>(fs::file_size(fs::path(p)));
  };
  o.join = [](const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
  };
  o.reconcile = reconcile_repo_disk_usage;
  return o;
}

void set_repo_file_ops(RepoFileOps o) {
  std::lock_guard<std::mutex> g(g_ops_lock);
  g_ops = std::make_shared<const RepoFileOps>(std::move(o));
}

void set_repo_walk_timeouts(double share_seconds, double local_seconds) {
  g_share_timeout = share_seconds;
  g_local_timeout = local_seconds;
}

std::vector<RepoUsageRow> _compute_repo_usage(bool include_walk) {
  std::vector<db::Row> rows;
  bool with_creds = true;
  try {
    auto c = db::Conn::open(5);
    try {
      rows = c.exec("SELECT id, name, path, username, password FROM repositories");
    } catch (const db::Error& e) {
      if (e.sqlstate() != "42703") throw;  // a layout without the credential columns
      with_creds = false;
      rows = c.exec("SELECT id, name, path FROM repositories");
    }
  } catch (const std::exception& e) {
    spdlog::warn("_compute_repo_usage: błąd pobierania repozytoriów: {}", e.what());
    return {};
  }
  // Buckets have no folder to walk: their objects are listed instead.
  std::map<int, std::string> buckets;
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
          for (const auto& [name, size] : o->bucket_objects(b->second, user.value_or(""), password))
            if (counted(name)) row.used_by_backups += size;
        } catch (const std::exception& e) {
          spdlog::warn("_compute_repo_usage: bucket {}: {}", text::quoted(row.name), e.what());
          row.used_by_backups = 0;
        }
      }
      out.push_back(row);
      continue;
    }
    // Bound for this repository only; the thread's previous context comes back afterwards.
    ScopedRepoContext scope(stored, user, password);
    try {
      check_repository_access(stored, user, password);
    } catch (const std::exception& e) {
      spdlog::debug("_compute_repo_usage ensure_repo_access {}: {}", text::quoted(stored), e.what());
    }
    bool is_dir = false;
    try {
      is_dir = o->isdir(stored, user.value_or(""), password);
    } catch (const std::exception&) {
      is_dir = false;
    }
    if (!is_dir) {
      out.push_back(row);
      continue;
    }
    DiskFigures vol;
    try {
      vol = o->disk_usage(stored, user.value_or(""), password);
    } catch (const std::exception&) {
      vol = DiskFigures{};
    }
    const bool share = is_smb_path(stored);
    if (include_walk) {
      const double limit = share ? g_share_timeout.load() : g_local_timeout.load();
      try {
        auto st = std::make_shared<WalkState>();
        st->stored_path = stored;
        st->user = user.value_or("");
        st->password = password;
        if (!util::background_work().start([st, o] { walk(st, o); }))
          throw std::runtime_error("the process is ending");
        // Waited in slices, so an ending process is seen within one of them.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        std::unique_lock<std::mutex> lk(st->m);
        bool finished = false;
        while (!finished && std::chrono::steady_clock::now() < until && !util::background_work().stopping())
          finished = st->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return st->done; });
        if (!finished) {
          st->done = true;
          spdlog::warn(
              "Repo {} ({}): skan zajętości przerwany po {}s (zwiększ timeout lub sprawdź dostęp SMB)",
              text::quoted(row.name), display_path(stored), static_cast<long long>(limit));
        }
        row.used_by_backups = st->sum.load();
      } catch (const std::exception& e) {
        spdlog::warn("_compute_repo_usage: błąd skanu {}: {}", text::quoted(display_path(stored)), e.what());
        row.used_by_backups = 0;
      }
    }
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
    if (g_repo_usage_refresh_running) return;
    g_repo_usage_refresh_running = true;
  }
  auto run = [] {
    try {
      spdlog::info("⏳ Przeliczanie zajętości repozytoriów (repo_usage)...");
      auto rows = _compute_repo_usage(true);
      const size_t n = rows.size();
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
    install(cached);
    refresh_repo_usage_async();
    return cached;
  }
  auto ids = _repository_ids_in_db();
  if (!ids.empty()) {
    std::vector<RepoUsageRow> kept;
    for (const auto& r : *cached)
      if (ids.count(r.id)) kept.push_back(r);
    if (kept.size() != cached->size()) {
      cached = std::make_shared<const std::vector<RepoUsageRow>>(std::move(kept));
      install(cached);
      refresh_repo_usage_async();
    }
  }
  return cached;
}

void _invalidate_repo_usage_cache(bool refresh) {
  install(nullptr);
  if (refresh) refresh_repo_usage_async();
}

bool repo_usage_refresh_running() {
  std::lock_guard<std::mutex> g(g_repo_usage_lock);
  return g_repo_usage_refresh_running;
}

void reset_repo_usage_for_tests() {
  std::unique_lock<std::mutex> lk(g_repo_usage_lock);
  g_refresh_done.wait(lk, [] { return !g_repo_usage_refresh_running; });
  g_repo_usage_cache = nullptr;
}

}  // namespace brenmoor::storage
