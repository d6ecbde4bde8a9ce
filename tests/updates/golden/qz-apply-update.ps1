$ErrorActionPreference = 'Continue'
$installer = 'C:\ProgramData\Brenmoor\updates\O''Brien Setup.exe'
$service = 'Brenmoor'
$log = 'C:\ProgramData\Brenmoor\logs\in-app-update.log'
function L($m) { Add-Content -LiteralPath $log -Value ("{0} {1}" -f (Get-Date -Format o), $m) -ErrorAction SilentlyContinue }
L "helper start"
try { schtasks.exe /Delete /TN 'BrenmoorInAppUpdate' /F | Out-Null } catch {}
Start-Sleep -Seconds 8
$expected = 'abc123'
$actual = ''
try { $actual = (Get-FileHash -LiteralPath $installer -Algorithm SHA256).Hash.ToLowerInvariant() } catch {}
if ($actual -ne $expected) { L "checksum mismatch expected=$expected actual=$actual - installer not run"; Remove-Item -LiteralPath $installer -Force -ErrorAction SilentlyContinue; exit 3 }
try {
  $svc = Get-Service -Name $service -ErrorAction SilentlyContinue
  if ($svc) {
    L "stopping $service"
    Stop-Service -Name $service -Force -ErrorAction SilentlyContinue
    $deadline = (Get-Date).AddSeconds(60)
    do { Start-Sleep -Seconds 1 } while (((Get-Service -Name $service).Status -ne 'Stopped') -and ((Get-Date) -lt $deadline))
    L ("service=" + (Get-Service -Name $service).Status)
  }
} catch { L "stop: $_" }
$p = Start-Process -FilePath $installer -ArgumentList @('/VERYSILENT', '/NORESTART', '/SUPPRESSMSGBOXES', '/CLOSEAPPLICATIONS', '/FORCECLOSEAPPLICATIONS', '/TASKS=', '/LOG=C:\ProgramData\Brenmoor\logs\in-app-update-inno.log') -Wait -PassThru
L ("installer exit=" + $p.ExitCode)
try { Start-Service -Name $service -ErrorAction SilentlyContinue; L "start attempted $service" } catch { L "start $service : $_" }
# Silent update uses /TASKS= (no installproxy). Inno used to overwrite proxy\Caddyfile with a
# localhost-only template — LAN HTTPS then fails with SSL_ERROR_INTERNAL_ERROR_ALERT.
# Re-run install-proxy.ps1 when the proxy service already exists to regenerate site hosts.
$proxyNames = @('KeltoBackupProxy', 'BrenmoorProxy')
$proxyPresent = $false
foreach ($proxyName in $proxyNames) {
  if (Get-Service -Name $proxyName -ErrorAction SilentlyContinue) { $proxyPresent = $true; break }
}
if ($proxyPresent) {
  $appPath = $null
  $pf = [Environment]::GetFolderPath('ProgramFiles')
  $pf86 = ${env:ProgramFiles(x86)}
  foreach ($cand in @((Join-Path $pf 'Brenmoor'), (Join-Path $pf86 'Brenmoor'))) {
    if ($cand -and (Test-Path -LiteralPath (Join-Path $cand 'install-proxy.ps1'))) { $appPath = $cand; break }
  }
  if (-not $appPath) {
    try {
      $exe = Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*' -ErrorAction SilentlyContinue |
        Where-Object { $_.DisplayName -like 'Brenmoor*' -and $_.InstallLocation } |
        Select-Object -First 1 -ExpandProperty InstallLocation
      if ($exe) {
        $exe = $exe.TrimEnd('\')
        if (Test-Path -LiteralPath (Join-Path $exe 'install-proxy.ps1')) { $appPath = $exe }
      }
    } catch {}
  }
  $proxyPort = 8445
  if ($appPath) {
    $cf = Join-Path $appPath 'proxy\Caddyfile'
    if (Test-Path -LiteralPath $cf) {
      $m = Select-String -LiteralPath $cf -Pattern 'https://[^:\s]+:(\d+)' | Select-Object -First 1
      if ($m -and $m.Matches.Count -gt 0) {
        try { $proxyPort = [int]$m.Matches[0].Groups[1].Value } catch {}
      }
    }
    $repair = Join-Path $appPath 'install-proxy.ps1'
    if (Test-Path -LiteralPath $repair) {
      L "repair proxy via install-proxy.ps1 -ProxyPort $proxyPort -AppPath $appPath"
      try {
        & powershell.exe -NoProfile -ExecutionPolicy Bypass -File $repair -AppPath $appPath -ProxyPort $proxyPort
        L ("install-proxy exit=" + $LASTEXITCODE)
      } catch { L "install-proxy: $_" }
    } else {
      L "install-proxy.ps1 missing in $appPath"
    }
  } else {
    L "app path for proxy repair not found"
  }
}
foreach ($proxyName in $proxyNames) {
  try {
    $psvc = Get-Service -Name $proxyName -ErrorAction SilentlyContinue
    if ($psvc) {
      if ($psvc.Status -ne 'Running') {
        L "starting proxy $proxyName (was $($psvc.Status))"
        Start-Service -Name $proxyName -ErrorAction SilentlyContinue
      }
      L ("proxy $proxyName=" + (Get-Service -Name $proxyName).Status)
    }
  } catch { L "proxy $proxyName : $_" }
}
Remove-Item -LiteralPath $installer -Force -ErrorAction SilentlyContinue
Remove-Item -LiteralPath $MyInvocation.MyCommand.Path -Force -ErrorAction SilentlyContinue
exit $p.ExitCode
