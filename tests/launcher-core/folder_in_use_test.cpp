// The in-use query against real processes: a program is started from inside a temporary
// folder, asked about, and stopped again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "host/folder_in_use.h"
#include "temp_dir.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <sddl.h>

#include "platform/process.h"
#include "platform/win32.h"
#else
#include <stdexcept>
#include <vector>

#include "child.h"
#endif

namespace kvn::host {
namespace {

using test::TempDir;
#ifndef _WIN32
using test::ChildOptions;
using test::RunningChild;
using test::Stream;
#endif
namespace stdfs = std::filesystem;

TEST(FolderInUseTest, NormalizedPathText) {
  struct Case {
    const char* path;
    const char* normalized;
  };
  const Case cases[] = {
      {"C:\\Games\\KST\\packages", "c:\\games\\kst\\packages"},
      {"c:/games/kst/packages/", "c:\\games\\kst\\packages"},
      {"\\\\?\\C:\\Games\\KST\\packages", "c:\\games\\kst\\packages"},
      {"//?/C:/Games/KST/packages//", "c:\\games\\kst\\packages"},
      {"C:\\Games\\\\\\", "c:\\games"},
      {"\\\\Server\\Share\\KST", "\\\\server\\share\\kst"},
      {"C:\\Oyunlar\\ÇİĞDEM\\Ärger", "c:\\oyunlar\\ÇİĞdem\\Ärger"},
      {"/home/Ülkü/KST/", "\\home\\Ülkü\\kst"},
      {"\\", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path_text(c.path), c.normalized) << c.path;
  }
}

#ifdef _WIN32

constexpr const char* kResidentVariable = "KST_HOOKS_TEST_RESIDENT";

// What the copies of this program started below run: they stay until stopped (or a minute).
TEST(FolderInUseResident, StaysUntilStopped) {
  // Without this check an ordinary run of the whole test program would sit here for the full
  // minute.
  if (std::getenv(kResidentVariable) == nullptr) {
    GTEST_SKIP() << "runs only in the copies the in-use tests start";
  }
  Sleep(60'000);
}

// A copy of this test program, started from `folder` and stopped again when destroyed. A
// `guarded` one lets no other process open it, as an elevated game or one an anti-cheat driver
// protects is to the player's programs.
class Resident {
 public:
  Resident(const std::string& folder, const std::string& name, bool guarded = false) {
    auto self = current_executable_path();
    if (!self) throw std::runtime_error("no program path: " + self.error().text);
    stdfs::create_directories(folder);
    const std::string exe = folder + "/" + name;
    stdfs::copy_file(stdfs::u8path(*self), stdfs::u8path(exe));
    std::wstring app = *win32_path(exe);
    std::wstring command = L"\"" + app + L"\" --gtest_filter=FolderInUseResident.StaysUntilStopped";
    SetEnvironmentVariableA(kResidentVariable, "1");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // A protected access list without entries: nobody is granted anything.
    PSECURITY_DESCRIPTOR nobody = nullptr;
    if (guarded && !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1,
                                                                         &nobody, nullptr)) {
      throw std::runtime_error("no security descriptor");
    }
    SECURITY_ATTRIBUTES security{sizeof(security), nobody, FALSE};
    BOOL started =
        CreateProcessW(app.c_str(), command.data(), guarded ? &security : nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info_);
    if (nobody != nullptr) LocalFree(nobody);
    SetEnvironmentVariableA(kResidentVariable, nullptr);
    if (!started) throw std::runtime_error("cannot start " + exe);
    CloseHandle(info_.hThread);
  }
  ~Resident() { stop(); }
  DWORD id() const { return info_.dwProcessId; }
  void stop() {
    if (info_.hProcess == nullptr) return;
    TerminateProcess(info_.hProcess, 1);
    WaitForSingleObject(info_.hProcess, INFINITE);
    CloseHandle(info_.hProcess);
    info_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION info_{};
};

#else

// A copy of /bin/sleep, started from `folder` and stopped again when destroyed.
class Resident {
 public:
  Resident(const std::string& folder, const std::string& name) {
    stdfs::create_directories(folder);
    const std::string exe = folder + "/" + name;
    stdfs::copy_file("/bin/sleep", exe);
    stdfs::permissions(exe, stdfs::perms::owner_all);
    // The 60 is sleep's argument in seconds, which bounds the child's life even if nothing stops
    // it.
    child_ =
        std::make_unique<RunningChild>(std::vector<std::string>{exe, "60"},
                                       ChildOptions().streams(Stream::Discard, Stream::Discard));
    if (!child_->started()) throw std::runtime_error("cannot start " + exe);
  }
  // Leaves the pointer empty, so a second call or the later destruction has nothing left to stop.
  void stop() { child_.reset(); }

 private:
  std::unique_ptr<RunningChild> child_;
};

#endif

TEST(FolderInUseTest, ProgramInsideTheFolderAtAnyDepthCounts) {
  TempDir dir;
  const std::string packages = dir / "KST/packages";
  // Declared after the TempDir, so it is destroyed first and the program is stopped before the
  // folder object goes.
  Resident game(packages + "/game/7", "Game.exe");
  std::string backslashed = packages;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  std::vector<std::string> spellings = {packages, packages + "/", packages + "/game",
                                        packages + "/game/7/"};
#ifdef _WIN32
  // Windows names are not case-sensitive; its own spellings of the path count as well.
  spellings.push_back(backslashed + "\\");
  spellings.push_back("\\\\?\\" + backslashed);
  std::string upper = packages;
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spellings.push_back(upper);
#endif
  for (const auto& folder : spellings) EXPECT_TRUE(folder_in_use(folder)) << folder;
  EXPECT_FALSE(folder_in_use(packages + "/launcher"));
  // The program's own file is no folder above it: a path that continues past Game.exe must not
  // match.
  EXPECT_FALSE(folder_in_use(packages + "/game/7/Game.exe/inner"));
  game.stop();
  EXPECT_FALSE(folder_in_use(packages));
}

// Guards against a bare prefix comparison: "KST/packages" is the start of "KST/packages2", yet
// only a match that ends at a separator counts. The shared parent "KST" holds the program and does
// count.
TEST(FolderInUseTest, SiblingWithALongerNameDoesNotCount) {
  TempDir dir;
  stdfs::create_directories(dir / "KST/packages");
  Resident other(dir / "KST/packages2", "Game.exe");
  EXPECT_FALSE(folder_in_use(dir / "KST/packages"));
  EXPECT_TRUE(folder_in_use(dir / "KST/packages2"));
  EXPECT_TRUE(folder_in_use(dir / "KST"));
}

// A folder that does not exist gives a plain false, not an error.
TEST(FolderInUseTest, MissingFolderIsNotInUse) {
  TempDir dir;
  EXPECT_FALSE(folder_in_use(dir / "never-made"));
}

#ifdef _WIN32

TEST(FolderInUseTest, FolderReachedThroughAJunctionCounts) {
  GTEST_SKIP() << "this build makes no junctions or symbolic links, and wine shows none";
}

#else

// The program is started by its real path and asked about through the link, so comparing the two
// texts alone would miss it. The link has to be resolved first, also when it is only a part of the
// path, as in "link/packages".
TEST(FolderInUseTest, FolderReachedThroughALinkCounts) {
  TempDir dir;
  Resident game(dir / "real/packages/game", "Game.exe");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(folder_in_use(dir / "link/packages"));
  EXPECT_TRUE(folder_in_use(dir / "link"));
  EXPECT_FALSE(folder_in_use(dir / "link/packages/launcher"));
}

// A program whose file was deleted (or replaced by rename) while it runs still runs from there.
TEST(FolderInUseTest, ProgramWhoseFileWasDeletedStillCounts) {
  TempDir dir;
  Resident game(dir / "packages/game", "Game.exe");
  // POSIX lets a running program's file be unlinked. Linux then reports its path with " (deleted)"
  // appended, so the folder part still matches although the file is gone.
  stdfs::remove(dir / "packages/game/Game.exe");
  EXPECT_TRUE(folder_in_use(dir / "packages"));
  EXPECT_FALSE(folder_in_use(dir / "packages2"));
}

#endif

// The programs of a folder are found by name, at any depth and without regard to ASCII case;
// a name that only begins like one, or a folder of that name, is none.
TEST(FolderInUseTest, ProgramsOfAFolderAreFoundByName) {
  TempDir dir;
  const std::string packages = dir / "KST/packages";
  stdfs::create_directories(packages + "/game/7/Game.exe.d");
  test::write_text(packages + "/game/7/GAME.EXE", "game");
  EXPECT_TRUE(holds_program_named(packages, {"game.exe"}));
  EXPECT_TRUE(holds_program_named(packages, {"other.exe", "Game.exe"}));
  EXPECT_FALSE(holds_program_named(packages, {"Game.ex"}));
  EXPECT_FALSE(holds_program_named(packages, {"Game.exe.d"}));
  EXPECT_FALSE(holds_program_named(packages, {}));
  EXPECT_FALSE(holds_program_named(dir / "missing", {"game.exe"}));
}

#ifdef _WIN32
// A game the player's programs may not look at (elevated, or guarded by an anti-cheat driver)
// still counts when a program of its name lies in the folder, wherever it is said to run from;
// in a folder without such a program it does not.
TEST(FolderInUseTest, AProcessThatCannotBeOpenedCountsByItsName) {
  TempDir dir;
  const std::string packages = dir / "KST/packages";
  test::write_text(packages + "/game/7/GAME.EXE", "game");
  test::write_text(dir / "Other/Launcher.exe", "other");
  Resident game(dir / "Hidden", "Game.exe", /*guarded=*/true);
  if (HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, game.id())) {
    CloseHandle(opened);
    GTEST_SKIP() << "this system lets every process be opened";
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(folder_in_use(packages));
  EXPECT_TRUE(program_in_use(packages + "/game/7/GAME.EXE"));
  EXPECT_FALSE(folder_in_use(dir / "Other"));
  EXPECT_FALSE(program_in_use(dir / "Other/Launcher.exe"));
}
#endif

}  // namespace
}  // namespace kvn::host
