#include "updates/windows_update.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "updates/app_updater.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::updates {

namespace {

class UnavailablePlatform : public WindowsPlatform {
 public:
  bool available() const override { return false; }
  bool is_admin() const override { return false; }
  long session_id() const override { return -1; }
  std::string session_name() const override { return ""; }
  long shell_execute_runas(const std::string&, const std::string&) override { return 0; }
  CommandResult run(const std::string&, const std::vector<std::string>&, int) override {
    throw std::runtime_error("Windows commands are not available on this system");
  }
  void spawn_detached(const std::string&, const std::vector<std::string>&, unsigned long,
                      const std::string&) override {
    throw std::runtime_error("Windows commands are not available on this system");
  }
};

std::mutex g_platform_mutex;
std::shared_ptr<WindowsPlatform> g_platform;

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

}  // namespace

WindowsPlatform& windows_platform() {
  std::lock_guard lock(g_platform_mutex);
  if (!g_platform) g_platform = std::make_shared<UnavailablePlatform>();
  return *g_platform;
}

void set_windows_platform_for_tests(std::shared_ptr<WindowsPlatform> platform) {
  std::lock_guard lock(g_platform_mutex);
  g_platform = std::move(platform);
}

bool windows_has_interactive_desktop(const WindowsPlatform& p) {
  const long sid = p.session_id();
  if (sid == 0) return false;
  const std::string name = util::lower_ascii(util::trim(p.session_name()));
  if (name == "console") return true;
  return sid > 0;
}

OJson windows_probe(const WindowsPlatform& p) {
  OJson out = OJson::object();
  if (!p.available()) {
    out["supported"] = false;
    out["mode"] = "windows_installer";
    out["reason_key"] = "update_windows_not_available";
    out["elevated"] = false;
    out["interactive"] = false;
    out["detail"] = "The Windows installer update is not available on this system.";
    return out;
  }
  const bool admin = p.is_admin();
  const bool interactive = windows_has_interactive_desktop(p);
  out["supported"] = admin || interactive;
  out["mode"] = !admin && interactive ? "windows_installer_uac" : "windows_installer";
  out["reason_key"] = admin ? "" : (interactive ? "update_windows_uac_prompt" : "update_windows_uac_no_ui");
  out["elevated"] = admin;
  out["interactive"] = interactive;
  return out;
}

std::vector<std::string> _inno_args(const std::string&, const std::string& log_path) {
  return {"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/CLOSEAPPLICATIONS", "/FORCECLOSEAPPLICATIONS",
          "/TASKS=", "/LOG=" + log_path};
}

std::string _ps_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string _helper_script(const std::string& installer, const std::string& helper_log,
                           const std::string& installer_log, const std::string& sha256) {
  std::vector<std::string> args;
  for (const auto& a : _inno_args(installer, installer_log)) args.push_back(_ps_literal(a));
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Continue'",
      "$installer = " + _ps_literal(installer),
      "$service = 'Brenmoor'",
      "$log = " + _ps_literal(helper_log),
      "function L($m) { Add-Content -LiteralPath $log -Value (\"{0} {1}\" -f (Get-Date -Format o), $m) "
      "-ErrorAction SilentlyContinue }",
      "L \"helper start\"",
      "try { schtasks.exe /Delete /TN 'BrenmoorInAppUpdate' /F | Out-Null } catch {}",
      "Start-Sleep -Seconds 8",
      // The installer is checked again right before it runs, while the service still serves.
      "$expected = " + _ps_literal(util::lower_ascii(sha256)),
      "$actual = ''",
      "try { $actual = (Get-FileHash -LiteralPath $installer -Algorithm SHA256).Hash.ToLowerInvariant() } catch {}",
      "if ($actual -ne $expected) { L \"checksum mismatch expected=$expected actual=$actual - installer not run\"; "
      "Remove-Item -LiteralPath $installer -Force -ErrorAction SilentlyContinue; exit 3 }",
      "try {",
      "  $svc = Get-Service -Name $service -ErrorAction SilentlyContinue",
      "  if ($svc) {",
      "    L \"stopping $service\"",
      "    Stop-Service -Name $service -Force -ErrorAction SilentlyContinue",
      "    $deadline = (Get-Date).AddSeconds(60)",
      "    do { Start-Sleep -Seconds 1 } while (((Get-Service -Name $service).Status -ne 'Stopped') -and "
      "((Get-Date) -lt $deadline))",
      "    L (\"service=\" + (Get-Service -Name $service).Status)",
      "  }",
      "} catch { L \"stop: $_\" }",
      "$p = Start-Process -FilePath $installer -ArgumentList @(" + join(args, ", ") + ") -Wait -PassThru",
      "L (\"installer exit=\" + $p.ExitCode)",
      "try { Start-Service -Name $service -ErrorAction SilentlyContinue; L \"start attempted $service\" } catch { "
      "L \"start $service : $_\" }",
      "# Silent update uses /TASKS= (no installproxy). Inno used to overwrite proxy\\Caddyfile with a",
      "# localhost-only template — LAN HTTPS then fails with SSL_ERROR_INTERNAL_ERROR_ALERT.",
      "# Re-run install-proxy.ps1 when the proxy service already exists to regenerate site hosts.",
      "$proxyNames = @('KeltoBackupProxy', 'BrenmoorProxy')",
      "$proxyPresent = $false",
      "foreach ($proxyName in $proxyNames) {",
      "  if (Get-Service -Name $proxyName -ErrorAction SilentlyContinue) { $proxyPresent = $true; break }",
      "}",
      "if ($proxyPresent) {",
      "  $appPath = $null",
      "  $pf = [Environment]::GetFolderPath('ProgramFiles')",
      "  $pf86 = ${env:ProgramFiles(x86)}",
      "  foreach ($cand in @((Join-Path $pf 'Brenmoor'), (Join-Path $pf86 'Brenmoor'))) {",
      "    if ($cand -and (Test-Path -LiteralPath (Join-Path $cand 'install-proxy.ps1'))) { $appPath = $cand; break }",
      "  }",
      "  if (-not $appPath) {",
      "    try {",
      "      $exe = Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*' "
      "-ErrorAction SilentlyContinue |",
      "        Where-Object { $_.DisplayName -like 'Brenmoor*' -and $_.InstallLocation } |",
      "        Select-Object -First 1 -ExpandProperty InstallLocation",
      "      if ($exe) {",
      "        $exe = $exe.TrimEnd('\\')",
      "        if (Test-Path -LiteralPath (Join-Path $exe 'install-proxy.ps1')) { $appPath = $exe }",
      "      }",
      "    } catch {}",
      "  }",
      "  $proxyPort = 8445",
      "  if ($appPath) {",
      "    $cf = Join-Path $appPath 'proxy\\Caddyfile'",
      "    if (Test-Path -LiteralPath $cf) {",
      "      $m = Select-String -LiteralPath $cf -Pattern 'https://[^:\\s]+:(\\d+)' | Select-Object -First 1",
      "      if ($m -and $m.Matches.Count -gt 0) {",
      "        try { $proxyPort = [int]$m.Matches[0].Groups[1].Value } catch {}",
      "      }",
      "    }",
      "    $repair = Join-Path $appPath 'install-proxy.ps1'",
      "    if (Test-Path -LiteralPath $repair) {",
      "      L \"repair proxy via install-proxy.ps1 -ProxyPort $proxyPort -AppPath $appPath\"",
      "      try {",
      "        & powershell.exe -NoProfile -ExecutionPolicy Bypass -File $repair -AppPath $appPath -ProxyPort $proxyPort",
      "        L (\"install-proxy exit=\" + $LASTEXITCODE)",
      "      } catch { L \"install-proxy: $_\" }",
      "    } else {",
      "      L \"install-proxy.ps1 missing in $appPath\"",
      "    }",
      "  } else {",
      "    L \"app path for proxy repair not found\"",
      "  }",
      "}",
      "foreach ($proxyName in $proxyNames) {",
      "  try {",
      "    $psvc = Get-Service -Name $proxyName -ErrorAction SilentlyContinue",
      "    if ($psvc) {",
      "      if ($psvc.Status -ne 'Running') {",
      "        L \"starting proxy $proxyName (was $($psvc.Status))\"",
      "        Start-Service -Name $proxyName -ErrorAction SilentlyContinue",
      "      }",
      "      L (\"proxy $proxyName=\" + (Get-Service -Name $proxyName).Status)",
      "    }",
      "  } catch { L \"proxy $proxyName : $_\" }",
      "}",
      // Nothing of the update is left behind: the installer and this script go.
      "Remove-Item -LiteralPath $installer -Force -ErrorAction SilentlyContinue",
      "Remove-Item -LiteralPath $MyInvocation.MyCommand.Path -Force -ErrorAction SilentlyContinue",
      "exit $p.ExitCode",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

fs::path _windows_logs_dir(const fs::path& updates_dir) {
  const fs::path logs = updates_dir.parent_path() / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  return ec ? updates_dir : logs;
}

bool _schedule_windows_helper(WindowsPlatform& p, const std::string& powershell, const std::string& helper) {
  const std::string command = powershell + " -NoProfile -ExecutionPolicy Bypass -File \"" + helper + "\"";
  CommandResult r = p.run("schtasks.exe",
                          {"/Create", "/TN", WINDOWS_TASK_NAME, "/TR", command, "/SC", "ONCE", "/ST", "00:00", "/RU",
                           "SYSTEM", "/RL", "HIGHEST", "/F"},
                          30);
  if (r.exit_code != 0) {
    spdlog::warn("schtasks create failed: {} {}", util::trim(r.out), util::trim(r.err));
    return false;
  }
  r = p.run("schtasks.exe", {"/Run", "/TN", WINDOWS_TASK_NAME}, 30);
  if (r.exit_code != 0) {
    spdlog::warn("schtasks run failed: {} {}", util::trim(r.out), util::trim(r.err));
    return false;
  }
  return true;
}

void _spawn_detached_powershell(WindowsPlatform& p, const std::string& powershell, const std::string& helper) {
  p.spawn_detached(powershell, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", helper}, DETACHED_FLAGS,
                   fs::path(helper).parent_path().string());
}

void _launch_installer_runas(WindowsPlatform& p, const fs::path& updates_dir, const std::string& installer) {
  const std::string params = [&] {
    std::string s;
    for (const auto& a : _inno_args(installer, (updates_dir / "inno-update.log").string())) s += (s.empty() ? "" : " ") + a;
    return s;
  }();
  if (p.shell_execute_runas(installer, params) <= 32)
    throw UpdateError("UAC prompt could not start the installer. Download and install manually.",
                      "update_windows_uac_no_ui");
}

void _launch_installer_helper(WindowsPlatform& p, const fs::path& updates_dir, const std::string& installer,
                              const std::string& sha256) {
  const fs::path helper = updates_dir / "qz-apply-update.ps1";
  const fs::path logs = _windows_logs_dir(updates_dir);
  util::atomic_write(helper,
                     _helper_script(installer, (logs / "in-app-update.log").string(),
                                    (logs / "in-app-update-inno.log").string(), sha256),
                     0600);
  if (_schedule_windows_helper(p, WINDOWS_POWERSHELL, helper.string())) {
    _set_job(OJson{{"log_line", std::string("scheduled ") + WINDOWS_TASK_NAME + " as SYSTEM"}});
  } else {
    _spawn_detached_powershell(p, WINDOWS_POWERSHELL, helper.string());
    _set_job(OJson{{"log_line", "spawned detached PowerShell helper (schtasks unavailable)"}});
  }
  _set_job(OJson{{"message", RESTART_TEXT_WINDOWS}});
}

void _run_windows(const OJson& status, const OJson& apply) {
  WindowsPlatform& p = windows_platform();
  if (!p.available()) throw UpdateError("The Windows installer update is not available on this system.");
  const OJson art = parse_windows_artifact(status);
  const std::string url = art.value("download_url", "");
  if (url.empty()) throw UpdateError("Manifest has no Windows installer URL.");
  const std::string sha = art.value("sha256", "");
  // No download starts for an artifact that could never be verified.
  if (sha.empty())
    throw UpdateError("Manifest is missing SHA256 — refusing to run the installer.", "update_checksum_mismatch");
  const fs::path dir = _windows_updates_dir();
  const fs::path target = dir / _artifact_file_name(art.value("filename", ""), url, "Brenmoor-Setup.exe");
  _set_job(OJson{{"status", "downloading"}});
  _download(url, target, _job_progress);
  _set_job(OJson{{"status", "verifying"}, {"progress", 90}, {"message", "Verifying checksum…"}, {"log_line", "SHA256"}});
  try {
    verify_sha256(target, sha, true);
  } catch (...) {
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
  _set_job(OJson{{"status", "installing"}, {"progress", 95}, {"message", "Installing update…"}});
  std::string mode = apply.is_object() && apply.contains("mode") && apply["mode"].is_string() ? apply["mode"].get<std::string>() : "";
  if (mode.empty()) mode = "windows_installer";
  if (mode == "windows_installer_uac") {
    verify_sha256(target, sha, true);  // again, right before Windows starts it
    _launch_installer_runas(p, dir, target.string());
  } else {
    _launch_installer_helper(p, dir, target.string(), sha);
  }
}

}  // namespace brenmoor::updates
