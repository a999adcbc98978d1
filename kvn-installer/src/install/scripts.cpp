#include "install/scripts.h"

#include <utility>

#include "install/driver.h"
#include "install/held_file_retry.h"
#include "kst_version.h"
#include "look/texts.h"

namespace kvn::installer {

// Profile entries are made by the registration script: shortcuts on the Desktop and in the
// Start-menu Programs folder, and the uninstall key.
const std::string_view kRegistrationScript =
    R"KST($ErrorActionPreference = 'Stop'
$root = [IO.Path]::GetFullPath($env:KST_INSTALL_ROOT)
$launcher = Join-Path $root 'KestruneLauncher.exe'
$shell = New-Object -ComObject WScript.Shell
foreach ($folder in @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'))) {
  $shortcut = $shell.CreateShortcut((Join-Path $folder 'Kestrune.lnk'))
  $shortcut.TargetPath = $launcher
  $shortcut.WorkingDirectory = $root
  $shortcut.IconLocation = (Join-Path $root 'KST-Uninstall.exe') + ',0'
  $shortcut.Save()
}
$key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune'
New-Item -Path $key -Force | Out-Null
$values = @{ DisplayName='Kestrune'; Publisher='Kestrune'; DisplayVersion=$env:KST_INSTALL_VERSION; InstallLocation=$root; DisplayIcon=(Join-Path $root 'KST-Uninstall.exe'); UninstallString=('"' + (Join-Path $root 'KST-Uninstall.exe') + '" --uninstall') }
foreach ($name in $values.Keys) { New-ItemProperty -Path $key -Name $name -Value $values[$name] -PropertyType String -Force | Out-Null }
New-ItemProperty -Path $key -Name NoModify -Value 1 -PropertyType DWord -Force | Out-Null
New-ItemProperty -Path $key -Name NoRepair -Value 1 -PropertyType DWord -Force | Out-Null
)KST";

// What is left of an installation once the uninstaller has ended: the uninstaller itself, which
// Windows cannot delete while it runs, and the marker, which the uninstaller leaves for this
// check. A program may hold either for a moment after the uninstaller has ended (a virus scanner,
// Explorer reading the icon): each is tried again for a few seconds, and what stays is left
// while the profile's entries go all the same; with a notice, the player is told which files
// stayed, in a box of the script's own, since the uninstaller has ended by then. The uninstaller
// removed everything else through the root it held open, under the root lock. Everything is checked
// once the uninstaller has ended, just before anything is deleted: the root, the path up to it, the
// marker, and that both items are plain files. The marker is UTF-8 without a byte-order mark, which
// Windows PowerShell would read in the ANSI code page unless told: a root with letters outside that
// page (a Turkish user name) would then never equal the marker's, and nothing would be removed.
const std::string_view kRemovalScript =
    R"KST($ErrorActionPreference = 'Stop'
$root = [IO.Path]::GetFullPath($env:KST_INSTALL_ROOT).TrimEnd('\')
if ($root -eq [IO.Path]::GetPathRoot($root).TrimEnd('\')) { throw 'I301' }
Wait-Process -Id ([int]$env:KST_WAIT_PID) -ErrorAction SilentlyContinue
for ($node = Get-Item -LiteralPath $root; $null -ne $node; $node = $node.Parent) {
  if (($node.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0) { throw 'I303' }
}
$marker = Join-Path $root '.kst-install.json'
$record = Get-Content -LiteralPath $marker -Raw -Encoding UTF8 | ConvertFrom-Json
if ($record.product -ne 'kestrune-install-v1' -or $record.root -ne $root) { throw 'I302' }
$rest = @('KST-Uninstall.exe','.kst-install.json')
$found = @(foreach ($name in $rest) { Get-Item -LiteralPath (Join-Path $root $name) -Force -ErrorAction SilentlyContinue })
foreach ($item in $found) {
  if (($item.Attributes -band ([IO.FileAttributes]::ReparsePoint -bor [IO.FileAttributes]::Directory)) -ne 0) { throw 'I305' }
}
$left = @()
foreach ($item in $found) {
  for ($attempt = 1; $true; $attempt++) {
    try { Remove-Item -LiteralPath $item.FullName -Force; break } catch { if ($attempt -ge [int]$env:KST_HELD_ATTEMPTS) { $left += $item.FullName; break } }
    Start-Sleep -Milliseconds ([int]$env:KST_HELD_PAUSE_MS)
  }
}
$key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune'
try { if ((Get-ItemProperty -Path $key -ErrorAction SilentlyContinue).InstallLocation -eq $root) { Remove-Item -LiteralPath $key -Force } } catch { }
$shell = New-Object -ComObject WScript.Shell
foreach ($folder in @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'))) {
  $link = Join-Path $folder 'Kestrune.lnk'
  try { if ((Test-Path -LiteralPath $link) -and $shell.CreateShortcut($link).TargetPath -eq (Join-Path $root 'KestruneLauncher.exe')) { Remove-Item -LiteralPath $link -Force } } catch { }
}
if ($left.Count -gt 0) {
  if ($env:KST_FILES_IN_USE) { $shell.Popup($env:KST_FILES_IN_USE + "`n`n" + ($left -join "`n"), 0, $env:KST_NOTICE_CAPTION, 16) | Out-Null }
  exit 1
}
if (@(Get-ChildItem -LiteralPath $root -Force).Count -eq 0) { Remove-Item -LiteralPath $root }
)KST";

// Start-Process joins its argument list with spaces into one command line, so the root goes in
// double quotes to stay one argument; a root with a double quote never gets this far.
const std::string_view kElevationScript =
    R"KST($ErrorActionPreference='Stop'; Start-Process -FilePath $env:KST_SETUP_EXE -Verb RunAs -ArgumentList @('--start', '--root', ('"' + $env:KST_INSTALL_ROOT + '"')))KST";

namespace {

constexpr std::string_view kVersion = kst::kProductVersion;

}  // namespace

InstallResult run_system_script(
    std::string_view script, const std::string& root, std::optional<std::uint64_t> wait_pid,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  host::LaunchSpec spec = script_command(script, false);
  spec.environment.emplace_back("KST_INSTALL_ROOT", root);
  spec.environment.emplace_back("KST_INSTALL_VERSION", std::string(kVersion));
  if (wait_pid) spec.environment.emplace_back("KST_WAIT_PID", std::to_string(*wait_pid));
  spec.environment.insert(spec.environment.end(), environment.begin(), environment.end());
  spec.inherit_standard_handles = false;
  spec.no_window = true;
  auto child = host::start_process(spec);
  if (wait_pid) return child ? InstallResult::success() : codes::kRemovalNotStarted;
  if (!child) return codes::kRegistrationNotRun;
  auto status = (*child)->wait();
  if (!status) return codes::kRegistrationNotRun;
  if (*status != 0) return codes::kRegistrationFailed;
  return InstallResult::success();
}

InstallResult run_removal_script(const std::string& root, std::uint64_t wait_pid,
                                 std::string_view notice) {
  std::vector<std::pair<std::string, std::string>> environment = {
      {"KST_HELD_ATTEMPTS", std::to_string(kHeldFileAttempts)},
      {"KST_HELD_PAUSE_MS", std::to_string(kHeldFilePause.count())}};
  if (!notice.empty()) {
    environment.emplace_back("KST_FILES_IN_USE", std::string(notice));
    environment.emplace_back("KST_NOTICE_CAPTION", std::string(text(Text::WindowTitle, true)));
  }
  return run_system_script(removal_script(), root, wait_pid, environment);
}

bool run_elevation(const std::string& setup_exe, const std::string& root_text) {
  const std::string root = normalize_install_root(root_text);
  host::LaunchSpec spec = script_command(elevation_script(), true);
  spec.environment.emplace_back("KST_SETUP_EXE", setup_exe);
  spec.environment.emplace_back("KST_INSTALL_ROOT", root);
  spec.inherit_standard_handles = false;
  spec.no_window = true;
  auto child = host::start_process(spec);
  if (!child) return false;
  auto status = (*child)->wait();
  return status && *status == 0;
}

}  // namespace kvn::installer
