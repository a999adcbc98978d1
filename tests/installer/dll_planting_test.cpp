// Libraries planted beside the shipped programs under the names of system libraries they use are
// never loaded: not by the loader at start (the libraries outside Windows' known DLLs are
// delay-loaded), not on first use (loaded from the system folder by full path), not by a lazy
// load by name (the search is set to the system folder alone). Under wine, which prefers its own
// builtin library to a file found beside a program unless told otherwise: it is told, for the
// programs run here, to prefer such a file, as Windows does.
#include <gtest/gtest.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>

#include "host/process_launch.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace kvn::host {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// The system libraries the programs use that a planted file could stand in for: those the
// programs delay-load, and one a toolkit loads by name (GLFW's dwmapi.dll).
constexpr const char* kPlantedNames[] = {"bcrypt.dll", "crypt32.dll", "opengl32.dll", "dwmapi.dll"};

// The exit status of an uninstaller in a folder that holds no installation.
constexpr int kNoInstallationHere = 221;

std::string beside_test(const char* name) {
  auto self = current_executable_path();
  if (!self) return {};
  return (stdfs::path(*self).parent_path() / name).string();
}

// Tells wine to take a library found beside the program named `program` (a file name) before its
// own builtin one, as Windows always does, for the planted names, for as long as this lives.
// (Told through the environment, wine heeds it only for loads after the program's start.)
// Windows itself has no use for the key.
class PreferPlanted {
 public:
  explicit PreferPlanted(const std::string& program)
      : key_(L"Software\\Wine\\AppDefaults\\" + stdfs::path(program).wstring()) {
    HKEY overrides = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\DllOverrides").c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &overrides, nullptr) != ERROR_SUCCESS) {
      return;
    }
    static constexpr wchar_t kNativeFirst[] = L"native,builtin";
    for (const char* name : kPlantedNames) {
      RegSetValueExW(overrides, stdfs::path(name).stem().wstring().c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(kNativeFirst), sizeof kNativeFirst);
    }
    RegCloseKey(overrides);
  }
  ~PreferPlanted() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }

 private:
  std::wstring key_;
};

// `folder` with a copy of `program` (named `as`) and the planted library under every planted
// name; returns the copy's path.
std::string plant(const stdfs::path& folder, const char* program, const std::string& as) {
  stdfs::copy_file(beside_test(program), folder / as);
  for (const char* name : kPlantedNames) {
    stdfs::copy_file(beside_test(KST_PLANTED_LIBRARY), folder / name);
  }
  return (folder / as).string();
}

// The planted libraries that were loaded: each leaves "<name>.loaded" beside itself.
std::vector<std::string> loaded(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.path().extension() == ".loaded") names.push_back(entry.path().filename().string());
  }
  return names;
}

int run(const std::string& program, std::vector<std::string> arguments) {
  const PreferPlanted prefer(stdfs::path(program).filename().string());
  LaunchSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  auto child = start_process(spec);
  if (!child) return -1;
  return (*child)->wait().value_or(-1);
}

TEST(DllPlanting, TheShippedProgramsNeverLoadALibraryPlantedBesideThem) {
  {
    SCOPED_TRACE("the uninstaller in a folder that holds no installation");
    TempDir dir;
    const std::string uninstaller = plant(dir.path(), KST_SETUP_PROGRAM, "KST-Uninstall.exe");
    EXPECT_EQ(run(uninstaller, {"--quiet"}), kNoInstallationHere);
    EXPECT_EQ(loaded(dir.path()), std::vector<std::string>{});
  }
  {
    // Its key is made from the system's random numbers (bcrypt.dll): the library is loaded, from
    // the system folder.
    SCOPED_TRACE("the release tool making a key");
    TempDir dir;
    const std::string tool = plant(dir.path(), KST_RELEASE_TOOL, "kst-release.exe");
    EXPECT_EQ(run(tool, {"keygen", dir / "key.pem"}), 0);
    EXPECT_TRUE(stdfs::exists(dir / "key.pem"));
    EXPECT_EQ(loaded(dir.path()), std::vector<std::string>{});
  }
}

TEST(DllPlanting, ALibraryLoadedByNameComesFromTheSystemFolder) {
  TempDir dir;
  const std::string probe = plant(dir.path(), KST_DLL_SEARCH_PROBE, "kst-dll-search-probe.exe");
  // Without the search set the planted file is what a load by name finds: this is what the test
  // can tell apart.
  ASSERT_EQ(run(probe, {"plain", "dwmapi.dll"}), 0);
  ASSERT_EQ(loaded(dir.path()), std::vector<std::string>{"dwmapi.dll.loaded"})
      << "wine did not load the planted library even when told to prefer it";
  stdfs::remove(dir / "dwmapi.dll.loaded");
  EXPECT_EQ(run(probe, {"hardened", "dwmapi.dll"}), 0);
  EXPECT_EQ(loaded(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kvn::host
