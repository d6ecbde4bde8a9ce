/*
 * Finds what the program needs to know about its host: its own folder, where PostgreSQL and 7-Zip
 * tools may be, and which processes listen on a port. For the last, listening_pids takes socket
 * inodes from the kernel's TCP tables, then searches the descriptors of the processes in /proc for
 * links to those inodes. The netstat and tasklist parsers work only on text handed to them and run
 * no command. The /proc lookups skip processes whose entries cannot be read, so their result
 * depends on the rights of the user.
 */
#include "base/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/env.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::base::platform {
namespace {

// A file that cannot be opened gives an empty string, so a kernel without /proc/net/tcp6 just adds
// no listeners.
std::string read_small(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> on_path(const std::string& prog) {
  std::string path = env_text("PATH");
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry is passed over here, although a shell would take it as the current
    // folder.
    if (dir.empty()) continue;
    fs::path cand = fs::path(dir) / prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
  }
  return std::nullopt;
}

std::string escape_regex(const std::string& s) {
  static const std::string special = R"(\^$.|?*+()[]{}-/)";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

fs::path program_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

fs::path program_dir() {
  auto exe = program_executable();
  // When the link cannot be read, the current folder stands in, so the result then depends on
  // where the process was started.
  if (exe.empty()) return fs::current_path();
  return exe.parent_path();
}

std::optional<fs::path> programdata_brenmoor_dir() {
#ifdef _WIN32
  std::string pd = env_text("ProgramData");
  if (pd.empty()) return std::nullopt;
  return fs::path(pd) / "Brenmoor";
#else
  return std::nullopt;  // Linux installs keep their data in KELTO_DATA_DIR or <program>/data
#endif
}

std::string default_backup_dir(const fs::path& base_dir) {
#ifdef _WIN32
  (void)base_dir;
  return "C:\\Brenmoor\\Backups";
#else
  return (base_dir / "backups").string();
#endif
}

ClientCandidates client_candidates(const fs::path& base_dir) {
  ClientCandidates c;
  const fs::path own_pg = base_dir / "tools" / "postgres" / "bin";
  // Newest first: the folder lists below keep this order, with the program's own tools folder
  // ahead of them.
  const int majors[] = {17, 16, 15, 14};
#ifdef _WIN32
  c.pg_bin.push_back(own_pg.string());
  for (int m : majors) c.pg_bin.push_back("C:\\Program Files\\PostgreSQL\\" + std::to_string(m) + "\\bin");
  c.pg_bin_fallback = "C:\\Program Files\\PostgreSQL\\17\\bin";
  c.pg_dumpall_before_pg_bin = {(own_pg / "pg_dumpall.exe").string()};
  c.pg_dumpall_name = "pg_dumpall.exe";
  for (int m : majors)
    c.pg_dumpall_after_pg_bin.push_back("C:\\Program Files\\PostgreSQL\\" + std::to_string(m) +
                                        "\\bin\\pg_dumpall.exe");
  c.pg_dumpall_fallback = "C:\\Program Files\\PostgreSQL\\17\\bin\\pg_dumpall.exe";
  c.seven_zip = {(base_dir / "tools" / "7zip" / "7z.exe").string(), "C:\\Program Files\\7-Zip\\7z.exe",
                 "C:\\Program Files (x86)\\7-Zip\\7z.exe"};
  c.seven_zip_fallback = "C:\\Program Files\\7-Zip\\7z.exe";
#else
  // Debian: one bin folder per installed postgresql-client-N; 7zz from the 7zip package.
  c.pg_bin.push_back(own_pg.string());
  for (int m : majors) c.pg_bin.push_back("/usr/lib/postgresql/" + std::to_string(m) + "/bin");
  c.pg_bin_fallback = "/usr/lib/postgresql/17/bin";
  c.pg_dumpall_before_pg_bin = {(own_pg / "pg_dumpall").string()};
  c.pg_dumpall_name = "pg_dumpall";
  for (int m : majors)
    c.pg_dumpall_after_pg_bin.push_back("/usr/lib/postgresql/" + std::to_string(m) + "/bin/pg_dumpall");
  c.pg_dumpall_fallback = "/usr/lib/postgresql/17/bin/pg_dumpall";
  c.seven_zip.push_back((base_dir / "tools" / "7zip" / "7zz").string());
  // Only programs found on PATH are added, 7zz ahead of 7z; the fallback below is set without
  // checking that it exists.
  for (const char* prog : {"7zz", "7z"})
    if (auto p = on_path(prog)) c.seven_zip.push_back(*p);
  c.seven_zip_fallback = "/usr/bin/7zz";
#endif
  return c;
}

std::vector<int> parse_netstat_listening_pids(std::string_view output, const std::string& host, int port) {
  std::regex re(
      "^\\s*TCP\\s+" + escape_regex(host) + ":" + std::to_string(port) + "\\s+.*\\s+LISTENING\\s+(\\d+)\\s*$",
      std::regex::icase);
  std::set<int> pids;
  std::stringstream ss{std::string(output)};
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, re, std::regex_constants::match_continuous)) {
      try {
        int pid = std::stoi(m[1].str());
        // Id 0 is dropped, and a number too large for int throws in stoi and is skipped with its
        // line.
        if (pid > 0) pids.insert(pid);
      } catch (const std::exception&) {
      }
    }
  }
  return {pids.begin(), pids.end()};
}

// Returns the first word, in lower case, of the row after the "=" row: "Postgres.exe 4321 Console"
// gives "postgres.exe". Text without such a row, or with nothing after it, gives an empty string.
std::string parse_tasklist_image_name(std::string_view output) {
  std::vector<std::string> lines;
  std::stringstream ss{std::string(output)};
  std::string line;
  while (std::getline(ss, line)) {
    std::string t = trim(line);
    if (!t.empty()) lines.push_back(t);
  }
  // The table: a header row, a row of "=" groups, then the process rows.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // Blank lines were left out above, so the first character exists.
    if (lines[i][0] != '=') continue;
    std::string row = lines[i + 1];
    auto sp = row.find_first_of(" \t");
    return util::lower_ascii(row.substr(0, sp));
  }
  return "";
}

std::vector<unsigned long> parse_proc_net_tcp_listeners(std::string_view text, const std::string& host,
                                                        int port, bool ipv6_table) {
  in_addr want{};
  if (::inet_pton(AF_INET, host.c_str(), &want) != 1) return {};  // a host name never matches
  char want_hex[64];
  if (!ipv6_table) {
    std::snprintf(want_hex, sizeof want_hex, "%08X:%04X", static_cast<unsigned>(want.s_addr), port);
  } else {
    // IPv4-mapped form ::ffff:a.b.c.d as the kernel prints it (four host-order 32-bit words).
    std::snprintf(want_hex, sizeof want_hex, "0000000000000000FFFF0000%08X:%04X",
                  static_cast<unsigned>(want.s_addr), port);
  }
  std::vector<unsigned long> out;
  std::stringstream ss{std::string(text)};
  std::string line;
  std::getline(ss, line);  // header
  while (std::getline(ss, line)) {
    std::stringstream ls(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, tmo, inode;
    // The inode is the tenth field, so the nine before it are read just to reach it; a shorter
    // line is skipped.
    if (!(ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> tmo >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    std::string l = local;
    for (auto& ch : l) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (l != want_hex) continue;
    try {
      out.push_back(std::stoul(inode));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Two steps: the TCP tables give the inodes of matching sockets, then each numeric folder in /proc
// is searched for descriptors that point to one of them. A process with several such descriptors
// is listed once, and processes sharing one socket are all listed.
std::vector<int> listening_pids(const std::string& host, int port) {
  std::set<unsigned long> inodes;
  for (auto [file, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}})
    for (auto i : parse_proc_net_tcp_listeners(read_small(file), host, port, v6)) inodes.insert(i);
  std::set<int> pids;
  // Without a matching socket the costly walk through /proc is avoided.
  if (inodes.empty()) return {};
  DIR* proc = ::opendir("/proc");
  if (!proc) throw std::runtime_error("cannot list /proc");
  while (auto* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The error_code forms keep a process that has ended, or whose fd folder is closed to this
    // user, from throwing; its loop just ends and the next process follows.
    for (fs::directory_iterator it("/proc/" + name + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      auto target = fs::read_symlink(it->path(), lec).string();
      if (lec || target.rfind("socket:[", 0) != 0) continue;
      try {
        // A link reads "socket:[12345]"; the prefix is 8 characters long and stoul stops at the
        // closing bracket, giving 12345.
        if (inodes.count(std::stoul(target.substr(8)))) pids.insert(std::stoi(name));
      } catch (const std::exception&) {
      }
    }
  }
  ::closedir(proc);
  return {pids.begin(), pids.end()};
}

bool is_own_program(int pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // A process that has ended or may not be inspected counts as not our own.
  if (ec) return false;
  auto own = program_executable();
  // A binary replaced on disk shows up as "<path> (deleted)" in the older instance.
  auto strip = [](std::string p) {
    const std::string mark = " (deleted)";
    if (p.size() > mark.size() && p.compare(p.size() - mark.size(), mark.size(), mark) == 0)
      p.resize(p.size() - mark.size());
    return p;
  };
  // Both paths are stripped, since the file of this very process may be the one that was replaced.
  return !own.empty() && strip(exe.string()) == strip(own.string());
}

// True means the signal was sent, not that the process is already gone. SIGKILL cannot be caught,
// so the target does no clean-up. The id must be above 0, because kill takes 0 and negative values
// as groups of processes.
bool kill_process(int pid) { return ::kill(pid, SIGKILL) == 0; }

}  // namespace brenmoor::base::platform
