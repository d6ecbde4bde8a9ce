/*
 * Finds the pg_dump, psql, pg_dumpall and pg_restore that fit a server. _pg_tools merges
 * credentials, stored settings and the base configuration into one request; resolve_pg_tools lists
 * the installed clients by major version, asks the server for its own, picks the same major or the
 * next newer one and turns it into four paths. Client scans and server versions are cached
 * process-wide, each under its own mutex, which is not held while folders are scanned, programs
 * run or connections open. A server that cannot be asked does not stop the selection: the newest
 * client is taken.
 */
#include "db_engines/postgres/pg_tool_selector.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <pqxx/pqxx>
#include <cctype>
#include <stdexcept>

#include "base/config.h"
#include "base/served_text.h"
#include "base/translations.h"
#include "db_engines/child_process.h"
#include "db_engines/engine_traits.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/preflight.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

// Guards g_roots; readers go through roots(), which hands out a copy so that a scan runs without
// the lock.
std::mutex g_roots_mutex;
PgScanRoots g_roots;

std::mutex _CLIENT_SCAN_CACHE_LOCK;
// Entries have no expiry: a client installed later shows up after _clear_client_scan_cache or
// under a different key.
std::map<std::string, ClientMap> _CLIENT_SCAN_CACHE;

struct VersionEntry {
  int major = 0;
  int minor = 0;
  // Seconds since the epoch at which the entry was stored, compared with the cache's lifetime on
  // each read.
  double ts = 0;
};
std::mutex _SERVER_VERSION_CACHE_LOCK;
std::map<std::string, VersionEntry> _SERVER_VERSION_CACHE;

PgScanRoots roots() {
  std::lock_guard lock(g_roots_mutex);
  return g_roots;
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty first part must give `b` alone; adding the slash would turn a relative name into a path
// from the root.
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool regular_file(const std::string& p) {
  // The error_code form makes a missing or unreadable path come back as false where the other
  // overload would throw.
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}


const char* dump_name(bool linux) { return linux ? "pg_dump" : "pg_dump.exe"; }

// Runs `<program> --version`; the trimmed stdout, else stderr. nullopt when it could not run.
struct VersionRun {
  int exit_code = -1;
  std::string text;
};
// A program that hangs is given eight seconds and then counts as not run, so one broken client
// cannot block a scan. The exit code is passed on, and each caller decides whether it matters.
std::optional<VersionRun> run_version(const std::string& program) {
  try {
    ChildRequest req;
    req.argv = {program, "--version"};
    req.env = minimal_child_environment();
    req.capture_stdout = true;
    req.timeout = std::chrono::seconds(8);
    req.terminate_grace = std::chrono::milliseconds(500);
    ChildResult r = run_child(req);
    if (r.timed_out) return std::nullopt;
    std::string out = util::trim(utf8_replace_invalid(r.stdout_text));
    if (out.empty()) out = util::trim(r.stderr_text);
    return VersionRun{r.exit_code, out};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The names come in the order the directory iterator yields them, which is unspecified; the
// callers file them in a map keyed by major. An error ends the loop with the names read so far.
std::vector<std::string> sorted_dir_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

int to_major(const std::string& digits) {
  // "017" is 17; absurdly long digit runs are no major at all.
  if (digits.size() > 6) return -1;
  // Six digits fit an int, so stoi cannot overflow; the callers have checked that the text is all
  // digits.
  return std::stoi(digits);
}

// The prefix keeps an absent value ("n") apart from an empty one ("s") in the cache key.
std::string key_part(const std::optional<std::string>& v) { return v ? "s" + *v : "n"; }

}  // namespace

PgVersion parse_pg_version_string(std::optional<std::string_view> version_text) {
  // The client programs print "pg_dump (PostgreSQL) 15.20", the server "PostgreSQL 15.20 on ...":
  // both are read.
  // "PostgreSQL" [")"] blanks digits ["." digits], read by hand on a bounded text: a regular
  // expression recurses once per character.
  const std::string raw(version_text.value_or(""));
  const std::string text = util::trim(raw);
  // Quotes at most 200 bytes of the input, so a huge text does not end up whole in the message.
  const auto refuse = [&]() {
    return std::invalid_argument("Nie rozpoznano wersji PostgreSQL: " + quoted_form(raw.substr(0, 200)));
  };
  if (text.size() > 4096) throw refuse();
  // Length of the digit run at `from`; 0 when there is none or the text has ended.
  const auto digits = [&](std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  // An occurrence not followed by blanks and a digit is passed over and the next one tried. In
  // "pg_dump (PostgreSQL) 15.20" the word is at 9, the ")" at 19 and the digits start at 21, which
  // gives 15 and 20.
  for (std::size_t at = text.find("PostgreSQL"); at != std::string::npos; at = text.find("PostgreSQL", at + 1)) {
    std::size_t i = at + 10;
    if (i < text.size() && text[i] == ')') ++i;
    const std::size_t blanks_from = i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == blanks_from) continue;
    const std::size_t major = digits(i);
    if (major == 0) continue;
    std::size_t minor = 0;
    if (i + major < text.size() && text[i + major] == '.') minor = digits(i + major + 1);
    // Longer runs are refused so that the two stoi calls below stay in range.
    if (major > 6 || minor > 6) throw refuse();
    PgVersion v;
    v.major = std::stoi(text.substr(i, major));
    // The minor is optional: "PostgreSQL 16beta1" has no dot after 16 and reads as 16 and 0.
    v.minor = minor ? std::stoi(text.substr(i + major + 1, minor)) : 0;
    return v;
  }
  throw refuse();
}

// A folder counts as a client by its pg_dump alone; the other three tools are looked for when the
// paths are built.
bool _pg_dump_exists(const std::string& bin_dir, bool runtime_is_linux) {
  if (bin_dir.empty()) return false;
  return regular_file(join(bin_dir, dump_name(runtime_is_linux)));
}

// Learns the major by running pg_dump. A missing file, a timeout, a non-zero exit or an unreadable
// text all give nothing, so callers can skip the folder.
std::optional<int> _read_client_major_from_dump(const std::string& bin_dir, bool runtime_is_linux) {
  const std::string program = join(bin_dir, dump_name(runtime_is_linux));
  if (bin_dir.empty() || !regular_file(program)) return std::nullopt;
  auto run = run_version(program);
  if (!run || run->exit_code != 0 || run->text.empty()) return std::nullopt;
  std::string text = run->text;
  // A version text without the product name is reduced to its last word: "pg_dump 16.2" becomes
  // "PostgreSQL 16.2", which the parser accepts.
  if (text.find("PostgreSQL") == std::string::npos) {
    auto pos = text.find_last_of(" \t\r\n");
    text = "PostgreSQL " + (pos == std::string::npos ? text : text.substr(pos + 1));
  }
  try {
    return parse_pg_version_string(text).major;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Looks at tools/postgres/bin, whose major has to be asked of the program, and at
// tools/postgres/<major>/bin, whose major is the folder's name. The numbered folders come second
// and replace the single one for the same major.
ClientMap _scan_bundled_tools(const std::string& base_dir, bool runtime_is_linux) {
  ClientMap out;
  const std::string root = join(join(base_dir, "tools"), "postgres");
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  const std::string single = join(root, "bin");
  if (_pg_dump_exists(single, runtime_is_linux)) {
    if (auto major = _read_client_major_from_dump(single, runtime_is_linux)) out[*major] = single;
  }
  for (const auto& name : sorted_dir_names(root)) {
    if (!util::is_all_digits(name)) continue;
    const std::string cand = join(join(root, name), "bin");
    const int major = to_major(name);
    if (major >= 0 && _pg_dump_exists(cand, runtime_is_linux)) out[major] = cand;
  }
  return out;
}

ClientMap _scan_linux_pgdg() {
  ClientMap out;
  const std::string base = roots().linux_pgdg;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return out;
  for (const auto& name : sorted_dir_names(base)) {
    if (!util::is_all_digits(name)) continue;
    const std::string cand = join(join(base, name), "bin");
    const int major = to_major(name);
    if (major >= 0 && _pg_dump_exists(cand, true)) out[major] = cand;
  }
  // The pg_dump on PATH fills a gap at most: try_emplace keeps a numbered folder already found for
  // that major.
  const std::string on_path = find_on_path("pg_dump");
  if (!on_path.empty()) {
    const std::string dir = fs::path(on_path).parent_path().string();
    if (auto major = _read_client_major_from_dump(dir, true)) out.try_emplace(*major, dir);
  }
  return out;
}

ClientMap _scan_windows_program_files() {
  ClientMap out;
  const std::string root = roots().windows_program_files;
  // Tries fixed folder names and does not list the root, so a major outside 9 to 19 is not found
  // here.
  for (int major = 9; major <= 19; ++major) {
    const std::string cand = join(join(root, std::to_string(major)), "bin");
    if (_pg_dump_exists(cand, false)) out[major] = cand;
  }
  return out;
}

void set_pg_scan_roots_for_tests(const PgScanRoots& r) {
  {
    std::lock_guard lock(g_roots_mutex);
    g_roots = r;
  }
  // The roots are not part of the cache key, so results from the old ones would still be served
  // without this. The roots' lock is released first, so the two mutexes are not held together.
  _clear_client_scan_cache();
}

void _clear_client_scan_cache() {
  std::lock_guard lock(_CLIENT_SCAN_CACHE_LOCK);
  _CLIENT_SCAN_CACHE.clear();
}

// Gives the client folders by major. On Linux they come from the versioned folders and PATH,
// elsewhere from the bundled tools and, if asked for, Program Files; the user's own folder is
// applied last. Threads that miss the cache together each scan and store.
ClientMap list_available_pg_clients(const std::string& base_dir, bool runtime_is_linux,
                                    const std::optional<std::string>& user_pg_bin,
                                    bool include_program_files) {
  const std::string user = user_pg_bin.value_or("");
  // The unit separator between the fields keeps different arguments from running together into the
  // same key.
  const std::string cache_key = base_dir + '\x1f' + (runtime_is_linux ? "1" : "0") + '\x1f' + user + '\x1f' +
                                (include_program_files ? "1" : "0");
  {
    std::lock_guard lock(_CLIENT_SCAN_CACHE_LOCK);
    if (auto it = _CLIENT_SCAN_CACHE.find(cache_key); it != _CLIENT_SCAN_CACHE.end()) return it->second;
  }
  ClientMap found;
  if (runtime_is_linux) {
    found = _scan_linux_pgdg();
  } else {
    found = _scan_bundled_tools(base_dir, false);
    if (include_program_files) {
      // try_emplace lets a bundled client win over one in Program Files with the same major.
      for (auto& [major, dir] : _scan_windows_program_files()) found.try_emplace(major, dir);
    }
  }
  if (!user.empty() && _pg_dump_exists(user, runtime_is_linux)) {
    // Plain assignment, so the user's folder replaces whatever was found for its major; the others
    // stay available.
    if (auto major = _read_client_major_from_dump(user, runtime_is_linux)) found[*major] = user;
  }
  {
    std::lock_guard lock(_CLIENT_SCAN_CACHE_LOCK);
    _CLIENT_SCAN_CACHE[cache_key] = found;
  }
  return found;
}

// The folder list may come from the cache, but the labels do not: each call runs --version once
// for each client that is present.
nlohmann::ordered_json describe_available_clients(const std::string& base_dir, bool runtime_is_linux,
                                                  const std::optional<std::string>& user_pg_bin,
                                                  bool include_program_files) {
  const ClientMap available =
      list_available_pg_clients(base_dir, runtime_is_linux, user_pg_bin, include_program_files);
  nlohmann::ordered_json clients = nlohmann::ordered_json::array();
  nlohmann::ordered_json majors = nlohmann::ordered_json::array();
  for (const auto& [major, dir] : available) {
    const std::string dump = join(dir, dump_name(runtime_is_linux));
    nlohmann::ordered_json entry;
    entry["major"] = major;
    entry["bin_dir"] = dir;
    entry["pg_dump"] = dump;
    // Stays null when the program is gone, could not run or printed nothing; the client is listed
    // all the same.
    entry["version_label"] = nullptr;
    if (regular_file(dump)) {
      if (auto run = run_version(dump); run && !run->text.empty()) entry["version_label"] = run->text;
    }
    clients.push_back(std::move(entry));
    majors.push_back(major);
  }
  nlohmann::ordered_json out;
  out["platform"] = runtime_is_linux ? "linux" : "windows";
  out["clients"] = std::move(clients);
  out["majors"] = std::move(majors);
  return out;
}

// ---- server version ----

PgVersion detect_server_pg_version(const std::optional<std::string>& host,
                                   const std::optional<std::string>& port,
                                   const std::optional<std::string>& user,
                                   const std::optional<std::string>& password, int connect_timeout) {
  // A missing or blank port and "0" both mean 5432. Anything but digits, or more than five of
  // them, throws before a connection is tried.
  int port_number = 5432;
  if (port && !util::trim(*port).empty()) {
    const std::string p = util::trim(*port);
    if (!util::is_all_digits(p) || p.size() > 5) throw std::invalid_argument("Invalid port: " + *port);
    port_number = std::stoi(p);
    if (port_number == 0) port_number = 5432;
  }
  PgParams params;
  // An empty host is left out of the parameters, not passed on as an empty value.
  if (host && !host->empty()) params["host"] = *host;
  params["port"] = std::to_string(port_number);
  params["user"] = (user && !user->empty()) ? *user : "postgres";
  params["password"] = password.value_or("");
  params["dbname"] = "postgres";
  auto conn = pg_connect(params, server_query_limits(connect_timeout));
  std::string text;
  {
    pqxx::nontransaction tx(*conn);
    // The schema prefix makes the call independent of the login's search_path, where another
    // version() could be found first.
    auto res = tx.exec("SELECT pg_catalog.version()");
    if (!res.empty() && !res[0][0].is_null()) text = res[0][0].c_str();
  }
  // The block above ends first, because the transaction object must be gone before its connection
  // closes.
  conn->disconnect();
  if (text.empty()) throw std::runtime_error(base::served_text("The PostgreSQL server did not return its version."));
  return parse_pg_version_string(text);
}

std::string _server_version_cache_key(std::optional<int> server_id, const std::optional<std::string>& host,
                                      const std::optional<std::string>& port,
                                      const std::optional<std::string>& user) {
  // With an id, host, port and user are not part of the key, so a server whose address changes
  // keeps its cached version until the entry expires. The prefixes keep the two kinds of key
  // apart.
  if (server_id) return "id:" + std::to_string(*server_id);
  return "hpu:" + key_part(host) + '\x1f' + key_part(port) + '\x1f' + key_part(user);
}

std::optional<PgVersion> _cache_get_server_version(const std::string& server_key, std::optional<double> now) {
  const double clock = now.value_or(wall_clock());
  std::lock_guard lock(_SERVER_VERSION_CACHE_LOCK);
  auto it = _SERVER_VERSION_CACHE.find(server_key);
  // An entry exactly as old as the limit has expired. Expired entries stay in the map until a new
  // version overwrites them.
  if (it == _SERVER_VERSION_CACHE.end() || !(clock - it->second.ts < _SERVER_VERSION_CACHE_TTL))
    return std::nullopt;
  return PgVersion{it->second.major, it->second.minor};
}

void _cache_set_server_version(const std::string& server_key, int major, int minor,
                               std::optional<double> now) {
  std::lock_guard lock(_SERVER_VERSION_CACHE_LOCK);
  _SERVER_VERSION_CACHE[server_key] = VersionEntry{major, minor, now.value_or(wall_clock())};
}

PgVersion get_server_pg_version(const std::optional<std::string>& host,
                                const std::optional<std::string>& port,
                                const std::optional<std::string>& user,
                                const std::optional<std::string>& password, std::optional<int> server_id,
                                int connect_timeout) {
  const std::string key = _server_version_cache_key(server_id, host, port, user);
  if (auto cached = _cache_get_server_version(key)) return *cached;
  // An exception leaves before anything is stored, so a failed detection is not cached and the
  // next call tries again. The lock is free meanwhile, so two callers may both ask the server.
  PgVersion v = detect_server_pg_version(host, port, user, password, connect_timeout);
  _cache_set_server_version(key, v.major, v.minor);
  return v;
}

// pg_dump refuses a server of a newer major than its own, so the choice is the same major or the
// nearest above. With 13, 16 and 17 installed, server 15 gets 16 and server 18 gets nothing.
std::optional<int> select_client_major(int server_major, const ClientMap& available) {
  if (available.empty()) return std::nullopt;
  if (available.count(server_major)) return server_major;
  auto it = available.upper_bound(server_major);
  if (it == available.end()) return std::nullopt;
  return it->first;
}

void to_json(nlohmann::ordered_json& j, const PgToolSelection& s) {
  // An absent number is written as null, so the key is present in either case.
  auto opt = [](const std::optional<int>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  j = nlohmann::ordered_json{{"pg_dump", s.pg_dump},
                             {"psql", s.psql},
                             {"pg_dumpall", s.pg_dumpall},
                             {"pg_restore", s.pg_restore},
                             {"bin_dir", s.bin_dir},
                             {"client_major", opt(s.client_major)},
                             {"server_major", opt(s.server_major)},
                             {"server_minor", opt(s.server_minor)},
                             {"selection_reason", s.selection_reason},
                             {"available_majors", s.available_majors}};
}

PgToolSelection resolve_pg_tools(const PgToolsRequest& rq) {
  // Calling an empty std::function throws, so a request without this check gets one that finds no
  // path to be a Windows one.
  auto looks_windows = rq.stored_pg_path_looks_windows
                           ? rq.stored_pg_path_looks_windows
                           : std::function<bool(const std::optional<std::string>&)>(
                                 [](const std::optional<std::string>&) { return false; });
  std::optional<std::string> effective_user_bin = rq.user_pg_bin;
  // Inside the container, or when a Linux host holds a path stored on Windows, the configured
  // folder cannot be used here and drops out before the scan.
  if (rq.docker_lab || (rq.runtime_is_linux && looks_windows(rq.user_pg_bin))) effective_user_bin.reset();

  const ClientMap available =
      list_available_pg_clients(rq.base_dir, rq.runtime_is_linux, effective_user_bin, !rq.runtime_is_linux);

  PgToolSelection sel;
  // Without a host or a user the server is not asked, and server_major stays empty just as after a
  // failed connection.
  if (rq.host && !rq.host->empty() && rq.user) {
    try {
      PgVersion v = get_server_pg_version(rq.host, rq.port, rq.user, rq.password, rq.server_id);
      sel.server_major = v.major;
      sel.server_minor = v.minor;
    } catch (const std::exception& e) {
      spdlog::warn("Nie wykryto wersji PostgreSQL ({}:{}): {}", *rq.host, rq.port.value_or("None"),
                   safe_pg_error_message(e));
    }
  }

  // When no client was listed neither branch runs, and selection_reason keeps its initial value.
  if (sel.server_major && !available.empty()) {
    sel.client_major = select_client_major(*sel.server_major, available);
    sel.selection_reason = !sel.client_major                        ? "no_compatible_client"
                           : *sel.client_major == *sel.server_major ? "exact_major"
                                                                    : "newer_client";
  } else if (!available.empty()) {
    // The map is ordered by major, so its last entry is the newest client.
    sel.client_major = available.rbegin()->first;
    sel.selection_reason = "default_newest";
  }

  std::string folder;
  const std::string eff = effective_user_bin.value_or("");
  const std::string user_bin = rq.user_pg_bin.value_or("");
  // The chosen client's folder comes first, then the user's if it holds a pg_dump. The second case
  // is also reached when every listed client is older than the server.
  if (sel.client_major && !available.empty() && available.count(*sel.client_major)) {
    folder = available.at(*sel.client_major);
  } else if (!eff.empty() && _pg_dump_exists(eff, rq.runtime_is_linux)) {
    folder = eff;
  } else if (!rq.runtime_is_linux && !user_bin.empty() && _pg_dump_exists(user_bin, false)) {
    folder = user_bin;
  }

  // The order is fixed: paths[0] to paths[3] are assigned by position below, and index 2 is also
  // where the pg_dumpall override goes.
  static const char* const kTools[] = {"pg_dump", "psql", "pg_dumpall", "pg_restore"};
  std::string paths[4];
  if (rq.runtime_is_linux) {
    if (!folder.empty()) {
      for (int i = 0; i < 4; ++i) {
        paths[i] = join(folder, kTools[i]);
        // A tool absent from the folder is taken from PATH; with no hit there the folder's path
        // stays, although no such file exists. bin_dir names the folder either way.
        if (!regular_file(paths[i])) {
          if (auto hit = find_on_path(kTools[i]); !hit.empty()) paths[i] = hit;
        }
      }
      sel.bin_dir = folder;
    } else {
      for (int i = 0; i < 4; ++i) {
        auto hit = find_on_path(kTools[i]);
        // The /usr/bin path is a last resort and is not checked, so the failure shows when the
        // tool is run.
        paths[i] = hit.empty() ? std::string("/usr/bin/") + kTools[i] : hit;
      }
      sel.bin_dir = fs::path(paths[0]).parent_path().string();
      // Fills in the major of the pg_dump that will really run; selection_reason is left as
      // decided above.
      if (!sel.client_major) sel.client_major = _read_client_major_from_dump(sel.bin_dir, true);
    }
  } else {
    // Without a folder the paths still come out complete, pointing to the user's folder or the
    // bundled bin, whether or not the files exist.
    if (folder.empty())
      folder = !user_bin.empty() ? user_bin : join(join(join(rq.base_dir, "tools"), "postgres"), "bin");
    for (int i = 0; i < 4; ++i) paths[i] = join(folder, std::string(kTools[i]) + ".exe");
    const std::string dumpall = rq.user_pg_dumpall_path.value_or("");
    // A separately configured pg_dumpall is honoured on Windows, and there if the file exists; the
    // Linux branch does not read it.
    if (!dumpall.empty() && regular_file(dumpall)) paths[2] = dumpall;
    sel.bin_dir = folder;
  }
  sel.pg_dump = paths[0];
  sel.psql = paths[1];
  sel.pg_dumpall = paths[2];
  sel.pg_restore = paths[3];
  for (const auto& [major, dir] : available) sel.available_majors.push_back(major);
  return sel;
}

// ---- the panel's wrapper ----

bool _runtime_is_linux() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// Either sign is enough: the environment variable set to exactly "1", or the marker file.
bool _docker_lab_runtime(const std::string& dockerenv_path) {
  const char* v = std::getenv("KELTO_IGNORE_CONFIG_LOCAL");
  if (v && std::string_view(v) == "1") return true;
  return regular_file(dockerenv_path);
}

bool _stored_pg_path_looks_windows(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return false;
  std::string text = *stored;
  std::replace(text.begin(), text.end(), '\\', '/');
  // The lowered copy finds ".exe" in any case, while Program Files is matched in the two spellings
  // below. A path with neither, such as C:\pg\bin, gives false.
  const std::string lower = util::lower_ascii(text);
  return lower.find(".exe") != std::string::npos || text.find("Program Files") != std::string::npos ||
         text.find("program files") != std::string::npos;
}

namespace {

// An empty setting counts as not set, so clearing a field brings the fallback back.
std::optional<std::string> setting_or(const std::optional<std::string>& v,
                                      const std::optional<std::string>& fallback) {
  if (v && !v->empty()) return v;
  return fallback;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Credentials with all four fields blank count as none; a single filled field makes them count.
bool creds_empty(const std::optional<Credentials>& c) {
  return !c || (c->host.empty() && c->port == 0 && c->username.empty() && c->password.empty());
}

}  // namespace

PgToolSettings pg_tool_settings(const SettingLookupFn& opt) {
  PgToolSettings s;
  // An empty lookup function must not be called, so every setting stays unset and the base
  // configuration applies later.
  if (!opt) return s;
  s.pg_bin = opt("pg_bin");
  s.pg_dumpall_path = opt("pg_dumpall_path");
  s.db_host = opt("db_host");
  s.db_port = opt("db_port");
  s.db_user = opt("db_user");
  s.db_password = opt("db_password");
  return s;
}

PgToolSelection _pg_tools(const PgToolSettings& settings, const std::optional<Credentials>& creds,
                          std::optional<int> server_id) {
  PgToolsRequest rq;
  // Credentials are used whole or not at all: a blank field in them is not filled from the
  // settings, so one server's login is not mixed with another's address.
  if (!creds_empty(creds)) {
    rq.host = creds->host;
    // A port of 0 or less stays unset and becomes 5432 when the server is asked.
    if (creds->port > 0) rq.port = std::to_string(creds->port);
    rq.user = login_user("postgres", creds->username);
    rq.password = creds->password;
  } else {
    const base::BaseConfig& cfg = base::base_config();
    rq.host = setting_or(settings.db_host, cfg.SERVER);
    rq.port = setting_or(settings.db_port, std::to_string(cfg.PG_PORT));
    rq.user = setting_or(settings.db_user, std::string("postgres"));
    rq.password = setting_or(settings.db_password, cfg.PGPASSWORD);
  }
  const base::BaseConfig& cfg = base::base_config();
  rq.base_dir = program_folder().string();
  rq.runtime_is_linux = _runtime_is_linux();
  rq.user_pg_bin = setting_or(settings.pg_bin, non_empty(cfg.PG_BIN));
  rq.user_pg_dumpall_path = setting_or(settings.pg_dumpall_path, non_empty(cfg.PG_DUMPALL_PATH));
  rq.server_id = server_id;
  rq.docker_lab = _docker_lab_runtime();
  rq.stored_pg_path_looks_windows = _stored_pg_path_looks_windows;
  return resolve_pg_tools(rq);
}

std::string _pg_executable(const PgToolSettings& settings, std::string_view tool_name,
                           const std::optional<Credentials>& creds, std::optional<int> server_id) {
  std::string key(tool_name);
  // "psql.exe" becomes "psql". The search starts over after each cut, and since every cut shortens
  // the text the loop ends.
  for (auto pos = key.find(".exe"); pos != std::string::npos; pos = key.find(".exe")) key.erase(pos, 4);
  const PgToolSelection sel = _pg_tools(settings, creds, server_id);
  // A name that is none of the other three gets pg_dump, and so does a tool whose path came out
  // empty.
  const std::string* v = key == "psql"         ? &sel.psql
                         : key == "pg_dumpall" ? &sel.pg_dumpall
                         : key == "pg_restore" ? &sel.pg_restore
                                               : &sel.pg_dump;
  return v->empty() ? sel.pg_dump : *v;
}

std::string _pg_dumpall_executable(const PgToolSettings& settings, const std::optional<Credentials>& creds,
                                   std::optional<int> server_id) {
  return _pg_tools(settings, creds, server_id).pg_dumpall;
}

std::string pg_selection_line(const PgToolSelection& sel, std::string_view lang) {
  // With no server version there is nothing to compare, and callers take the empty line as nothing
  // to log.
  if (!sel.server_major) return {};
  const std::string srv = std::to_string(*sel.server_major);
  const std::string client = sel.client_major ? std::to_string(*sel.client_major) : "?";
  std::string avail;
  for (int m : sel.available_majors) avail += (avail.empty() ? "" : ", ") + std::to_string(m);
  if (avail.empty()) avail = "-";
  if (sel.selection_reason == "no_compatible_client")
    return base::get_text(
        lang,
        "PostgreSQL server {srv}.x — no pg_dump client >= {srv} (available: {avail}). Reinstall the "
        "application (client tools should be bundled) or contact support.",
        {{"srv", srv}, {"avail", avail}});
  if (sel.selection_reason == "exact_major")
    return base::get_text(lang,
                          "PostgreSQL server {srv}.x → using pg_dump {client} (matching major version).",
                          {{"srv", srv}, {"client", client}});
  if (sel.selection_reason == "newer_client")
    return base::get_text(
        lang, "PostgreSQL server {srv}.x → using pg_dump {client} (newer client; available: {avail}).",
        {{"srv", srv}, {"client", client}, {"avail", avail}});
  // Takes every other reason, including the case where the server's version is known but no client
  // was listed, for which resolve_pg_tools sets none.
  return base::get_text(lang, "PostgreSQL → using pg_dump {client} (default selection).",
                        {{"client", client}});
}

std::string _log_pg_tool_selection(const PgToolSettings& settings, const std::optional<Credentials>& creds,
                                   std::optional<int> server_id, std::string_view lang) {
  const std::string line = pg_selection_line(_pg_tools(settings, creds, server_id), lang);
  if (!line.empty()) spdlog::info("{}", line);
  return line;
}

nlohmann::ordered_json _pg_clients_status(const PgToolSettings& settings) {
  const base::BaseConfig& cfg = base::base_config();
  // The configured folder goes in as stored, without the container and Windows-path checks that
  // resolve_pg_tools applies.
  return describe_available_clients(program_folder().string(), _runtime_is_linux(),
                                    setting_or(settings.pg_bin, non_empty(cfg.PG_BIN)), !_runtime_is_linux());
}

nlohmann::ordered_json _pg_probe_for_creds(const PgToolSettings& settings, const std::optional<Credentials>& creds,
                                           std::optional<int> server_id, std::string_view lang) {
  const PgToolSelection sel = _pg_tools(settings, creds, server_id);
  // Builds the line from the selection at hand; _log_pg_tool_selection would carry out the whole
  // selection a second time.
  const std::string line = pg_selection_line(sel, lang);
  if (!line.empty()) spdlog::info("{}", line);
  auto opt = [](const std::optional<int>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json j;
  j["server_major"] = opt(sel.server_major);
  j["server_minor"] = opt(sel.server_minor);
  j["client_major"] = opt(sel.client_major);
  j["selection_reason"] = sel.selection_reason;
  j["available_majors"] = sel.available_majors;
  j["pg_dump"] = sel.pg_dump;
  j["psql"] = sel.psql;
  j["pg_dumpall"] = sel.pg_dumpall;
  j["pg_restore"] = sel.pg_restore;
  j["message"] = line;
  // False just when every client is older than the server. A server that could not be reached
  // still gives true, with server_major null.
  j["ok"] = sel.selection_reason != "no_compatible_client";
  return j;
}

std::string check_server_status(const std::string& host, int port, const std::string& username,
                                const std::string& password) {
  try {
    PgParams p{{"port", std::to_string(port > 0 ? port : 5432)},
               {"user", username.empty() ? "postgres" : username},
               {"password", password},
               {"dbname", "postgres"}};
    if (!host.empty()) p["host"] = host;
    // Any failure ends in the catch below, so a refused password reads as offline just like a dead
    // host.
    pg_connect(p, server_query_limits(3))->disconnect();
    return "🟢 Online";
  } catch (const std::exception&) {
    return "🔴 Offline";
  }
}

}  // namespace brenmoor::db_engines
