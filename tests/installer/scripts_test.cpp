// The registration, removal and elevation scripts. The PowerShell texts are checked line by line
// on every system; on POSIX the sh forms run for real against temporary folders, and under wine a
// stand-in powershell.exe shows how the scripts are started.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "child_report.h"
#include "host/process_launch.h"
#include "install/driver.h"
#include "install/scripts.h"
#include "main/command_line.h"
#include "main/modes.h"
#include "temp_dir.h"

namespace kvn::installer {
namespace {

using test::await_child_report;
using test::ChildReport;
using test::read_text;
using test::set_variable;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// Splits at line feeds. A final line feed ends the last line and adds no empty one: "a\nb\n" gives
// a and b, while "a\n\nb" gives a, an empty line and b. An empty text gives no lines at all, so
// callers that use front() need a text that is not empty.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line feed, end is npos and the count becomes huge; substr cuts it down to
    // what is left of the text.
    lines.emplace_back(text.substr(start, end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

// Matches a part of a line, not the whole of it, so an indented statement or one followed by more
// text is found too. A search text that itself spans a line feed can never match. On Windows the
// callers are compiled out, hence maybe_unused.
[[maybe_unused]] bool has_line(std::string_view text, std::string_view line) {
  for (const std::string& l : lines_of(text)) {
    if (l.find(line) != std::string::npos) return true;
  }
  return false;
}

TEST(ScriptTextTest, ElevationIsTheOneLine) {
  const std::string expected =
      "$ErrorActionPreference='Stop'; Start-Process -FilePath $env:KST_SETUP_EXE -Verb RunAs "
      "-ArgumentList @('--start', '--root', ('\"' + $env:KST_INSTALL_ROOT + '\"'))";
  // Pins the length of the text spelled out above, so a change made in both places still fails
  // here unless the length happens to stay the same.
  EXPECT_EQ(expected.size(), 159u);
  EXPECT_EQ(kElevationScript, expected);
}

TEST(ScriptTextTest, PlainTextWithLineFeeds) {
  for (std::string_view script : {kRegistrationScript, kRemovalScript}) {
    // back() and front() below need a text with at least one character, so an empty script ends
    // the test here.
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.back(), '\n');
    EXPECT_EQ(script.find('\r'), std::string_view::npos);
    EXPECT_EQ(script.find("\n\n"), std::string_view::npos);
    EXPECT_EQ(lines_of(script).front(), "$ErrorActionPreference = 'Stop'");
  }
}

TEST(ScriptTextTest, RegistrationStatementsInOrder) {
  const std::vector<std::string> expected = {
      "$ErrorActionPreference = 'Stop'",
      "$root = [IO.Path]::GetFullPath($env:KST_INSTALL_ROOT)",
      "$launcher = Join-Path $root 'KestruneLauncher.exe'",
      "$shell = New-Object -ComObject WScript.Shell",
      "foreach ($folder in @([Environment]::GetFolderPath('Desktop'), "
      "[Environment]::GetFolderPath('Programs'))) {",
      "  $shortcut = $shell.CreateShortcut((Join-Path $folder 'Kestrune.lnk'))",
      "  $shortcut.TargetPath = $launcher",
      "  $shortcut.WorkingDirectory = $root",
      "  $shortcut.IconLocation = (Join-Path $root 'KST-Uninstall.exe') + ',0'",
      "  $shortcut.Save()",
      "}",
      "$key = 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrune'",
      "New-Item -Path $key -Force | Out-Null",
      "$values = @{ DisplayName='Kestrune'; Publisher='Kestrune'; "
      "DisplayVersion=$env:KST_INSTALL_VERSION; InstallLocation=$root; DisplayIcon=(Join-Path "
      "$root 'KST-Uninstall.exe'); UninstallString=('\"' + (Join-Path $root 'KST-Uninstall.exe') "
      "+ '\" --uninstall') }",
      "foreach ($name in $values.Keys) { New-ItemProperty -Path $key -Name $name -Value "
      "$values[$name] -PropertyType String -Force | Out-Null }",
      "New-ItemProperty -Path $key -Name NoModify -Value 1 -PropertyType DWord -Force | Out-Null",
      "New-ItemProperty -Path $key -Name NoRepair -Value 1 -PropertyType DWord -Force | Out-Null",
  };
  // Compares whole lists, so an added, dropped, moved or differently indented line fails. An
  // intended change to the registration script has to be repeated in the list above.
  EXPECT_EQ(lines_of(kRegistrationScript), expected);
}

TEST(ScriptTextTest, RemovalDecisiveStatementsInOrder) {
  // Each statement the removal is made of, in the order they must come.
  const std::vector<std::string> decisive = {
      "$ErrorActionPreference = 'Stop'",
      "$root = [IO.Path]::GetFullPath($env:KST_INSTALL_ROOT).TrimEnd('\\')",
      "if ($root -eq [IO.Path]::GetPathRoot($root).TrimEnd('\\')) { throw 'I301' }",
      "Wait-Process -Id ([int]$env:KST_WAIT_PID) -ErrorAction SilentlyContinue",
      "for ($node = Get-Item -LiteralPath $root; $null -ne $node; $node = $node.Parent) {",
      "if (($node.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0) { throw 'I303' }",
      "$marker = Join-Path $root '.kst-install.json'",
      "$record = Get-Content -LiteralPath $marker -Raw -Encoding UTF8 | ConvertFrom-Json",
      "if ($record.product -ne 'kestrune-install-v1' -or $record.root -ne $root) { throw 'I302' }",
      "$rest = @('KST-Uninstall.exe','.kst-install.json')",
      "Get-Item -LiteralPath (Join-Path $root $name) -Force -ErrorAction SilentlyContinue",
      "if (($item.Attributes -band ([IO.FileAttributes]::ReparsePoint -bor "
      "[IO.FileAttributes]::Directory)) -ne 0) { throw 'I305' }",
      // A file held for a moment after the uninstaller has ended is tried again; one that stays
      // is left, and the rest still goes.
      "$left = @()",
      "for ($attempt = 1; $true; $attempt++) {",
      "try { Remove-Item -LiteralPath $item.FullName -Force; break } catch { if ($attempt -ge "
      "[int]$env:KST_HELD_ATTEMPTS) { $left += $item.FullName; break } }",
      "Start-Sleep -Milliseconds ([int]$env:KST_HELD_PAUSE_MS)",
      "$key = 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrune'",
      "if ((Get-ItemProperty -Path $key -ErrorAction SilentlyContinue).InstallLocation -eq $root) "
      "{ Remove-Item -LiteralPath $key -Force }",
      "$shell = New-Object -ComObject WScript.Shell",
      "foreach ($folder in @([Environment]::GetFolderPath('Desktop'), "
      "[Environment]::GetFolderPath('Programs'))) {",
      "$link = Join-Path $folder 'Kestrune.lnk'",
      "if ((Test-Path -LiteralPath $link) -and $shell.CreateShortcut($link).TargetPath -eq "
      "(Join-Path $root 'KestruneLauncher.exe')) { Remove-Item -LiteralPath $link -Force }",
      // What stayed is named to the player when the window's uninstall asked for it.
      "if ($left.Count -gt 0) {",
      "if ($env:KST_FILES_IN_USE) { $shell.Popup($env:KST_FILES_IN_USE + \"`n`n\" + ($left -join "
      "\"`n\"), 0, $env:KST_NOTICE_CAPTION, 16) | Out-Null }",
      "exit 1",
      "if (@(Get-ChildItem -LiteralPath $root -Force).Count -eq 0) { Remove-Item -LiteralPath "
      "$root }",
  };
  const std::vector<std::string> lines = lines_of(kRemovalScript);
  std::size_t at = 0;
  for (const std::string& statement : decisive) {
    while (at < lines.size() && lines[at].find(statement) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << statement;
  }
  // Every check comes once the uninstaller has ended and before anything is deleted; the
  // program removed everything else, so the script deletes nothing of the installation but the
  // uninstaller and the marker.
  const std::string_view text = kRemovalScript;
  EXPECT_LT(text.find("Wait-Process"), text.find("throw 'I303'"));
  EXPECT_LT(text.rfind("throw 'I305'"), text.find("Remove-Item"));
  for (const char* gone : {"'objects'", "'packages'", "'state'", "-Recurse"}) {
    EXPECT_EQ(text.find(gone), std::string_view::npos) << gone;
  }
}

// The text run on this system: PowerShell on Windows, sh elsewhere.
TEST(ScriptTextTest, PlatformTexts) {
#ifdef _WIN32
  EXPECT_EQ(registration_script(), kRegistrationScript);
  EXPECT_EQ(removal_script(), kRemovalScript);
  EXPECT_EQ(elevation_script(), kElevationScript);
#else
  // Each sh form has to begin by setting shell options, as the PowerShell forms begin by setting
  // the error preference.
  for (std::string_view script : {registration_script(), removal_script(), elevation_script()}) {
    EXPECT_TRUE(script.starts_with("set -"));
    EXPECT_EQ(script.back(), '\n');
  }
  EXPECT_TRUE(has_line(elevation_script(),
                       "pkexec \"$KST_SETUP_EXE\" --start --root \"$KST_INSTALL_ROOT\""));
#endif
}

// A root text that cannot be handed to a program at all (a NUL inside) makes the start fail.
TEST(RunScriptTest, StartFailureCodes) {
  // The explicit length keeps the NUL and what follows it: 13 characters in all, with the NUL as
  // the eleventh. Built from the literal alone, the string would stop after 10 characters and be
  // an ordinary path.
  const std::string root("C:\\Games\\K\0ST", 13);
  EXPECT_EQ(run_system_script(registration_script(), root, std::nullopt),
            codes::kRegistrationNotRun);
  EXPECT_EQ(run_system_script(removal_script(), root, 1234u), codes::kRemovalNotStarted);
  EXPECT_FALSE(run_elevation("C:\\setup.exe", root));
}

#ifndef _WIN32

// Runs a script text as run_system_script does, but with its standard error kept.
struct ScriptRun {
  // Stays -1 when the shell could not be started or its wait gave no status, so neither can pass
  // for exit status 0.
  int status = -1;
  std::string error;
};

ScriptRun run_sh(std::string_view script,
                 const std::vector<std::pair<std::string, std::string>>& environment,
                 const std::string& error_file) {
  host::LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.arguments.insert(spec.arguments.end(), {"-c", "\"$0\" -c \"$1\" 2>\"$KST_TEST_ERR\"",
                                               "/bin/sh", std::string(script)});
  spec.environment = environment;
  spec.environment.emplace_back("KST_TEST_ERR", error_file);
  ScriptRun run;
  auto child = host::start_process(spec);
  if (!child) return run;
  run.status = (*child)->wait().value_or(-1);
  run.error = read_text(error_file);
  return run;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Builds the marker that the removal script compares with its own root. The root has to be given
// in the spelling the script arrives at, since one that differs, even only in case, is refused
// with I302.
std::string marker_text(std::string_view root) {
  return "{\"product\":\"kestrune-install-v1\",\"root\":" + json_string(root) +
         ",\"version\":\"1.0.27\"}";
}

// The same names in the same order as $owned in the removal script. owned_present keeps this
// order, so its result can be compared with this list directly.
const std::vector<std::string> kOwned = {
    "objects",           "packages",         "state", "KestruneLauncher.exe",
    "KST-Uninstall.exe", ".kst-install.json"};

class ShScriptTest : public ::testing::Test {
 public:  // the refusal cases below prepare through it
  // Points the home, data and config folders into the test's own folder, so the launchers the
  // scripts write and delete never touch those of the user running the tests. Only home is
  // created; the Desktop and applications folders are left for the registration script.
  void SetUp() override {
    set_variable("HOME", dir_ / "home");
    set_variable("XDG_DATA_HOME", dir_ / "data");
    set_variable("XDG_CONFIG_HOME", dir_ / "config");
    fs::create_directories(dir_ / "home");
  }

  // An installation as the driver leaves it: read-only objects in read-only folders, hard links
  // to them in packages, the lock, both executables and the marker.
  void make_install(const std::string& root) {
    // All files are written before any permission is taken away, because an ordinary user cannot
    // create entries in a folder without write permission. The objects and their folders end up
    // read-only, which the removal has to overcome.
    write_text(root + "/objects/ab/abcdef", "object");
    write_text(root + "/packages/game/7/Game.exe", "game");
    write_text(root + "/state/lock", "");
    write_text(root + "/KestruneLauncher.exe", "launcher");
    write_text(root + "/KST-Uninstall.exe", "uninstaller");
    write_text(root + "/.kst-install.json", marker_text(root));
    fs::permissions(root + "/objects/ab/abcdef", fs::perms::owner_read | fs::perms::group_read);
    for (const char* folder : {"/objects/ab", "/objects"}) {
      // The folders keep read and search permission, so they can still be listed and entered, but
      // nothing in them can be deleted until write permission is given back.
      fs::permissions(root + folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
  }

  std::vector<std::string> owned_present(const std::string& root) {
    std::vector<std::string> present;
    for (const std::string& name : kOwned) {
      // symlink_status looks at the entry itself, so a link counts as present whatever it points
      // to. That lets the refusal tests see whether a link put in place of an owned item was left
      // alone.
      if (fs::exists(fs::symlink_status(root + "/" + name))) present.push_back(name);
    }
    return present;
  }

  std::vector<std::pair<std::string, std::string>> env_for(const std::string& root) {
    // KST_WAIT_PID is left out on purpose of the call: a removal run through run_sh has no
    // uninstaller to wait for and goes straight to its work.
    return {{"KST_INSTALL_ROOT", root}, {"KST_INSTALL_VERSION", "1.0.27"}};
  }

  std::string desktop_file() { return dir_ / "home/Desktop/Kestrune.desktop"; }
  std::string menu_file() { return dir_ / "data/applications/Kestrune.desktop"; }
  std::string uninstall_file() { return dir_ / "data/applications/kestrune-uninstall.desktop"; }

  TempDir dir_;
};

TEST_F(ShScriptTest, RegistrationWritesLaunchersAndUninstallEntry) {
  const std::string root = dir_ / "Games/KST";
  make_install(root);
  // The root as typed, with a trailing separator and a "." part, is recorded normalised.
  EXPECT_EQ(run_system_script(registration_script(), dir_ / "Games/./KST/", std::nullopt),
            InstallResult::success());
  // The desktop and the menu launcher must hold the same facts; the separate uninstall entry is
  // checked afterwards. The expected values use the normalised root although the call passed the
  // unnormalised one.
  for (const std::string& file : {desktop_file(), menu_file()}) {
    const std::string text = read_text(file);
    EXPECT_TRUE(has_line(text, "[Desktop Entry]")) << file;
    EXPECT_TRUE(has_line(text, "Exec=\"" + root + "/KestruneLauncher.exe\"")) << text;
    EXPECT_TRUE(has_line(text, "Path=" + root)) << text;
    EXPECT_TRUE(has_line(text, "Icon=" + root + "/KST-Uninstall.exe")) << text;
  }
  const std::string entry = read_text(uninstall_file());
  EXPECT_TRUE(has_line(entry, "Exec=\"" + root + "/KST-Uninstall.exe\" --uninstall")) << entry;
  EXPECT_TRUE(has_line(entry, "X-Kestrune-InstallLocation=" + root)) << entry;
  EXPECT_TRUE(has_line(entry, "X-Kestrune-DisplayName=Kestrune")) << entry;
  EXPECT_TRUE(has_line(entry, "X-Kestrune-DisplayVersion=1.0.27")) << entry;
  // Idempotent: a second run overwrites.
  EXPECT_EQ(run_system_script(registration_script(), root, std::nullopt), InstallResult::success());
  // The second run got the root in normalised form and the first did not, so equal texts also show
  // that both spellings are recorded alike.
  EXPECT_EQ(read_text(uninstall_file()), entry);
}

// Each entry is written to a temporary beside it first. A temporary named by the shell's process
// id could be taken beforehand by whoever may write that folder, and a link put there made the
// entry's text go wherever it pointed. The temporary is made only where nothing is, under a name
// nobody can guess: links under every name of the old kind lead nowhere.
TEST_F(ShScriptTest, NoEntryIsWrittenThroughALinkUnderAGuessableName) {
  const std::string root = dir_ / "Games/KST";
  make_install(root);
  const std::string victim = dir_ / "victim";
  write_text(victim, "not the script's");
  // The script starts held: its process id, which exec keeps, is known before it writes.
  const std::string go = dir_ / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  host::LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", "read go < \"$0\" && exec /bin/sh -c \"$1\"", go,
                    std::string(registration_script())};
  spec.environment = env_for(root);
  auto child = host::start_process(spec);
  ASSERT_TRUE(child);
  const std::string pid = std::to_string((*child)->id());
  for (const std::string& folder : {dir_ / "home/Desktop", dir_ / "data/applications"}) {
    fs::create_directories(folder);
    for (const char* entry : {"Kestrune.desktop", "kestrune-uninstall.desktop"}) {
      fs::create_symlink(victim, folder + "/" + entry + ".tmp-" + pid);
    }
  }
  { std::ofstream(go) << "go\n"; }
  EXPECT_EQ((*child)->wait().value_or(-1), 0);
  EXPECT_EQ(read_text(victim), "not the script's");
  for (const std::string& file : {desktop_file(), menu_file(), uninstall_file()}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_TRUE(has_line(read_text(file), "[Desktop Entry]")) << file;
  }
}

TEST_F(ShScriptTest, ScriptFailureIsI220) {
  // Any script text can be run this way, which lets the mapping of the exit status be tested
  // alone: 3 gives the registration failure, 0 gives success.
  EXPECT_EQ(run_system_script("exit 3\n", dir_.path(), std::nullopt), codes::kRegistrationFailed);
  EXPECT_EQ(run_system_script("exit 0\n", dir_.path(), std::nullopt), InstallResult::success());
  set_variable("KST_TEST_OUT", dir_ / "seen");
  // ${KST_WAIT_PID-unset} prints "unset" only if the variable does not exist; an empty value would
  // print nothing. The test thus tells a variable that is not passed from one passed empty.
  EXPECT_EQ(run_system_script("printf '%s|%s|%s' \"$KST_INSTALL_ROOT\" \"$KST_INSTALL_VERSION\" "
                              "\"${KST_WAIT_PID-unset}\" >\"$KST_TEST_OUT\"\n",
                              "/some root", std::nullopt),
            InstallResult::success());
  EXPECT_EQ(read_text(dir_ / "seen"), "/some root|1.0.27|unset");
}

// The program has removed the installation itself (tests/installer/uninstall_test.cpp); the
// script is left the root, which it may never take for a drive, and the profile's entries.
TEST_F(ShScriptTest, RemovalRefusesADriveRoot) {
  for (const char* root : {"/", "/tmp/..//"}) {
    SCOPED_TRACE(root);
    const ScriptRun run = run_sh(removal_script(), env_for(root), dir_ / "stderr");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.error, "I301\n");
  }
}

// Polls until `path` is gone; the removal runs in the background.
bool await_gone(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (!fs::exists(fs::symlink_status(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ShScriptTest, RemovalTakesTheEntriesAndTheRootOnceItIsEmpty) {
  const std::string root = dir_ / "inst";
  fs::create_directories(root);
  write_text(root + "/my notes.txt", "mine");
  ASSERT_EQ(run_system_script(registration_script(), root, std::nullopt), InstallResult::success());
  const ScriptRun run = run_sh(removal_script(), env_for(root), dir_ / "stderr");
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(read_text(root + "/my notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_FALSE(fs::exists(menu_file()));
  EXPECT_FALSE(fs::exists(uninstall_file()));

  fs::remove(root + "/my notes.txt");
  EXPECT_EQ(run_sh(removal_script(), env_for(root), dir_ / "stderr").status, 0);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(ShScriptTest, RemovalLeavesEntriesOfAnotherRoot) {
  const std::string mine = dir_ / "inst";
  const std::string other = dir_ / "other";
  fs::create_directories(mine);
  make_install(other);
  ASSERT_EQ(run_system_script(registration_script(), other, std::nullopt),
            InstallResult::success());
  const std::string desktop = read_text(desktop_file());
  EXPECT_EQ(run_sh(removal_script(), env_for(mine), dir_ / "stderr").status, 0);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(read_text(desktop_file()), desktop);
  EXPECT_TRUE(fs::exists(menu_file()));
  EXPECT_TRUE(fs::exists(uninstall_file()));
  EXPECT_EQ(owned_present(other), kOwned);
}

// The uninstaller's own process must end before anything goes. The waited-for process checks,
// as its last act, that the root and its entries are still there; it stays this process's
// unreaped child (a zombie) until the end, which the script must take as ended.
TEST_F(ShScriptTest, RemovalWaitsForTheUninstaller) {
  const std::string root = dir_ / "inst";
  fs::create_directories(root);
  ASSERT_EQ(run_system_script(registration_script(), root, std::nullopt), InstallResult::success());
  host::LaunchSpec waiter;
  waiter.program = "/bin/sh";
  waiter.arguments = {"-c",
                      "while [ ! -e \"$GO\" ]; do sleep 0.05; done; "
                      "[ -d \"$ROOT\" ] && [ -e \"$ENTRY\" ] && echo whole >\"$SEEN\""};
  waiter.environment = {
      {"GO", dir_ / "go"}, {"ROOT", root}, {"ENTRY", uninstall_file()}, {"SEEN", dir_ / "seen"}};
  auto child = host::start_process(waiter);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(run_system_script(removal_script(), root, (*child)->id()), InstallResult::success());
  write_text(dir_ / "go", "");
  EXPECT_TRUE(await_gone(root));
  EXPECT_EQ(read_text(dir_ / "seen"), "whole\n");
  EXPECT_EQ((*child)->wait().value_or(-1), 0);
}

// Quotes, $(...), backticks, a line feed, a percent sign: the root is only ever data. The
// commands inside would leave a file named PWNED in the script's folder.
TEST_F(ShScriptTest, HostileRootIsOnlyData) {
  const std::string name = "a b'c\"d$(touch PWNED)e`touch PWNED`f$HOME%g\\h\ni";
  const std::string root = dir_ / name;
  fs::create_directories(root);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  const InstallResult registered = run_system_script(registration_script(), root, std::nullopt);
  const std::string desktop = read_text(desktop_file());
  const ScriptRun run = run_sh(removal_script(), env_for(root), dir_ / "stderr");
  fs::current_path(cwd);
  EXPECT_EQ(registered, InstallResult::success());
  // .desktop escapes: a line feed as \n, a backslash doubled; in Exec also ", `, $ escaped and %
  // doubled.
  EXPECT_TRUE(has_line(
      desktop, "Path=" + dir_.path() + "/a b'c\"d$(touch PWNED)e`touch PWNED`f$HOME%g\\\\h\\ni"))
      << desktop;
  EXPECT_TRUE(has_line(desktop, "Exec=\"" + dir_.path() +
                                    "/a b'c\\\\\"d\\\\$(touch PWNED)e\\\\`touch "
                                    "PWNED\\\\`f\\\\$HOME%%g\\\\\\\\h\\ni/KestruneLauncher.exe\""))
      << desktop;
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_FALSE(fs::exists(uninstall_file()));
  EXPECT_FALSE(fs::exists(dir_ / "PWNED"));
  EXPECT_FALSE(fs::exists(dir_ / "home/PWNED"));
  EXPECT_FALSE(fs::exists("/PWNED"));
}

// The scripts never run in the caller's folder: an uninstaller started inside the root would
// otherwise hold the root as the removal's working folder.
TEST_F(ShScriptTest, ScriptsRunInTheRootFolderOfTheSystem) {
  const std::string root = dir_ / "inst";
  make_install(root);
  const fs::path cwd = fs::current_path();
  // Puts the caller inside the root, as an installed uninstaller would be. The script must
  // nevertheless report / as its folder.
  fs::current_path(root);
  set_variable("KST_TEST_OUT", dir_ / "cwd");
  const InstallResult result = run_system_script("pwd >\"$KST_TEST_OUT\"\n", root, std::nullopt);
  fs::current_path(cwd);
  EXPECT_EQ(result, InstallResult::success());
  EXPECT_EQ(read_text(dir_ / "cwd"), "/\n");
}

// The elevated restart with an agent that lets it through: the new instance gets the root as one
// argument, whatever its letters, and without the separator it was typed with.
TEST_F(ShScriptTest, ElevatedInstanceGetsTheRootWhole) {
  // Stands in for pkexec by simply running its arguments, so no password prompt is involved and
  // the arguments arrive exactly as the elevation script passed them.
  write_text(dir_ / "bin/pkexec", "#!/bin/sh\nexec \"$@\"\n");
  // Records each argument with a NUL after it, which no argument can contain, so spaces and line
  // feeds cannot blur the borders. Writing to a .tmp file and renaming it means that once the
  // final name exists, its content is complete.
  write_text(dir_ / "bin/setup",
             "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$KST_TEST_OUT.tmp\"\n"
             "mv \"$KST_TEST_OUT.tmp\" \"$KST_TEST_OUT\"\n");
  for (const char* name : {"bin/pkexec", "bin/setup"}) {
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The test's bin folder comes first, so its pkexec is found before the system's. The old value
  // is put back at the end, because the next test needs the real lookup.
  set_variable("PATH", dir_ / "bin" + ":" + path);
  set_variable("KST_TEST_OUT", dir_ / "args");
  const std::string base = dir_.path();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "/\xc3\x87"
              "a\xc4\x9flar \xc3\x96z\xc4\x9f\xc3\xbcr \xc4\xb0\xc5\x9f\xc4\xb1k/KST",
       base + "/\xc3\x87"
              "a\xc4\x9flar \xc3\x96z\xc4\x9f\xc3\xbcr \xc4\xb0\xc5\x9f\xc4\xb1k/KST"},
      {base + "/\xe6\xb8\xb8\xe6\x88\x8f \xf0\x9f\x8e\xae/KST//",
       base + "/\xe6\xb8\xb8\xe6\x88\x8f \xf0\x9f\x8e\xae/KST"},
  };
  for (const auto& [typed, root] : cases) {
    SCOPED_TRACE(typed);
    // The record of the previous case has to go first, or the wait below would end at once and
    // read the wrong arguments.
    fs::remove(dir_ / "args");
    EXPECT_TRUE(run_elevation(dir_ / "bin/setup", typed));
    for (int i = 0; i < 3000 && !fs::exists(dir_ / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> args{dir_ / "bin/setup"};
    const std::string recorded = read_text(dir_ / "args");
    // Cuts the record at each NUL. The text --start, NUL, --root, NUL, root, NUL yields three
    // arguments, which follow the program path already in the list.
    for (std::size_t at = 0; at < recorded.size();) {
      const std::size_t end = recorded.find('\0', at);
      args.push_back(recorded.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(args, (std::vector<std::string>{dir_ / "bin/setup", "--start", "--root", root}));
    // Feeds the recorded arguments to the program's own mode selection, so the script and the
    // parser are checked against each other and not only against a fixed list.
    const ModeChoice choice = select_mode(args, args.front());
    EXPECT_EQ(choice.window.root_text, root);
    EXPECT_TRUE(choice.window.start_at_once);
  }
  set_variable("PATH", path);
}

// No authentication agent (nor authority) runs here: pkexec refuses and so does the restart.
TEST_F(ShScriptTest, ElevationFailsWithoutAuthentication) {
  EXPECT_FALSE(run_elevation("/bin/true", dir_.path()));
}

// A refusal that takes its time is a refusal, not a start: the script watches a process that is
// the shell until it has become pkexec (here a pkexec that is a shell script, which it stays
// until it refuses). Taking that for the started program once made a refused restart succeed.
TEST_F(ShScriptTest, ASlowRefusalIsARefusal) {
  write_text(dir_ / "bin/pkexec", "#!/bin/sh\nsleep 0.5\nexit 126\n");
  fs::permissions(dir_ / "bin/pkexec", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  set_variable("PATH", dir_ / "bin" + ":" + path);
  EXPECT_FALSE(run_elevation("/bin/true", dir_.path()));
  set_variable("PATH", path);
}

#else  // _WIN32

// The stand-in takes the place of the system's PowerShell in the test prefix, since the program
// runs PowerShell by its full path only.
void install_standin() {
  // Copies the powershell.exe that lies beside the test program into the system folder of the
  // prefix. It replaces whatever is there, so these tests belong in a throwaway wine prefix and
  // not on a real Windows system.
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring standin(self, n);
  standin = standin.substr(0, standin.find_last_of(L'\\') + 1) + L"powershell.exe";
  wchar_t system[MAX_PATH];
  UINT m = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(m, 0u);
  std::wstring folder = std::wstring(system, m) + L"\\WindowsPowerShell";
  // CreateDirectoryW makes one level at a time, so the parent comes first. Its result is ignored
  // because the folder may already exist; a real failure shows up in the copy below.
  CreateDirectoryW(folder.c_str(), nullptr);
  folder += L"\\v1.0";
  CreateDirectoryW(folder.c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(standin.c_str(), (folder + L"\\powershell.exe").c_str(), FALSE));
}

TEST(ScriptCommand, RunsTheSystemsPowerShellByItsFullPath) {
  const std::string program = script_command("x", false).program;
  // A colon and backslash at index 1 mean one drive letter before them, so the path is absolute
  // and no search path takes part in finding the program.
  EXPECT_EQ(program.find(":\\"), 1u) << program;
  EXPECT_TRUE(program.ends_with("\\system32\\WindowsPowerShell\\v1.0\\powershell.exe") ||
              program.ends_with("\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"))
      << program;
}

class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_standin(); }
  // The variables belong to the whole process and outlive a test. Resetting the exit status to 0
  // keeps the 5, 7 or 1 set by one test from reaching the next.
  void SetUp() override {
    set_variable("KST_STANDIN_OUT", out_);
    set_variable("KST_STANDIN_EXIT", "0");
  }
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string out_ = dir_ / "standin.txt";
};

// Roots as players have them: a Turkish user name, CJK, an emoji, spaces.
const std::vector<std::string> kPlayerRoots = {
    "C:\\Users\\\xc3\x87"
    "a\xc4\x9flar \xc3\x96z\xc4\x9f\xc3\xbcr \xc4\xb0\xc5\x9f\xc4\xb1k\\Games\\KST",
    "D:\\\xe6\xb8\xb8\xe6\x88\x8f\\\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0 \xf0\x9f\x8e\xae\\KST",
};

std::string self_path() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"powershell.exe";
  std::string out;
  for (wchar_t c : path) out += static_cast<char>(c);  // the build folder is ASCII
  return out;
}

std::string system_folder() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  std::string out;
  for (UINT i = 0; i < n; ++i) out += static_cast<char>(folder[i]);
  return out;
}

// The first call only measures and the second converts. The size is passed explicitly, so no
// terminator is counted. wchar_t has 16 bits on Windows, so the units can be copied one by one:
// the four UTF-8 bytes of U+1F3AE become the pair D83C DFAE.
std::u16string utf16_of(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return std::u16string(wide.begin(), wide.end());
}

TEST_F(StandInTest, ScriptIsOneArgumentAndDataTravelsInVariables) {
  // A space, quotes and a trailing backslash are what command line quoting handles worst. The root
  // must come through unchanged, which it can because it travels in a variable.
  const std::string root = "C:\\Games\\K\xc3\xb6k \"KST\"\\";
  EXPECT_EQ(run_system_script(kRegistrationScript, root, std::nullopt), InstallResult::success());
  const std::optional<ChildReport> record = await_child_report(out_);
  ASSERT_TRUE(record);
  const std::vector<std::string> expected = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                             std::string(kRegistrationScript)};
  EXPECT_EQ(record->arguments, expected);
  // The raw command line splits the same way by the program's own rules.
  const std::vector<std::string> split =
      command_line_arguments(utf16_of(record->command_line), u"");
  // The program name and the five arguments expected above, so the script is the last element, at
  // index 5.
  ASSERT_EQ(split.size(), 6u);
  EXPECT_EQ(split[5], kRegistrationScript);
  EXPECT_EQ(record->command_line.find(root), std::string::npos);  // data is not in the text
  EXPECT_EQ(record->values.at("env:KST_INSTALL_ROOT"), root);
  EXPECT_EQ(record->values.at("env:KST_INSTALL_VERSION"), "1.0.27");
  EXPECT_EQ(record->values.at("env:KST_WAIT_PID"), "unset");
  EXPECT_NE(record->values.at("stdout"), "file");
  EXPECT_NE(record->values.at("stderr"), "file");
  EXPECT_EQ(record->values.at("console_window"), "no");
}

// Each script, run for roots with letters outside any ANSI code page: the root arrives whole
// as UTF-16 in the environment, every file the script reads or writes has its encoding named,
// and the script runs in the system folder, not in the caller's (an uninstaller started inside
// the root, which the script could then not remove).
TEST_F(StandInTest, EveryScriptGetsTheRootWholeNamesItsEncodingsAndRunsInTheSystemFolder) {
  const std::string caller = dir_ / "caller";
  ASSERT_TRUE(CreateDirectoryW(std::wstring(caller.begin(), caller.end()).c_str(), nullptr));
  // Moves to a folder that is not the system folder, so a script that merely inherited the
  // caller's folder would be noticed.
  ASSERT_TRUE(SetCurrentDirectoryW(std::wstring(caller.begin(), caller.end()).c_str()));
  for (const std::string& root : kPlayerRoots) {
    for (std::string_view script : {kRegistrationScript, kRemovalScript}) {
      SCOPED_TRACE(root + " " + std::string(script.substr(0, 60)));
      // Removes the report of the previous run, which await_child_report could otherwise take for
      // the new one.
      DeleteFileA(out_.c_str());
      const bool removal = script == kRemovalScript;
      EXPECT_EQ(run_system_script(script, root,
                                  removal ? std::optional<std::uint64_t>(4242u) : std::nullopt),
                InstallResult::success());
      const std::optional<ChildReport> record = await_child_report(out_);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->values.at("env:KST_INSTALL_ROOT"), root);
      EXPECT_EQ(record->values.at("encoding"), "named");
      EXPECT_EQ(record->values.at("cwd"), system_folder());
    }
  }
  // Windows does not delete a folder that is some process's current one, so the test leaves its
  // temporary folder before that is removed.
  SetCurrentDirectoryW(L"C:\\");
}

TEST_F(StandInTest, ExitStatusDecidesI220) {
  set_variable("KST_STANDIN_EXIT", "5");
  EXPECT_EQ(run_system_script(kRegistrationScript, "C:\\Games\\KST", std::nullopt),
            codes::kRegistrationFailed);
}

TEST_F(StandInTest, RemovalIsStartedAndLetGo) {
  // The removal has to outlive the uninstaller that starts it, so success means only that it was
  // started. The registration, in contrast, turns a status other than 0 into a failure.
  set_variable("KST_STANDIN_EXIT", "7");  // not looked at
  EXPECT_EQ(run_system_script(kRemovalScript, "C:\\Games\\KST", 4242u), InstallResult::success());
  const std::optional<ChildReport> record = await_child_report(out_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments.back(), kRemovalScript);
  EXPECT_EQ(record->values.at("env:KST_WAIT_PID"), "4242");
}

TEST_F(StandInTest, ElevationWithoutLogoAndItsStatus) {
  const std::string setup = self_path();
  EXPECT_TRUE(run_elevation(setup, "D:\\My Games\\KST"));
  const std::optional<ChildReport> record = await_child_report(out_);
  ASSERT_TRUE(record);
  const std::vector<std::string> expected = {"-NoProfile", "-NonInteractive", "-Command",
                                             std::string(kElevationScript)};
  EXPECT_EQ(record->arguments, expected);
  EXPECT_EQ(record->values.at("env:KST_SETUP_EXE"), setup);
  EXPECT_EQ(record->values.at("env:KST_INSTALL_ROOT"), "D:\\My Games\\KST");
  EXPECT_EQ(record->values.at("encoding"), "named");
  EXPECT_EQ(record->values.at("cwd"), system_folder());
  // Unlike the removal, the elevation looks at the exit status, so a refusal in the script reaches
  // the caller as false.
  set_variable("KST_STANDIN_EXIT", "1");
  EXPECT_FALSE(run_elevation(setup, "D:\\My Games\\KST"));
}

// The elevated restart as far as the command line: the script's Start-Process puts the root in
// double quotes; the new instance splits its command line by the program's own rules and must
// begin installing at once into exactly the root, whatever its letters, and also when it was
// typed with a trailing separator (whose \" would otherwise end the quoting).
TEST_F(StandInTest, ElevatedInstanceStartsWithTheRootWhole) {
  const std::string setup = self_path();
  std::vector<std::pair<std::string, std::string>> cases;  // typed, root
  for (const std::string& typed : kPlayerRoots) {
    // C:\Users is C:\users in wine's prefix: the root takes the case the folder has.
    const std::string root = normalize_install_root(typed);
    cases.emplace_back(typed, root);
    cases.emplace_back(typed + "\\", root);
  }
  for (const auto& [typed, root] : cases) {
    SCOPED_TRACE(typed);
    DeleteFileA((out_ + ".started").c_str());
    ASSERT_TRUE(run_elevation(setup, typed));
    const std::optional<ChildReport> started = await_child_report(out_ + ".started");
    ASSERT_TRUE(started);
    const ModeChoice choice =
        select_mode(command_line_arguments(utf16_of(started->command_line), u""), setup);
    EXPECT_EQ(choice.mode, Mode::WindowInstall);
    EXPECT_EQ(choice.window.root_text, root);
    EXPECT_TRUE(choice.window.start_at_once);
    EXPECT_TRUE(choice.window.english);
  }
}

#endif

}  // namespace
}  // namespace kvn::installer
