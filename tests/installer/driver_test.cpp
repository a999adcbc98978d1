/*
 * Calls the installer's steps directly and compares the code each returns, and the files it
 * leaves, with what is expected. The error mapping and the root rules are tables of cases, while
 * placing the program and the early part of run_install work on real files in a temporary folder.
 * FaultFs serves two purposes there: its callback records the order of file operations, and by
 * returning true it makes a chosen one fail. On Windows just the error mapping and that platform's
 * own root table are built.
 */
#include "install/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include "test_codes.h"
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fault_fs.h"
#include "temp_dir.h"

namespace kvn::installer {
namespace {

namespace stdfs = std::filesystem;

// For an io error the OsError decides: permission_denied gives kAccessDenied, disk_full gives
// kNoDiskSpace, and anything else kReleaseFailed. The other errors are told apart by how they were
// made.
TEST(Driver, ReleaseErrorsMapToOneCodeEach) {
  OsError denied;
  denied.permission_denied = true;
  OsError other;
  // Neither flag is set here, so a bare system code must fall through to the general
  // kReleaseFailed.
  other.code = 5;
  OsError full;  // ENOSPC, EDQUOT, or Windows' disk-full errors, from any write
  full.disk_full = true;
  struct Case {
    ReleaseError error;
    InstallCode code;
  };
  // A root limit is kRootRefused with either ErrorKind, while invalid() and unsupported() give
  // kReleaseFailed, so a mapping by kind alone could not satisfy this table.
  for (const Case& c : std::vector<Case>{
           {ReleaseError::io(test::kInjectedFailure, denied), codes::kAccessDenied},
           {ReleaseError::io(test::kInjectedFailure, other), codes::kReleaseFailed},
           {ReleaseError::io(test::kInjectedFailure, full), codes::kNoDiskSpace},
           {ReleaseError::root_limit(ErrorKind::Invalid, "D1", {99, {}}), codes::kRootRefused},
           {ReleaseError::root_limit(ErrorKind::Unsupported, "D1", {0xFFFFFFFF, "FAT32"}),
            codes::kRootRefused},
           {ReleaseError::signature("D1"), codes::kReleaseRejected},
           {ReleaseError::integrity("D1"), codes::kReleaseRejected},
           {ReleaseError::rollback(1, 2, false), codes::kReleaseRejected},
           {ReleaseError::expired(1, 2), codes::kReleaseRejected},
           {ReleaseError::busy("D1"), codes::kInstallationBusy},
           {ReleaseError::network("D1"), codes::kNetworkFailed},
           {ReleaseError::disk_space(1, 2), codes::kNoDiskSpace},
           {ReleaseError::cancelled(), codes::kCancelled},
           {ReleaseError::invalid("D1"), codes::kReleaseFailed},
           {ReleaseError::insecure("D1"), codes::kReleaseFailed},
           {ReleaseError::unsafe("D1"), codes::kReleaseFailed},
           {ReleaseError::mismatch("D1"), codes::kReleaseFailed},
           {ReleaseError::not_found("D1"), codes::kReleaseFailed},
           {ReleaseError::unsupported("D1"), codes::kReleaseFailed},
           {ReleaseError::not_installed("D1"), codes::kReleaseFailed},
       }) {
    EXPECT_EQ(code_of_release_error(c.error), c.code) << c.error.display();
  }
}

#ifdef _WIN32
// A root needs a drive, a separator after it and at least two folder names: C:\Games\KST has two,
// C:\Games has one, and a trailing separator adds none. C:Games\KST\x and \Games\KST\x have enough
// names but depend on the current folder or drive.
TEST(Driver, RootValidationCountsWindowsComponents) {
  test::TempDir dir;
  const std::string d = dir.path();
  // A plain file stands in the way of the last two roots, once as the parent and once as the root
  // itself.
  test::write_text(d + "\\file", "x");
  struct Case {
    std::string root;
    InstallResult code;
  };
  // Names made up only of dots and spaces are refused along with . and .., which is why "..." and
  // ". ." have rows of their own.
  for (const Case& c : std::vector<Case>{
           {"C:\\Games\\KST", InstallResult::success()},
           {"C:/Games/KST", InstallResult::success()},
           {"C:\\Games", codes::kRootRefused},
           {"C:\\Games\\", codes::kRootRefused},
           {"Games\\KST\\x", codes::kRootRefused},
           {"C:Games\\KST\\x", codes::kRootRefused},
           {"\\Games\\KST\\x", codes::kRootRefused},
           {"\\\\server\\share\\KST", codes::kRootRefused},
           {"C:\\Games\\..\\KST", codes::kRootRefused},
           {"C:\\Games\\.\\KST", codes::kRootRefused},
           {"C:\\Games\\...\\KST", codes::kRootRefused},
           {"C:\\Games\\. .\\KST", codes::kRootRefused},
           {"C:\\Games\\K\"ST", codes::kRootRefused},
           {d + "\\file\\KST", codes::kRootNotAFolder},
           {d + "\\file", codes::kRootNotAFolder},
       }) {
    EXPECT_EQ(validate_install_root(c.root), c.code) << c.root;
  }
}
#else
// Here three names are needed: /a/b/c passes and /a/b does not. a/b/c/d has four but is relative,
// so the count alone is not enough.
TEST(Driver, RootValidation) {
  test::TempDir dir;
  const std::string d = dir.path();
  test::write_text(d + "/file", "x");
  stdfs::create_directories(d + "/real");
  // The link leads to a folder that is accepted under its own name, so the two link rows fail
  // because of the link alone, as the root or as a parent of it.
  stdfs::create_symlink(d + "/real", d + "/link");
  struct Case {
    std::string root;
    InstallResult code;
  };
  // Line breaks and double quotes are refused anywhere in the path, even when the number of names
  // is right.
  for (const Case& c : std::vector<Case>{
           {d + "/Games/KST", InstallResult::success()},
           {d + "/real", InstallResult::success()},
           {"/a/b/c", InstallResult::success()},
           {"/a/b", codes::kRootRefused},
           {"a/b/c/d", codes::kRootRefused},
           {"", codes::kRootRefused},
           {"/a/b/./c", codes::kRootRefused},
           {"/a/b/../c", codes::kRootRefused},
           {"/a/b/c\n", codes::kRootRefused},
           {"/a/b/c\rd", codes::kRootRefused},
           {"/a/b/\"c\"", codes::kRootRefused},
           {d + "/file", codes::kRootNotAFolder},
           {d + "/file/KST", codes::kRootNotAFolder},
           {d + "/link", codes::kRootNotAFolder},
           {d + "/link/Games/KST", codes::kRootNotAFolder},
       }) {
    EXPECT_EQ(validate_install_root(c.root), c.code) << c.root;
  }
}

TEST(Driver, ExecutablePlacement) {
  test::TempDir dir;
  const std::string d = dir.path();
  test::write_text(d + "/source.exe", "new program");
  ::chmod((d + "/source.exe").c_str(), 0555);
  // An old read-only copy is replaced, and a leftover temporary from a crash goes.
  test::write_text(d + "/Kestrune.exe", "old program");
  ::chmod((d + "/Kestrune.exe").c_str(), 0555);
  // The temporary's name swaps the extension: Kestrune.exe is prepared as Kestrune.installing in
  // the same folder.
  test::write_text(d + "/Kestrune.installing", "half");
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/Kestrune.exe"), InstallResult::success());
  EXPECT_EQ(test::read_text(d + "/Kestrune.exe"), "new program");
  EXPECT_FALSE(stdfs::exists(d + "/Kestrune.installing"));
  struct stat st {};
  ASSERT_EQ(::stat((d + "/Kestrune.exe").c_str(), &st), 0);
  // The source is 0555, which has no owner write bit, so a copy that merely kept the source's mode
  // would fail here.
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  // A name without an extension gets one for its temporary.
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/plain"), InstallResult::success());
  EXPECT_EQ(test::read_text(d + "/plain"), "new program");

  // A folder or a link at the program's own path is refused, not replaced, and shares its code
  // with roots that are not folders.
  stdfs::create_directories(d + "/folder.exe");
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/folder.exe"), codes::kRootNotAFolder);
  stdfs::create_symlink(d + "/source.exe", d + "/link.exe");
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/link.exe"), codes::kRootNotAFolder);
  // A missing source must be noticed before anything appears under the target's name.
  EXPECT_EQ(install_executable(d + "/missing.exe", d + "/other.exe"), codes::kCopyNotPrepared);
  EXPECT_FALSE(stdfs::exists(d + "/other.exe"));
}

// The copy is flushed before it replaces the program in place, and the rename is then made
// durable: a power cut leaves the old program or the whole new one, never an empty file.
TEST(Driver, ExecutableCopyIsDurableBeforeItReplacesTheOld) {
  test::TempDir dir;
  const std::string d = dir.path();
  test::write_text(d + "/source.exe", "new program");
  test::write_text(d + "/Kestrune.exe", "old program");
  test::FaultFs fs;
  std::vector<std::string> order;  // one thread
  // Returning false lets the operation go ahead, so this callback only records.
  fs.fail_when([&](const std::string& op, const std::string& path) {
    if (op == "sync" || op == "rename" || op == "syncdir") order.push_back(op + " " + path);
    return false;
  });
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/Kestrune.exe", fs),
            InstallResult::success());
  // The sync names the temporary, the rename names its destination, and the folder flush comes
  // last because it is what makes the rename durable.
  EXPECT_EQ(order, (std::vector<std::string>{"sync " + d + "/Kestrune.installing",
                                             "rename " + d + "/Kestrune.exe", "syncdir " + d}));

  // Source and program hold the same bytes by now, so the first sync to fail is the one on the
  // program already in place.
  fs.fail_when([](const std::string& op, const std::string&) { return op == "sync"; });
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/Kestrune.exe", fs),
            codes::kCopyNotPrepared);
  EXPECT_EQ(test::read_text(d + "/Kestrune.exe"), "new program");

  // A rename whose folder could not be flushed is no success: a power cut may undo it.
  test::write_text(d + "/source.exe", "newer program");
  // The changed source matters: with equal bytes the program would be kept and no syncdir would
  // run. This callback also replaces the previous one, so sync works again.
  fs.fail_when([](const std::string& op, const std::string&) { return op == "syncdir"; });
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/Kestrune.exe", fs), codes::kCopyNotPlaced);
}

// A program already in place with the same bytes is kept as it is, only flushed: a run that
// changes nothing writes no program. A read-only one, or one that differs by a byte, is replaced.
TEST(Driver, AnIdenticalProgramIsKeptAndFlushed) {
  test::TempDir dir;
  const std::string d = dir.path();
  test::write_text(d + "/source.exe", "the program");
  test::write_text(d + "/Kestrune.exe", "the program");
  struct stat before {};
  ASSERT_EQ(::stat((d + "/Kestrune.exe").c_str(), &before), 0);
  test::FaultFs fs;
  std::vector<std::string> order;  // one thread
  fs.fail_when([&](const std::string& op, const std::string& path) {
    // "create" is watched too, so a temporary that was written and then dropped would show up in
    // the list.
    if (op == "sync" || op == "rename" || op == "syncdir" || op == "create")
      order.push_back(op + " " + path);
    return false;
  });
  EXPECT_EQ(install_executable(d + "/source.exe", d + "/Kestrune.exe", fs),
            InstallResult::success());
  EXPECT_EQ(order, (std::vector<std::string>{"sync " + d + "/Kestrune.exe"}));
  struct stat after {};
  ASSERT_EQ(::stat((d + "/Kestrune.exe").c_str(), &after), 0);
  // A rename would have brought in another file, so an unchanged inode number shows that the
  // program was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // The first pass has equal bytes but mode 0555. The second is writable and differs only in its
  // last letter, at equal length, so comparing sizes would not be enough.
  for (const bool read_only : {true, false}) {
    test::write_text(d + "/Kestrune.exe", read_only ? "the program" : "the progran");
    if (read_only) ::chmod((d + "/Kestrune.exe").c_str(), 0555);
    order.clear();
    EXPECT_EQ(install_executable(d + "/source.exe", d + "/Kestrune.exe", fs),
              InstallResult::success());
    // A replacement ends with the folder flush and a kept program with its own sync, so the last
    // entry tells which path was taken.
    EXPECT_EQ(order.back(), "syncdir " + d) << "read-only " << read_only;
    EXPECT_EQ(test::read_text(d + "/Kestrune.exe"), "the program");
  }
}

TEST(Driver, EarlyStepsRefuseForeignFoldersAndKeepOurs) {
  test::TempDir dir;
  const std::string root = dir.path() + "/Games/KST";
  CancelFlag cancel{false};
  DriverSettings settings = default_settings();
  // From here on kContentUrlRefused means that the checks on the folder were passed.
  settings.content_url = "http://insecure.invalid/";  // stops the install at the source
  // No run below expects this code, so getting as far as registration would show as a failure.
  settings.register_installation = [](const std::string&) -> InstallResult {
    return codes::kRegistrationFailed;
  };

  stdfs::create_directories(root);
  test::write_text(root + "/save.dat", "x");
  EXPECT_EQ(run_install(settings, root, {}, cancel), codes::kRootNotEmpty);
  EXPECT_FALSE(stdfs::exists(root + "/.kst-install.json"));

  // An empty folder, one where another installer is writing the marker, and then the same
  // folder with our marker, get as far as the source.
  stdfs::remove(root + "/save.dat");
  // The name carries the writer's process id. This process is alive, so the file counts as an
  // install under way and not as foreign content.
  test::write_text(root + "/.kst-install.json.tmp-" + std::to_string(::getpid()) + "-9", "x");
  EXPECT_EQ(run_install(settings, root, {}, cancel), codes::kContentUrlRefused);
  stdfs::remove(root + "/.kst-install.json.tmp-" + std::to_string(::getpid()) + "-9");
  stdfs::remove(root + "/.kst-install.json");
  EXPECT_EQ(run_install(settings, root, {}, cancel), codes::kContentUrlRefused);
  // The marker is written before the source is checked and stays after the refusal, which lets a
  // later try recognise the folder as ours.
  EXPECT_TRUE(stdfs::exists(root + "/.kst-install.json"));
  test::write_text(root + "/save.dat", "x");
  // The same save.dat gave kRootNotEmpty above; the marker now makes the difference.
  EXPECT_EQ(run_install(settings, root, {}, cancel), codes::kContentUrlRefused);

  // A marker temporary left by a killed installer goes once its writer has ended (or it is a
  // day old); one whose writer still runs may be an install going on now.
  pid_t ended = ::fork();
  // _exit skips the test program's exit handlers in the child. The wait that follows matters as
  // well: until it is reaped, an ended child still holds its process id.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string dead = root + "/.kst-install.json.tmp-" + std::to_string(ended) + "-1";
  const std::string live = root + "/.kst-install.json.tmp-" + std::to_string(::getppid()) + "-1";
  // It has the same living writer as the previous one, so only its age can cause its removal.
  const std::string old = root + "/.kst-install.json.tmp-" + std::to_string(::getppid()) + "-2";
  for (const auto& path : {dead, live, old}) test::write_text(path, "x");
  // 25 hours is just past the one-day limit.
  stdfs::last_write_time(old, stdfs::file_time_type::clock::now() - std::chrono::hours(25));
  EXPECT_EQ(run_install(settings, root, {}, cancel), codes::kContentUrlRefused);
  EXPECT_FALSE(stdfs::exists(dead));
  EXPECT_TRUE(stdfs::exists(live));
  EXPECT_FALSE(stdfs::exists(old));

  // An https address passes the check that stopped the earlier runs, so the trust list is the next
  // thing to be refused.
  settings.content_url = "https://localhost:1/";
  settings.trust_roots_text = "not a trust list";
  EXPECT_EQ(run_install(settings, root, {}, cancel), codes::kTrustRootsRefused);
}
#endif

}  // namespace
}  // namespace kvn::installer
