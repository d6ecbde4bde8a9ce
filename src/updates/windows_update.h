#pragma once
// The Windows installer update as a thin platform layer: the decisions, argument lists and the
// helper script are ours and tested here; the Windows calls sit behind WindowsPlatform, whose
// build for other systems answers that the installer route is not available.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "updates/update_channel.h"

namespace brenmoor::updates {

inline constexpr const char* WINDOWS_SERVICE_NAME = "Brenmoor";
inline constexpr const char* WINDOWS_TASK_NAME = "BrenmoorInAppUpdate";
inline constexpr const char* WINDOWS_POWERSHELL = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr unsigned long DETACHED_FLAGS = 0x9000208;

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

//! What the update needs of Windows. The default build for other systems is not `available`.
class WindowsPlatform {
 public:
  virtual ~WindowsPlatform() = default;
  virtual bool available() const = 0;
  //! IsUserAnAdmin; false on any failure.
  virtual bool is_admin() const = 0;
  //! ProcessIdToSessionId of this process, or -1.
  virtual long session_id() const = 0;
  //! SESSIONNAME ("" when unset).
  virtual std::string session_name() const = 0;
  //! ShellExecuteW(nullptr, "runas", file, params, nullptr, SW_SHOWNORMAL): its result value.
  virtual long shell_execute_runas(const std::string& file, const std::string& params) = 0;
  //! Runs a program with an argument vector, output captured; throws when it cannot start or
  //! runs longer than `timeout_s`.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args, int timeout_s) = 0;
  //! Starts a program detached with the creation flags; does not wait. Throws when it cannot start.
  virtual void spawn_detached(const std::string& program, const std::vector<std::string>& args,
                              unsigned long flags, const std::string& cwd) = 0;
};

//! The platform in use (the system's own unless a test set another).
WindowsPlatform& windows_platform();
void set_windows_platform_for_tests(std::shared_ptr<WindowsPlatform> platform);

bool windows_has_interactive_desktop(const WindowsPlatform& p);
//! The Windows shape of the apply probe {supported, mode, reason_key, elevated, interactive}
//! (plus `detail` where the installer route is not available).
OJson windows_probe(const WindowsPlatform& p);

std::vector<std::string> _inno_args(const std::string& installer, const std::string& log_path);
//! A PowerShell single-quoted literal.
std::string _ps_literal(const std::string& text);
//! The helper script (CR LF line ends). It checks the installer's SHA-256 again before it stops
//! the service, and removes the installer and itself after the run.
std::string _helper_script(const std::string& installer, const std::string& helper_log,
                           const std::string& installer_log, const std::string& sha256);
//! The updates folder's sibling "logs", or the updates folder when that cannot be made.
std::filesystem::path _windows_logs_dir(const std::filesystem::path& updates_dir);
bool _schedule_windows_helper(WindowsPlatform& p, const std::string& powershell, const std::string& helper);
void _spawn_detached_powershell(WindowsPlatform& p, const std::string& powershell, const std::string& helper);
void _launch_installer_runas(WindowsPlatform& p, const std::filesystem::path& updates_dir,
                             const std::string& installer);
void _launch_installer_helper(WindowsPlatform& p, const std::filesystem::path& updates_dir,
                              const std::string& installer, const std::string& sha256);
//! Download, verify (twice) and start the installer as the probe's mode says.
void _run_windows(const OJson& status, const OJson& apply);

}  // namespace brenmoor::updates
