/*
 * Checks how the program decides what to do when started and which exit code it ends with.
 * select_mode takes the arguments and, if known, the program's own path; it returns the mode with
 * the root and window settings that go with it. An uninstall can be requested by option or by the
 * program's file name, and then the root comes from where the program lies.
 */
#include "main/modes.h"

#include <gtest/gtest.h>

#include "platform/path_syntax.h"

namespace kvn::installer {
namespace {

using Args = std::vector<std::string>;

// The first character is skipped and the rest must be a whole signed number: "I-05" gives -5,
// while "I2x1" gives 0 and not 2, because a partly numeric text is not accepted.
TEST(Modes, ExitCodeIsTheNumberOfTheCode) {
  struct Case {
    InstallResult result;
    int exit;
  };
  for (const Case& c : std::vector<Case>{{InstallResult::success(), 0},
                                         {codes::kRootRefused, 201},
                                         {codes::kReleaseRejected, 229},
                                         {InstallCode("I-05"), -5},
                                         {InstallCode("I+05"), 5},
                                         {InstallCode("I+-5"), 0},
                                         {InstallCode("I2x1"), 0},
                                         {InstallCode("I"), 0},
                                         {InstallCode(""), 0}}) {
    EXPECT_EQ(c.result.exit_code(), c.exit) << c.result;
  }
}

// Only the last extension is cut off and case is ignored. "kst-uninstall.tar.exe" leaves
// "kst-uninstall.tar", which is another name, and a leading dot counts as part of the stem.
TEST(Modes, UninstallerIsRecognisedByTheStemOfItsName) {
  struct Case {
    const char* path;
    bool uninstaller;
  };
  for (const Case& c : std::vector<Case>{{"/x/KST-Uninstall.exe", true},
                                         {"/x/kst-UNINSTALL.exe", true},
                                         {"/x/kst-uninstall", true},
                                         {"kst-uninstall.exe", true},
                                         {"/x/kst-uninstall.tar.exe", false},
                                         {"/x/KST-Setup.exe", false},
                                         {"/x/.kst-uninstall", false},
                                         {"/x/..", false},
                                         {"", false}}) {
    EXPECT_EQ(is_uninstaller_name(c.path), c.uninstaller) << c.path;
  }
}

TEST(Modes, SelectionFollowsTheArguments) {
  // This name is not the uninstaller's, so the arguments alone decide the mode in this test.
  const std::optional<std::string> setup = "/d/KST-Setup.exe";
  ModeChoice c = select_mode({"/d/KST-Setup.exe"}, setup);
  EXPECT_EQ(c.mode, Mode::WindowInstall);
  EXPECT_EQ(c.window.root_text, default_install_root());
  EXPECT_TRUE(c.window.english);
  EXPECT_FALSE(c.window.start_at_once);

  // --start without --root opens at the default root and does not start.
  c = select_mode({"x", "--start", "--lang=tr"}, setup);
  EXPECT_FALSE(c.window.start_at_once);
  EXPECT_FALSE(c.window.english);
  c = select_mode({"x", "--start", "--root", "/g/k/z"}, setup);
  EXPECT_TRUE(c.window.start_at_once);
  EXPECT_EQ(c.window.root_text, "/g/k/z");

  // Only the first --root with a following argument counts; a trailing one is ignored.
  c = select_mode({"x", "--quiet", "--root", "/a/b/c", "--root", "/d/e/f"}, setup);
  EXPECT_EQ(c.mode, Mode::QuietInstall);
  EXPECT_EQ(c.root, "/a/b/c");
  c = select_mode({"x", "--quiet", "--root"}, setup);
  EXPECT_EQ(c.root, std::nullopt);
  c = select_mode({"x", "--root", "--quiet"}, setup);  // "--quiet" is the root here, and quiet
  EXPECT_EQ(c.mode, Mode::QuietInstall);
  EXPECT_EQ(c.root, "--quiet");
  // Options are matched whole and case-sensitively.
  EXPECT_EQ(select_mode({"x", "--QUIET", "--lang=TR"}, setup).mode, Mode::WindowInstall);
  EXPECT_TRUE(select_mode({"x", "--lang=TR"}, setup).english);
}

TEST(Modes, UninstallRemovesTheInstallationBesideTheProgramNotTheRootOption) {
#ifdef _WIN32
  const std::string folder = "C:\\g\\KST";
  const std::string sep = "\\";
#else
  const std::string folder = "/g/KST";
  const std::string sep = "/";
#endif
  // The root option names a different folder on purpose: following it would remove an installation
  // other than the one the program belongs to.
  ModeChoice c =
      select_mode({"x", "--uninstall", "--root", "/d/x/y"}, folder + sep + "KST-Setup.exe");
  EXPECT_EQ(c.mode, Mode::ConfirmedUninstall);
  EXPECT_EQ(c.root, folder);
  // No uninstall option is given here; the file name alone selects it, and --quiet only removes
  // the question.
  c = select_mode({"x", "--quiet"}, folder + sep + "kst-uninstall.EXE");
  EXPECT_EQ(c.mode, Mode::QuietUninstall);
  EXPECT_EQ(c.root, folder);
  // The program's path unknown: the default root.
  c = select_mode({"x", "--uninstall", "--quiet"}, std::nullopt);
  EXPECT_EQ(c.root, default_install_root());
}

}  // namespace
}  // namespace kvn::installer
