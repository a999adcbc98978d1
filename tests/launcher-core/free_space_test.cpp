// The free-space query: what the system reports for the nearest folder that exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "host/free_space.h"
#include "temp_dir.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/win32.h"
#else
#include <sys/statvfs.h>
#endif

namespace kvn::host {
namespace {

using test::TempDir;

// The system's own answer for an existing folder, asked directly.
std::uint64_t system_free_bytes(const std::string& folder) {
#ifdef _WIN32
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(win32_path(folder)->c_str(), &available, nullptr, nullptr)) {
    throw std::runtime_error("no free space for " + folder);
  }
  return available.QuadPart;
#else
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) throw std::runtime_error("no statvfs for " + folder);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
#endif
}

// Other programs write to the same disk meanwhile: the answer must lie within what the system
// reported just before and just after, give or take that much.
void expect_matches_system(const std::string& path, const std::string& existing) {
  constexpr std::uint64_t kSlack = 64ull << 20;
  const std::uint64_t before = system_free_bytes(existing);
  const std::optional<std::uint64_t> got = free_space(path);
  const std::uint64_t after = system_free_bytes(existing);
  ASSERT_TRUE(got) << path;
  EXPECT_GE(*got + kSlack, std::min(before, after)) << path;
  EXPECT_LE(*got, std::max(before, after) + kSlack) << path;
}

TEST(FreeSpaceTest, ExistingFolderAndFile) {
  TempDir dir;
  test::write_text(dir / "file", "x");
  expect_matches_system(dir.path(), dir.path());
  expect_matches_system(dir.path() + "/", dir.path());
  expect_matches_system(dir / "file", dir.path());
}

TEST(FreeSpaceTest, RootNotMadeYetAnswersForNearestExistingParent) {
  TempDir dir;
  test::write_text(dir / "file", "x");
  expect_matches_system(dir / "Games/KST", dir.path());
  expect_matches_system(dir / "Games/KST/packages/", dir.path());
  // A file in the way ends the walk at the file's volume as well.
  expect_matches_system(dir / "file/below", dir.path());
}

TEST(FreeSpaceTest, RelativePathAnswersForTheWorkingFolder) {
  expect_matches_system("no-such-folder/below", std::filesystem::current_path().generic_string());
}

#ifdef _WIN32
TEST(FreeSpaceTest, DriveThatIsNotThereIsUnknown) {
  for (char letter = 'Q'; letter <= 'Y'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (GetDriveTypeA(root.c_str()) != DRIVE_NO_ROOT_DIR) continue;
    EXPECT_EQ(free_space(root + "Games\\KST"), std::nullopt) << root;
    return;
  }
  GTEST_SKIP() << "every drive letter from Q to Y is in use here";
}
#endif

}  // namespace
}  // namespace kvn::host
