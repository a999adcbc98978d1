// The state sealer on the system it runs on: round trips, the size limit, blobs that are not
// sealed or were changed, and (POSIX) the per-user key file and its owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_codes.h"
#include "fault_fs.h"
#include "host/host_codes.h"
#include "host/sealer.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#endif

namespace kvn::host {
namespace {

using test::TempDir;

Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  return b;
}

void expect_invalid(const Result<Bytes>& r, const char* code) {
  ASSERT_FALSE(r) << "expected " << code;
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(r.error().message(), code);
}

TEST(SealerTest, RoundTrip) {
  TempDir dir;
  UserSealer sealer(dir / "keys");
  for (const Bytes& plain : {Bytes{}, to_bytes("x"), pattern(100'000)}) {
    auto sealed = sealer.protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().display();
    ASSERT_GE(sealed->size(), 4u);
    EXPECT_EQ(as_text(ByteView(*sealed).first(4)), "SUD1");
    auto again = sealer.protect(plain);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed) << "every sealing is fresh";
    auto opened = sealer.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SealerTest, SealsUpTo64MiB) {
  TempDir dir;
  UserSealer sealer(dir / "keys");
  // A plain vector: the byte buffer type fills element by element in unoptimized builds.
  std::vector<std::uint8_t> buffer(kMaxSealedPlain + 1);
  for (std::size_t i = 0; i < buffer.size(); i += 4096)
    buffer[i] = static_cast<std::uint8_t>(i >> 12);
  const ByteView plain = ByteView(buffer).first(67'108'864);
  auto sealed = sealer.protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().display();
  auto opened = sealer.unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
  expect_invalid(sealer.protect(buffer), diag::kSealInputTooLarge);
}

TEST(SealerTest, BlobsThatAreNotSealedStateFail) {
  TempDir dir;
  UserSealer sealer(dir / "keys");
  ASSERT_TRUE(sealer.protect(to_bytes("make the key")));
  struct Case {
    std::string blob;
    const char* code;
  };
  const Case cases[] = {
      {"", diag::kNotSealed},
      {"SUD", diag::kNotSealed},
      {"SUD0" + std::string(40, 'x'), diag::kNotSealed},
      {"sud1" + std::string(40, 'x'), diag::kNotSealed},
      {"SUD1", diag::kUnsealFailed},  // the magic alone: nothing to unseal
      {"SUD1" + std::string(5, '\x01'), diag::kUnsealFailed},
      {"SUD1" + std::string(200, 'g'), diag::kUnsealFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.blob));
    expect_invalid(sealer.unprotect(as_bytes(c.blob)), c.code);
  }
}

TEST(SealerTest, ChangedBlobFails) {
  TempDir dir;
  UserSealer sealer(dir / "keys");
  auto sealed = sealer.protect(to_bytes("accepted releases: launcher 7, game 12"));
  ASSERT_TRUE(sealed);
  // Every byte after the magic counts in the POSIX form. The Windows API keeps ids of its own in
  // the header, some of which wine does not check, so there the sealed data and its signature at
  // the end are changed.
#ifdef _WIN32
  const std::size_t first = sealed->size() - 48;
#else
  const std::size_t first = 4;
#endif
  for (std::size_t at = first; at < sealed->size(); ++at) {
    Bytes changed = *sealed;
    changed[at] ^= 0x01;
    SCOPED_TRACE(at);
    expect_invalid(sealer.unprotect(changed), diag::kUnsealFailed);
  }
  Bytes shorter(sealed->begin(), sealed->end() - 1);
  expect_invalid(sealer.unprotect(shorter), diag::kUnsealFailed);
}

#ifdef _WIN32

TEST(SealerTest, AnotherUsersBlobFails) {
  GTEST_SKIP() << "binding to the Windows user needs a second Windows account; the tests run as "
                  "one user";
}

#else

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SealerTest, KeyIsMadePrivateOnFirstUseAndOnlyByProtect) {
  TempDir dir;
  const std::string folder = dir / "data/kestrune";
  const std::string key = folder + "/" + std::string(kSealKeyFileName);
  UserSealer sealer(folder);
  // Unsealing never makes a key: without one nothing can have been sealed.
  expect_invalid(sealer.unprotect(as_bytes("SUD1" + std::string(64, 'k'))), diag::kUnsealFailed);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  ASSERT_TRUE(sealer.protect(to_bytes("state")));
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1)
      << "no temporary file stays behind";
}

TEST(SealerTest, DefaultKeyFolderFollowsXdgDataHome) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  UserSealer sealer;
  auto sealed = sealer.protect(to_bytes("state"));
  if (old != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(std::filesystem::file_size(dir / "xdg/kestrune/" + std::string(kSealKeyFileName)), 32u);
  EXPECT_TRUE(UserSealer(dir / "xdg/kestrune").unprotect(*sealed));
}

TEST(SealerTest, BlobOfAnotherKeyFails) {
  TempDir dir;
  auto sealed = UserSealer(dir / "alice").protect(to_bytes("state"));
  ASSERT_TRUE(sealed);
  UserSealer bob(dir / "bob");
  ASSERT_TRUE(bob.protect(to_bytes("bob's own state")));
  expect_invalid(bob.unprotect(*sealed), diag::kUnsealFailed);
}

// A key that is not plainly this user's own is no key: protect refuses to seal under it, and
// nothing sealed before opens through it.
TEST(SealerTest, UnfitKeyFileIsRefused) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& key, const std::string& folder);
  };
  const Case cases[] = {
      {"symbolic link to a good key",
       [](const std::string& key, const std::string& folder) {
         std::filesystem::rename(key, folder + "/elsewhere");
         std::filesystem::create_symlink(folder + "/elsewhere", key);
       }},
      {"short file",
       [](const std::string& key, const std::string&) { std::filesystem::resize_file(key, 31); }},
      {"long file",
       [](const std::string& key, const std::string&) { std::filesystem::resize_file(key, 33); }},
      {"readable by the group",
       [](const std::string& key, const std::string&) { ::chmod(key.c_str(), 0640); }},
      {"a folder",
       [](const std::string& key, const std::string&) {
         std::filesystem::remove(key);
         std::filesystem::create_directory(key);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "keys";
    UserSealer sealer(folder);
    auto sealed = sealer.protect(to_bytes("state"));
    ASSERT_TRUE(sealed);
    c.spoil(folder + "/" + std::string(kSealKeyFileName), folder);
    expect_invalid(sealer.unprotect(*sealed), diag::kUnsealFailed);
    expect_invalid(sealer.protect(to_bytes("state")), diag::kSealFailed);
  }
}

// A key that cannot be made whole is no key: protect refuses, nothing of it stays behind for a
// later run to trust, and the next run makes a good one.
TEST(SealerTest, KeyThatCannotBeWrittenLeavesNothingBehind) {
  struct Failing {
    const char* op;
    const char* below;  // the failing change's path ends so; "" for any path
  };
  // The flushes of the folder made for the key (its entry in its parent) and of the key's name.
  for (const Failing failing :
       {Failing{"mkdir", ""}, Failing{"create", ""}, Failing{"write", ""}, Failing{"sync", ""},
        Failing{"link", ""}, Failing{"syncdir", "/made"}, Failing{"syncdir", "/keys"}}) {
    SCOPED_TRACE(std::string(failing.op) + " " + failing.below);
    TempDir dir;
    const std::string folder = dir / "made/keys";
    test::FaultFs fs;
    fs.fail_when([&](const std::string& op, const std::string& path) {
      return op == failing.op && path.ends_with(failing.below);
    });
    expect_invalid(UserSealer(folder, fs).protect(to_bytes("state")), diag::kSealFailed);
    if (std::filesystem::exists(folder)) {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);
    }
    UserSealer sealer(folder);
    auto sealed = sealer.protect(to_bytes("state"));
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_TRUE(sealer.unprotect(*sealed));
  }
}

TEST(SealerTest, ProcessesMakingTheKeyAtOnceShareOneKey) {
  TempDir dir;
  const std::string folder = dir / "keys";
  constexpr int kProcesses = 6;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      auto sealed = UserSealer(folder).protect(to_bytes("child " + std::to_string(i)));
      if (!sealed) std::_Exit(1);
      test::write_text(dir / ("blob-" + std::to_string(i)), as_text(*sealed));
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  UserSealer sealer(folder);
  for (int i = 0; i < kProcesses; ++i) {
    auto opened = sealer.unprotect(as_bytes(test::read_text(dir / ("blob-" + std::to_string(i)))));
    ASSERT_TRUE(opened) << "child " << i << ": " << opened.error().display();
    EXPECT_EQ(as_text(*opened), "child " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// As a real second user: the unprivileged user seals in its own default key folder; root, with
// a key of its own, cannot open the blob, and refuses to use the other user's key file.
TEST(SealerTest, AnotherUsersBlobFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", home.c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) std::_Exit(2);
    auto sealed = UserSealer().protect(to_bytes("nobody's state"));
    if (!sealed) std::_Exit(1);
    test::write_text(home + "/blob", as_text(*sealed));
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string folder = home + "/.local/share/kestrune";
  const std::string key = folder + "/" + std::string(kSealKeyFileName);
  struct stat st {};
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  const Bytes blob = to_bytes(test::read_text(home + "/blob"));
  UserSealer root(dir / "root-keys");
  ASSERT_TRUE(root.protect(to_bytes("root's own state")));
  expect_invalid(root.unprotect(blob), diag::kUnsealFailed);
  expect_invalid(UserSealer(folder).unprotect(blob), diag::kUnsealFailed);
}

// Root with the player's HOME (as sudo leaves it): the player's key folder, and while it is
// missing the player's home it would be made in, are another account's. Sealing refuses them
// and makes nothing there; a folder of root's own is fine.
TEST(SealerTest, AKeyFolderOfAnotherAccountIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's folder needs root to make";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string folder = home + "/.local/share/kestrune";
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "the player's key folder exists" : "nothing made yet");
    if (made) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    UserSealer sealer(folder);
    auto checked = sealer.check_key_folder();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::Unsafe);
    EXPECT_EQ(checked.error().message(), diag::kSealFolderOfAnother);
    auto sealed = sealer.protect(to_bytes("root's state"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), diag::kSealFolderOfAnother);
    EXPECT_TRUE(std::filesystem::is_empty(made ? folder : home));
  }
  EXPECT_TRUE(UserSealer(dir / "roots/keys").check_key_folder());
  EXPECT_TRUE(UserSealer(dir / "roots/keys").protect(to_bytes("root's own state")));
}

#endif

}  // namespace
}  // namespace kvn::host
