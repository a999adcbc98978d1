/*
 * Runs paths through split_path and compares what comes back, with one set of expectations for
 * Windows and one for POSIX, picked at build time by _WIN32. Both feed a table to check and then
 * try ancestor, same_path and the default install folder on their own. A root counts as a
 * component, so "/" has one and an empty path has none.
 */
#include "platform/path_syntax.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

struct Case {
  const char* path;
  bool absolute;
  std::size_t components;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    PathParts parts = split_path(c.path);
    EXPECT_EQ(parts.absolute(), c.absolute) << c.path;
    EXPECT_EQ(parts.component_count(), c.components) << c.path;
  }
}

#ifdef _WIN32
// A drive or share prefix is one component and the root after it another, so C:\Games\KST gives 4:
// prefix, root and two names. C:Games\KST\x has no root and \Games\KST\x no prefix, so neither is
// absolute.
TEST(PathSyntax, WindowsPathsSplitAsWindowsReadsThem) {
  check({{"C:\\Games\\KST", true, 4},
         {"C:\\Games", true, 3},
         {"C:/Games/KST/", true, 4},
         {"C:\\\\Games\\\\KST", true, 4},
         {"C:Games\\KST\\x", false, 4},
         {"\\Games\\KST\\x", false, 4},
         {"\\\\server\\share\\KST\\x", true, 4},
         {"\\\\?\\C:\\Games\\KST", true, 4},
         {"Games\\KST", false, 2}});
  EXPECT_EQ(split_path("C:\\Games\\KST").ancestor(1), "C:\\Games");
  EXPECT_EQ(split_path("C:\\Games\\KST").ancestor(0), "C:\\");
  EXPECT_TRUE(same_path("C:\\Games\\KST/KST-Uninstall.exe", "C:\\Games\\KST\\KST-Uninstall.exe"));
  EXPECT_FALSE(same_path("C:\\Games\\KST\\a.exe", "D:\\Games\\KST\\a.exe"));
  EXPECT_EQ(default_install_root(), "C:\\Games\\KST");
}
#else
TEST(PathSyntax, PosixPathsSplitAtSlashes) {
  check({{"/home/ada/KST", true, 4},
         {"/home/ada", true, 3},
         {"//home///ada/KST/", true, 4},
         {"home/ada/KST", false, 3},
         {"/", true, 1},
         {"", false, 0}});
  EXPECT_EQ(split_path("/home/ada/KST").ancestor(2), "/home/ada");
  EXPECT_EQ(split_path("/home/ada/KST").ancestor(0), "/");
  EXPECT_TRUE(same_path("/g/KST//KST-Uninstall.exe", "/g/KST/KST-Uninstall.exe"));
  EXPECT_FALSE(same_path("/g/KST/a.exe", "/g/kst/a.exe"));
  EXPECT_EQ(split_path(default_install_root()).names.back(), "KST");
}
#endif

}  // namespace
}  // namespace kvn
