#pragma once
// The places and process commands that differ between Windows and Linux installs. The Windows
// rules (ProgramData, C:\Program Files, tools\ beside the program, netstat/tasklist/taskkill) keep
// their parsers here, tested on fixture text; the Linux implementation answers from the Debian
// locations and /proc.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::base::platform {

//! The absolute folder holding the program (from /proc/self/exe).
std::filesystem::path program_dir();
//! The program's own executable (absolute, symlinks resolved).
std::filesystem::path program_executable();

//! Windows: %ProgramData%\Brenmoor when ProgramData is set; Linux: none.
std::optional<std::filesystem::path> programdata_brenmoor_dir();
//! The default local backup folder (Windows "C:\Brenmoor\Backups"; Linux <program>/backups).
std::string default_backup_dir(const std::filesystem::path& base_dir);

struct ClientCandidates {
  std::vector<std::string> pg_bin;
  std::string pg_bin_fallback;
  std::vector<std::string> pg_dumpall_before_pg_bin;  // the program's own pg_dumpall
  std::string pg_dumpall_name;                        // joined to PG_BIN
  std::vector<std::string> pg_dumpall_after_pg_bin;
  std::string pg_dumpall_fallback;
  std::vector<std::string> seven_zip;
  std::string seven_zip_fallback;
};
//! Candidate lists of the client programs, the program's own tools folder first.
ClientCandidates client_candidates(const std::filesystem::path& base_dir);

// ---- port guard ----

//! Process ids listening on exactly host:port (numeric IPv4 host; a name never matches), ascending.
std::vector<int> listening_pids(const std::string& host, int port);
//! True when `pid` runs this program's executable (a stale instance of the panel).
bool is_own_program(int pid);
//! Ends `pid` forcibly. Returns false when that was refused.
bool kill_process(int pid);

// Windows parsers, kept for their commands' output.
//! The listeners in "netstat -ano -p tcp" output for exactly host:port, distinct, ascending.
std::vector<int> parse_netstat_listening_pids(std::string_view output, const std::string& host, int port);
//! The lower-case image name of the process row in "tasklist /FI "PID eq N"" output, or "".
std::string parse_tasklist_image_name(std::string_view output);
//! Linux: the socket inodes listening on host:port in /proc/net/tcp (or tcp6) text.
std::vector<unsigned long> parse_proc_net_tcp_listeners(std::string_view text, const std::string& host,
                                                        int port, bool ipv6_table);

}  // namespace brenmoor::base::platform
