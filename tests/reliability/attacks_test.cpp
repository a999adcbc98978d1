// Attacks on the setup program through what the content server serves and what lies on disk:
// every refused release must end with its failure code, change nothing of the installation and
// leave the previous release and the launcher in place. The real binary runs against nginx; the
// hostile documents are made here and signed with the key the test variant trusts. The last
// cases play another local account of the same PC against the player's installation.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "build_paths.h"
#include "child.h"
#include "host/sealer.h"
#include "install/driver.h"
#include "install/marker.h"
#include "install/stored_manifest.h"
#include "local_accounts.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "setup_runner.h"
#include "test_release.h"

namespace kvn::test {
namespace {

using namespace std::string_literals;

namespace stdfs = std::filesystem;

std::string utc_text(std::time_t t) {
  char text[32];
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The latest start of validity among the test certificates: a clock set back must stay after it,
// or the connection fails before any release is looked at.
std::time_t certificates_valid_from() {
  std::time_t latest = 0;
  for (const char* name : {"ca.pem", "localhost.pem"}) {
    const std::string command = "openssl x509 -noout -startdate -in " + kBuild + "/test-pki/" +
                                name + " | sed 's/notBefore=//' | xargs -I{} date -u -d {} +%s";
    const long long value = std::strtoll(shell_output(command).c_str(), nullptr, 10);
    latest = std::max(latest, static_cast<std::time_t>(value));
  }
  return latest;
}

std::string signed_by(const SigningKey& key, const std::string& manifest) {
  return key.signature_document(as_bytes(std::string_view(manifest)));
}

const SigningKey& release_key() {
  static const SigningKey key(release_key_path());
  return key;
}

// Serves `manifest` as game `version` with `signature`, and points the channel at it.
void offer_game(std::uint32_t version, const std::string& manifest, const std::string& signature) {
  serve_release("game", version, manifest, signature);
  serve_file("game/stable.json", pointer_document("game", version, sha256_hex(manifest)));
}

void offer_game(std::uint32_t version, const std::string& manifest) {
  offer_game(version, manifest, signed_by(release_key(), manifest));
}

// What the release tool's reader says about a manifest: its last line ("ok ..." or the error).
std::string manifest_verdict(const std::string& manifest, const std::string& scratch) {
  write_text(scratch, manifest);
  const std::string command =
      std::string(release_tool_program()) + " check-manifest " + scratch + " 2>&1 | tail -n 1";
  return shell_output(command);
}

class Attacks : public SetupProgramTest {
 protected:
  int install(const std::string& root, const std::vector<std::string>& prefix = {},
              const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {setup_e2e_program(), "--quiet", "--root", root});
    return run_program(argv, home_, env);
  }
  int install() { return install(root_); }

  // Installs launcher 1 and game `game` and keeps a copy to restore before each case.
  void install_baseline(int game) {
    ASSERT_TRUE(content_fixture("point", "game " + std::to_string(game)));
    ASSERT_EQ(install(), 0);
    ASSERT_TRUE(content_fixture("reset"));
    keep_base();
    baseline_ = snapshot(root_);
  }

  void restore() {
    restore_base();
    ASSERT_TRUE(content_fixture("reset"));
  }

  // The installation is exactly as it was, and its launcher is still there to start.
  void expect_unchanged(const std::string& name) {
    auto now = snapshot(root_);
    now["state/lock"] = baseline_["state/lock"];  // holds the process id of its last holder
    EXPECT_TRUE(now == baseline_) << name << ":\n" << snapshot_diff(baseline_, now);
    EXPECT_EQ(::access((root_ + "/KestruneLauncher.exe").c_str(), X_OK), 0) << name;
  }

  struct Case {
    std::string name;
    std::function<void()> prepare;  // changes what the server serves
    int exit;
  };

  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      restore();
      c.prepare();
      EXPECT_EQ(install(), c.exit) << c.name;
      expect_unchanged(c.name);
    }
  }

  void plant_and_update(const std::vector<struct Plant>& plants);

  std::map<std::string, std::string> baseline_;
};

TEST_F(Attacks, AClockSetBackBeforeTheFloorDoesNotReviveAnExpiredRelease) {
  // The floor is the creation time of the newest accepted release; the offered release expired
  // before the floor but not before the clock that faketime sets back.
  const std::time_t valid_from = certificates_valid_from();
  ASSERT_GT(valid_from, 0);
  const std::time_t now = std::time(nullptr);
  const std::time_t clock = std::max(valid_from + 2, now - 86400);
  const std::time_t floor = now + 2 * 86400;
  const std::string fake = utc_text(clock).substr(0, 10) + " " + utc_text(clock).substr(11, 8);
  const std::vector<std::string> faked{"/usr/bin/faketime", fake};
  // faketime preloads its library, which the sanitizer runtime would refuse to follow.
  const std::vector<std::string> env{"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};

  ASSERT_TRUE(content_fixture("publish", "3 " + utc_text(floor) + " 3650"));
  ASSERT_EQ(install(root_, faked, env), 0);
  ASSERT_TRUE(stdfs::exists(root_ + "/packages/game/3"));
  ASSERT_EQ(std::system(("cp -a " + root_ + " " + base_).c_str()), 0);
  baseline_ = snapshot(root_);

  // Release 4: created a day before the faked clock, valid until an hour after the real now,
  // which lies before the floor.
  std::string manifest = replaced(served_manifest("game", 3), "\"version\": 3", "\"version\": 4");
  manifest = with_value(manifest, "createdUtc", "\"" + utc_text(clock - 86400) + "\"");
  manifest = with_value(manifest, "notAfter", "\"" + utc_text(now + 3600) + "\"");
  ASSERT_NE(manifest_verdict(manifest, dir_ / "m.json").find("ok game 4"), std::string::npos);
  offer_game(4, manifest);
  EXPECT_EQ(install(root_, faked, env), 229);
  expect_unchanged("expired before the floor");

  // The same release into a fresh root, where no floor exists, is valid by the same clock: the
  // floor alone refused it above.
  EXPECT_EQ(install(dir_ / "Fresh/KST", faked, env), 0);
  EXPECT_TRUE(stdfs::exists(dir_ / "Fresh/KST/packages/game/4"));
}

TEST_F(Attacks, TheInstalledReleaseStandsInForADeletedRollbackRecord) {
  install_baseline(2);
  // A file of the installed release gone together with its object: nothing can put it back
  // offline, so the installation is not current and the older release must be refused.
  const auto damage_installed = [&] {
    for (const auto& e : stdfs::recursive_directory_iterator(root_ + "/packages/game/2")) {
      struct stat file {};
      if (!e.is_regular_file() || ::lstat(e.path().c_str(), &file) != 0) continue;
      for (const auto& o : stdfs::recursive_directory_iterator(root_ + "/objects")) {
        struct stat object {};
        if (o.is_regular_file() && ::lstat(o.path().c_str(), &object) == 0 &&
            object.st_ino == file.st_ino) {
          stdfs::remove(o.path());
        }
      }
      stdfs::remove(e.path());
      return;
    }
  };
  run_cases({
      // A sound newer installation counts as current behind an older pointer: nothing changes.
      {"older release, record deleted",
       [&] {
         stdfs::remove(root_ + "/state/record.bin");
         baseline_ = snapshot(root_);
         content_fixture("point", "game 1");
       },
       0},
      {"older release over a damaged installation, record deleted",
       [&] {
         stdfs::remove(root_ + "/state/record.bin");
         damage_installed();
         baseline_ = snapshot(root_);
         content_fixture("point", "game 1");
       },
       229},
      {"same version, other manifest, record deleted",
       [&] {
         stdfs::remove(root_ + "/state/record.bin");
         baseline_ = snapshot(root_);
         content_fixture("publish", "2 2026-01-05T00:00:00Z 3650 " + kContent + "/game-1");
       },
       229},
  });
}

TEST_F(Attacks, MixedAndMatchedDocumentsAreRefused) {
  install_baseline(1);
  const std::string game1 = served_manifest("game", 1);
  const std::string game2 = served_manifest("game", 2);
  const std::string launcher = served_manifest("launcher", 1);
  const auto as_game2 = [](std::string text, std::string_view from, std::string_view to) {
    return [=] { offer_game(2, replaced(text, from, to)); };
  };
  run_cases({
      {"pointer names the launcher's manifest",
       [&] { serve_file("game/stable.json", pointer_document("game", 1, sha256_hex(launcher))); },
       207},
      {"the launcher's release served as game 2",
       [&] { offer_game(2, launcher, served_signature("launcher", 1)); }, 207},
      {"the launcher's release renumbered and signed as game 2",
       as_game2(launcher, "\"version\": 1", "\"version\": 2"), 207},
      {"another product", as_game2(game2, "kestrune-client", "kestrune-server"), 207},
      {"another platform", as_game2(game2, "windows-x64", "linux-x64"), 207},
      {"another channel", as_game2(game2, "\"channel\": \"stable\"", "\"channel\": \"beta\""), 207},
      {"another version than the pointer's", as_game2(game2, "\"version\": 2", "\"version\": 3"),
       207},
      {"the signature of another release",
       [&] { offer_game(2, game2, served_signature("game", 1)); }, 229},
      {"the signature of the same version of another manifest",
       [&] { offer_game(2, game2, signed_by(release_key(), game1)); }, 229},
  });
}

TEST_F(Attacks, SignaturesByOtherKeysAreRefused) {
  install_baseline(1);
  const std::string game2 = served_manifest("game", 2);
  const SigningKey stranger;
  const SigningKey developer(source_path("tests/keys/developer-test-key.pem"));
  const std::string good = served_signature("game", 2);
  const auto hex_at = good.find("\"ed25519\": \"") + 12;
  run_cases({
      {"an untrusted key", [&] { offer_game(2, game2, signed_by(stranger, game2)); }, 229},
      {"the developers' test key", [&] { offer_game(2, game2, signed_by(developer, game2)); }, 229},
      {"a corrupted signature",
       [&] {
         std::string bad = good;
         bad[hex_at + 10] = bad[hex_at + 10] == '0' ? '1' : '0';
         offer_game(2, game2, bad);
       },
       229},
      {"another key's signature under the trusted key id",
       [&] {
         std::string forged = signed_by(stranger, game2);
         forged.replace(forged.find("\"keyId\": \"") + 10, 16, release_key().key_id());
         offer_game(2, game2, forged);
       },
       229},
  });
}

TEST_F(Attacks, TamperedAndMisSizedDocumentsAreRefused) {
  install_baseline(1);
  const std::string game2 = served_manifest("game", 2);
  const std::string signature = served_signature("game", 2);
  std::string reindented;
  for (char c : game2) reindented += c == '\n' ? std::string("\n  ") : std::string(1, c);
  const std::string pointer = served_file("game/stable.json");
  run_cases({
      {"re-indented after signing, old digest",
       [&] {
         serve_release("game", 2, reindented, signature);
         serve_file("game/stable.json", pointer_document("game", 2, sha256_hex(game2)));
       },
       207},
      {"re-indented after signing, pointer follows", [&] { offer_game(2, reindented, signature); },
       229},
      {"re-indented and signed again", [&] { offer_game(2, reindented); }, 207},
      {"truncated manifest",
       [&] {
         offer_game(2, game2, signature);
         const std::string path = "manifests/game/2.json.zst";
         const std::string packed = served_file(path);
         serve_file(path, packed.substr(0, packed.size() / 2));
       },
       229},
      {"manifest that decompresses beyond its limit",
       [&] { offer_game(2, game2 + std::string((128u << 20) + 1, ' '), signature); }, 207},
      {"truncated signature",
       [&] {
         offer_game(2, game2, signature);
         serve_file("manifests/game/2.json.sig", signature.substr(0, signature.size() / 2));
       },
       229},
      {"oversized signature",
       [&] {
         offer_game(2, game2, signature);
         serve_file("manifests/game/2.json.sig", signature + std::string(4096, ' '));
       },
       207},
      // A pointer that cannot be read is like no server: the valid installation stays as it is.
      {"truncated pointer",
       [&] { serve_file("game/stable.json", pointer.substr(0, pointer.size() / 2)); }, 0},
      {"oversized pointer",
       [&] { serve_file("game/stable.json", pointer + std::string(4096, ' ')); }, 0},
  });
  // Without an installation to fall back on, the unreadable pointer is the failure.
  restore();
  serve_file("game/stable.json", pointer.substr(0, pointer.size() / 2));
  EXPECT_EQ(install(dir_ / "Fresh/KST"), 207);
  EXPECT_FALSE(stdfs::exists(dir_ / "Fresh/KST/packages/game"));
}

TEST_F(Attacks, HostilePathsInSignedManifestsAreRefused) {
  install_baseline(1);
  const std::string game2 = served_manifest("game", 2);
  struct Path {
    const char* name;
    const char* from;
    const char* to;
    const char* code;  // the reader's diagnostic, proving which rule refused it
  };
  for (const Path& p : std::vector<Path>{
           {"traversal", "\"data/new.bin\"", "\"data/../../../outside.bin\"", diag::kPathPartDots},
           {"absolute", "\"data/new.bin\"", "\"/etc/outside.bin\"", diag::kPathPartEmpty},
           {"drive letter", "\"data/new.bin\"", "\"C:/outside.bin\"",
            diag::kPathCharacterForbidden},
           {"backslash", "\"data/new.bin\"", "\"data\\\\..\\\\..\\\\outside.bin\"",
            diag::kPathCharacterForbidden},
           {"device name", "\"data/new.bin\"", "\"data/CON.bin\"", diag::kPathDeviceName},
           {"numbered device", "\"data/new.bin\"", "\"data/com1.bin\"", diag::kPathDeviceName},
           {"trailing dot", "\"data/new.bin\"", "\"data/new.bin.\"", diag::kPathPartSpaceOrDot},
           {"case collision", "\"bin/KestruneLauncher.exe\"", "\"bin/kestrune.exe\"",
            diag::kFileNamesDifferInCase},
           {"file-directory collision", "\"bin/KestruneLauncher.exe\"", "\"bin/kestrune.exe/x\"",
            diag::kFileFolderNameClash},
       }) {
    restore();
    const std::string manifest = replaced(game2, p.from, p.to);
    EXPECT_NE(manifest_verdict(manifest, dir_ / "m.json").find(p.code), std::string::npos)
        << p.name;
    offer_game(2, manifest);
    EXPECT_EQ(install(), 207) << p.name;
    expect_unchanged(p.name);
    EXPECT_FALSE(stdfs::exists(dir_ / "outside.bin")) << p.name;
    EXPECT_FALSE(stdfs::exists(dir_ / "Games/outside.bin")) << p.name;
  }
}

struct Plant {
  std::string name;
  std::string at;  // below the root
  bool directory;  // the link points at the victim folder, else at a file in it
};

// Plants each link into the installed root, then updates to game 2: nothing outside the root may
// change, and the run either installs the release as real folders or fails cleanly.
void Attacks::plant_and_update(const std::vector<Plant>& plants) {
  const std::string victim = dir_ / "victim";
  for (const Plant& p : plants) {
    restore();
    remove_all(victim);
    stdfs::create_directories(victim);
    write_text(victim + "/keep.txt", "not the installer's");
    ::chmod((victim + "/keep.txt").c_str(), 0644);
    const auto victim_before = snapshot(victim);
    const std::string at = root_ + "/" + p.at;
    remove_all(at);
    stdfs::create_directories(stdfs::path(at).parent_path());
    stdfs::create_symlink(p.directory ? victim : victim + "/keep.txt", at);
    ASSERT_TRUE(content_fixture("point", "game 2"));

    const int code = install();
    std::printf("[ planted ] %s: exit %d\n", p.name.c_str(), code);
    EXPECT_EQ(snapshot(victim), victim_before) << p.name << " reached outside the root";
    if (code == 0) {
      // The link was taken for garbage: the release is installed as real folders and files.
      EXPECT_EQ(file_digests(root_ + "/packages/game/2"), file_digests(kContent + "/game-2"))
          << p.name;
      struct stat st {};
      EXPECT_EQ(::lstat((root_ + "/packages/game").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << p.name;
    } else {
      EXPECT_TRUE(code == 205 || code == 207) << p.name << ": exit " << code;
      EXPECT_EQ(::access((root_ + "/KestruneLauncher.exe").c_str(), X_OK), 0) << p.name;
    }
  }
}

std::string object_of(const std::string& file) {
  const std::string hex = sha256_hex(read_text(file));
  return "objects/" + hex.substr(0, 2) + "/" + hex;
}

TEST_F(Attacks, PlantedLinksNeverLeadOutsideTheRoot) {
  install_baseline(1);
  plant_and_update({
      {"the next version folder", "packages/game/2", true},
      {"a stale stage folder", "packages/game/.stage-999-1", true},
      {"a stale trash folder", "packages/game/.trash-1-999-1", true},
      {"an object the update needs", object_of(kContent + "/game-2/data/new.bin"), false},
      {"the package folder", "packages/game", true},
      {"the object shard folder", object_of(kContent + "/game-2/data/new.bin").substr(0, 10), true},
      {"the stored manifests", "state/manifests", true},
      {"the chunk folder", "state/chunks", true},
      {"the build folder", "state/build", true},
      {"the rollback record", "state/record.bin", false},
      {"the journal", "state/journal", false},
  });
}

// One level above the cases before: the engine's own top folders replaced by links to a copy of
// what they held, so that behind them lie a matching package folder, object shards and a chunk
// folder. The engine refuses them as unsafe paths before it acts, and the folder behind the link
// stays exactly as it was.
TEST_F(Attacks, LinksAboveTheEnginesOwnFoldersAreRefused) {
  install_baseline(1);
  const std::string victim = dir_ / "victim";
  for (const char* folder : {"packages", "objects", "state"}) {
    restore();
    remove_all(victim);
    const std::string at = root_ + "/" + folder;
    stdfs::rename(at, victim);
    stdfs::create_directories(victim + "/chunks");  // what the state folder holds during a build
    stdfs::create_symlink(victim, at);
    const auto before = snapshot(victim);
    ASSERT_TRUE(content_fixture("point", "game 2"));
    EXPECT_EQ(install(), 207) << folder;
    EXPECT_EQ(snapshot(victim), before) << folder << " as a link: the run acted behind it";
    EXPECT_EQ(::access((root_ + "/KestruneLauncher.exe").c_str(), X_OK), 0) << folder;
  }
}

// A megabyte of '[' where the engine reads a manifest from the disk without any signature check:
// a seed manifest (cleanup reads it) and the stored manifest of the installed release (read on
// every run). Neither may crash the program: the run ends with its code, and so does the next.
TEST_F(Attacks, DeeplyNestedManifestsOnDiskEndWithACode) {
  install_baseline(1);
  const std::string nested(1u << 20, '[');
  EXPECT_NE(manifest_verdict(nested, dir_ / "m.json").find("invalid: "s + diag::kManifestMalformed),
            std::string::npos);
  struct Planted {
    const char* name;
    std::function<void()> plant;
    int first, second;  // the exit codes of the run after planting and of the next run
  };
  const std::vector<Planted> cases{
      // Only the collection of unused objects gives up; the update itself goes through.
      {"seed manifest",
       [&] { write_text(root_ + "/seed/manifests/game/1.json.zst", zstd_packed(nested)); }, 0, 0},
      // The installed release's stored manifest cannot be read: it counts as not installed and
      // the offered release is installed in its place.
      {"stored manifest",
       [&] {
         auto plain = encode_stored_manifest(as_bytes(std::string_view(nested)), {});
         ASSERT_TRUE(plain);
         host::UserSealer sealer(home_ + "/.local/share/kestrune");
         auto sealed = sealer.protect(*plain);
         ASSERT_TRUE(sealed);
         write_text(root_ + "/state/manifests/game-1.bin", std::string(as_text(*sealed)));
       },
       0, 0},
  };
  for (const Planted& c : cases) {
    restore();
    c.plant();
    ASSERT_TRUE(content_fixture("point", "game 2"));
    EXPECT_EQ(install(), c.first) << c.name;
    EXPECT_EQ(install(), c.second) << c.name << ", the next run";
    EXPECT_EQ(::access((root_ + "/KestruneLauncher.exe").c_str(), X_OK), 0) << c.name;
  }
}

TEST_F(Attacks, AParentOfTheRootTurnedIntoALinkIsRefused) {
  install_baseline(1);
  stdfs::rename(dir_ / "Games", dir_ / "Elsewhere");
  stdfs::create_symlink(dir_ / "Elsewhere", dir_ / "Games");
  const auto before = snapshot(dir_ / "Elsewhere");
  ASSERT_TRUE(content_fixture("point", "game 2"));
  EXPECT_EQ(install(), 202);
  EXPECT_EQ(snapshot(dir_ / "Elsewhere"), before);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Another account of the same PC against the player's installation. The player installs as an
// unprivileged user with a home of its own; the other account is a second unprivileged user. The
// games folder is one every account may add to, as /tmp is: writable by all, with the sticky bit.
class OtherAccounts : public Attacks {
 protected:
  void SetUp() override {
    Attacks::SetUp();
    stdfs::create_directories(player_home_);
    give_to(player_account(), player_home_);
    stdfs::create_directories(games_);
    ::chmod(games_.c_str(), 01777);
  }

  // The player's quiet install into `root`, with what it said on its error stream.
  ChildResult install_as_player(const std::string& root) {
    return install_as(as_account(player_account()), root, player_home_);
  }
  ChildResult install_as(std::vector<std::string> argv, const std::string& root,
                         const std::string& home) {
    argv.insert(argv.end(), {setup_e2e_program(), "--quiet", "--root", root});
    return run_child(
        argv,
        ChildOptions().set("HOME", home).unset("XDG_*").streams(Stream::Discard, Stream::Capture));
  }

  // A folder `path` made by `account` with `mode`.
  static void make_as(const LocalAccount& account, const std::string& path, mode_t mode) {
    ASSERT_EQ(run_as(account,
                     [&] {
                       return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0
                                  ? 0
                                  : 1;
                     }),
              0)
        << path;
  }

  // What the other account manages to do to the launcher in `root`: each way it could put its
  // own program in the launcher's place. Empty when it manages nothing.
  std::string what_the_other_account_does_to(const std::string& root) {
    const std::string launcher = root + "/KestruneLauncher.exe";
    const std::string own = games_ + "/planted";
    std::string done;
    const struct {
      const char* name;
      std::function<bool()> attempt;
    } attempts[] = {
        {"wrote into it", [&] { return ::open(launcher.c_str(), O_WRONLY) >= 0; }},
        {"removed it", [&] { return ::unlink(launcher.c_str()) == 0; }},
        {"renamed its own file over it",
         [&] {
           const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
           return fd >= 0 && ::close(fd) == 0 && ::rename(own.c_str(), launcher.c_str()) == 0;
         }},
        {"added a file beside it",
         [&] { return ::open((root + "/planted").c_str(), O_WRONLY | O_CREAT, 0755) >= 0; }},
    };
    for (const auto& a : attempts) {
      if (run_as(other_account(), [&] { return a.attempt() ? 1 : 0; }) != 0) {
        done += std::string(a.name) + "; ";
      }
    }
    return done;
  }

  // Long past any run of the setup program, even a sanitized one on a loaded machine: only a
  // program that waits for ever meets it, and that ends the case instead of the suite.
  static constexpr auto kRunLimit = std::chrono::minutes(3);

  std::vector<std::string> as_player(std::vector<std::string> argv) const {
    std::vector<std::string> out = as_account(player_account());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  ChildOptions player_options() const {
    ChildOptions options = ChildOptions().set("HOME", player_home_).unset("XDG_*");
    options.timeout = kRunLimit;
    return options;
  }
  int run_as_player(const std::vector<std::string>& argv) {
    const ChildResult result = run_child(as_player(argv), player_options());
    EXPECT_FALSE(result.timed_out) << argv[0] << " waited for ever";
    return result.exit_code;
  }
  std::vector<std::string> setup_argv() const {
    return {setup_e2e_program(), "--quiet", "--root", root_};
  }

  // Installs launcher 1 and game 1 as the player, and keeps a copy to restore before each case.
  void install_player_baseline() {
    ASSERT_EQ(run_as_player(setup_argv()), 0);
    keep_base();
  }

  // Folders of the installation (below the root, "" the root itself, each after its parent),
  // made as the player's where missing, that every account may change: as an access list that
  // C:\Games hands down lets every signed-in user change C:\Games\KST and all below it.
  void open_to_everyone(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
      const std::string path = folder.empty() ? root_ : root_ + "/" + folder;
      stdfs::create_directory(path);
      give_to(player_account(), path);
      ::chmod(path.c_str(), 0777);
    }
  }

  std::string player_home_ = dir_ / "player-home";
  std::string games_ = dir_ / "Games";
};

// The other account makes the folder where the player then installs. Before anything is written
// the player's run refuses it as an unsafe path and says which folder.
TEST_F(OtherAccounts, ARootAnotherAccountMadeIsRefusedAndNothingIsWrittenInIt) {
  for (const mode_t mode : {mode_t{0777}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    remove_all(root_);
    make_as(other_account(), root_, mode);
    const ChildResult run = install_as_player(root_);
    EXPECT_EQ(run.exit_code, 202) << run.errors;
    EXPECT_NE(run.errors.find("\"" + root_ + "\""), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("Another account"), std::string::npos) << run.errors;
    EXPECT_TRUE(snapshot(root_).empty()) << snapshot_diff({}, snapshot(root_));
    EXPECT_EQ(mode_of(root_), mode);
  }
}

// Roots that work: one the program makes (in the shared games folder, and in the player's own
// home), and one the player made open to everyone, which the program closes as if it had made
// it. Afterwards the other account can put nothing of its own in the launcher's place.
TEST_F(OtherAccounts, ThePlayersRootIsInstalledAndOnlyThePlayerMayChangeIt) {
  const struct {
    const char* name;
    std::string root;
    mode_t made_by_player;  // 0: made by the program
  } cases[] = {
      {"made by the program in the shared folder", root_, 0},
      {"made by the program in the player's home", player_home_ + "/Games/KST", 0},
      {"made by the player open to all", root_, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_all(root_);
    if (c.made_by_player != 0) make_as(player_account(), c.root, c.made_by_player);
    const ChildResult run = install_as_player(c.root);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(mode_of(c.root), 0755u);
    EXPECT_EQ(what_the_other_account_does_to(c.root), "");
    EXPECT_EQ(::access((c.root + "/KestruneLauncher.exe").c_str(), X_OK), 0);
  }
}

// A folder above the root that every account may write, without the sticky bit: another account
// could rename the player's root away and put its own in its place while the program works in
// it. Refused before anything is made there, and the folder is named.
TEST_F(OtherAccounts, AFolderAboveTheRootThatOthersMaySwapItInIsRefused) {
  const std::string open_folder = dir_ / "Open";
  stdfs::create_directories(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  const std::string root = open_folder + "/Games/KST";
  const ChildResult run = install_as_player(root);
  EXPECT_EQ(run.exit_code, 202) << run.errors;
  EXPECT_NE(run.errors.find("\"" + open_folder + "\""), std::string::npos) << run.errors;
  EXPECT_TRUE(snapshot(open_folder).empty()) << snapshot_diff({}, snapshot(open_folder));
}

// While the root was still open to all (made before the program closed it), the other account
// put one of the engine's top folders there as its own, holding what the player's held. The
// player's next update refuses it as an unsafe path and writes nothing into it.
TEST_F(OtherAccounts, AnEngineFolderOfAnotherAccountIsRefused) {
  ASSERT_TRUE(content_fixture("point", "game 1"));
  ASSERT_EQ(install_as_player(root_).exit_code, 0);
  keep_base();
  for (const std::string folder : {"packages", "objects", "state", "seed"}) {
    SCOPED_TRACE(folder);
    restore_base();
    const std::string at = root_ + "/" + folder;
    stdfs::create_directories(at + (folder == "seed" ? "/manifests/game" : ""));
    give_to(other_account(), at, /*recursive=*/true);
    ::chmod(at.c_str(), 0777);
    const auto before = snapshot(at);
    ASSERT_TRUE(content_fixture("point", "game 2"));
    const ChildResult run = install_as_player(root_);
    EXPECT_EQ(run.exit_code, 207) << run.errors;
    EXPECT_EQ(snapshot(at), before) << snapshot_diff(before, snapshot(at));
    EXPECT_EQ(::access((root_ + "/KestruneLauncher.exe").c_str(), X_OK), 0);
  }
}

// A run as root that kept the player's HOME (sudo does): it must neither take over the player's
// key folder nor make one of root's where the player's belongs, which would leave every later
// install of the player failing. It is refused before anything is made, says why, and the
// player's installs go on working.
TEST_F(OtherAccounts, ARunAsRootWithThePlayersHomeLeavesThePlayersStateAlone) {
  const std::string key_folder = player_home_ + "/.local/share/kestrune";
  const std::string elsewhere = games_ + "/Other";
  for (const char* moment : {"before the player's first install", "after it"}) {
    SCOPED_TRACE(moment);
    const auto before = snapshot(player_home_);
    const ChildResult run = install_as({}, elsewhere, player_home_);
    EXPECT_EQ(run.exit_code, 202) << run.errors;
    EXPECT_NE(run.errors.find("\"" + key_folder + "\""), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("sudo"), std::string::npos) << run.errors;
    EXPECT_EQ(snapshot(player_home_), before) << snapshot_diff(before, snapshot(player_home_));
    EXPECT_FALSE(stdfs::exists(elsewhere));
    const ChildResult player = install_as_player(root_);
    EXPECT_EQ(player.exit_code, 0) << player.errors;
  }
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The chunks of game 2 that game 1 lacks: those the update downloads.
std::vector<std::string> new_chunks_of_game_2() {
  auto old_release = parse_manifest(as_bytes(std::string_view(served_manifest("game", 1))));
  auto new_release = parse_manifest(as_bytes(std::string_view(served_manifest("game", 2))));
  EXPECT_TRUE(old_release && new_release);
  if (!old_release || !new_release) return {};
  std::set<std::string> had;
  for (const ChunkRef& c : old_release->chunks) had.insert(to_hex(c.sha256));
  std::vector<std::string> out;
  for (const ChunkRef& c : new_release->chunks) {
    if (!had.contains(to_hex(c.sha256))) out.push_back(to_hex(c.sha256));
  }
  return out;
}

// Another account's process that runs `body` until it is told to end, from a thread of the test.
class AccountLoop {
 public:
  // `body` runs once at least, then again until end() (true: again; false: stop early).
  AccountLoop(const LocalAccount& account, std::function<bool()> body) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    thread_ = std::thread([this, &account, body = std::move(body)] {
      result_ = run_as(account, [&] {
        pollfd told{stop_[0], POLLIN, 0};
        while (body() && ::poll(&told, 1, 0) == 0) {
        }
        return 0;
      });
    });
  }
  ~AccountLoop() { end(); }
  // Ends the loop and says whether the process ran as the account.
  bool end() {
    if (thread_.joinable()) {
      const char end = 'e';
      EXPECT_EQ(::write(stop_[1], &end, 1), 1);
      thread_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    return result_ == 0;
  }

 private:
  int stop_[2] = {-1, -1};
  int result_ = -1;
  std::thread thread_;
};

// During an update the other account puts files of its own, writable by everyone, under the
// names the engine gives its new files: the build files that become the new game files, the
// temporaries of the marker, the journal, the rollback record and the stored manifest, and of
// the chunk files. Names made of the process id and a counter were all known once the update's
// process id was (listed in /proc, written in state/lock): the engine opened the planted files
// as its own, and the new game files, the marker and the record were the other account's from
// then on. Every name of that kind is planted before the update starts and again and again while
// it runs (the engine removes stale temporaries and build files when it starts on a package; a
// folder of the other account's inside each build folder keeps the folder from going with them).
// Nothing of the installation may be the other account's afterwards, nor writable by anyone but
// the player.
TEST_F(OtherAccounts, FilesPlantedUnderTheEnginesNamesTakeNothingOver) {
  install_player_baseline();
  const std::vector<std::string> build_folders{"state/build", "state/build/lane-0",
                                               "state/build/lane-1", "state/build/lane-2",
                                               "state/build/lane-3"};
  open_to_everyone({"", "state", "state/manifests", "state/chunks"});
  open_to_everyone(build_folders);
  ASSERT_TRUE(content_fixture("point", "game 2"));

  // The update starts held: its process id, which exec keeps, is known before it writes a file.
  const std::string go = dir_ / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::vector<std::string> argv{"/bin/sh", "-c", "read go < \"$0\" && exec \"$@\"", go};
  for (const std::string& a : as_player(setup_argv())) argv.push_back(a);
  RunningChild update(argv, player_options());
  ASSERT_TRUE(update.started());
  const std::string pid = std::to_string(update.pid());

  // Far more names of each kind than a run of this release gives out.
  constexpr int kNamesGuessed = 300;
  std::vector<std::pair<std::string, std::string>> kinds{
      {"", std::string(installer::kMarkerName) + ".tmp-"},
      {"state", "journal.tmp-"},
      {"state", "record.bin.tmp-"},
      {"state/manifests", "game-2.bin.tmp-"},
  };
  for (const std::string& folder : build_folders) kinds.emplace_back(folder, "obj-");
  for (const std::string& chunk : new_chunks_of_game_2()) {
    kinds.emplace_back("state/chunks", chunk + ".tmp-");
  }
  std::vector<std::string> names;
  for (const auto& [folder, prefix] : kinds) {
    for (int n = 1; n <= kNamesGuessed; ++n) {
      names.push_back((folder.empty() ? "" : folder + "/") + prefix + pid + "-" +
                      std::to_string(n));
    }
  }
  const std::set<std::string> planted(names.begin(), names.end());
  const std::string kept = "kept";  // the other account's folder in each build folder
  const auto plant = [&] {
    for (const std::string& name : names) {
      const int fd =
          ::open((root_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        (void)::fchmod(fd, 0666);
        ::close(fd);
      }
    }
    return true;
  };
  ASSERT_EQ(run_as(other_account(),
                   [&] {
                     for (const std::string& folder : build_folders) {
                       const std::string held = root_ + "/" + folder + "/" + kept;
                       if (::mkdir(held.c_str(), 0755) != 0) return 1;
                       const int fd = ::open((held + "/x").c_str(), O_WRONLY | O_CREAT, 0644);
                       if (fd < 0) return 1;
                       ::close(fd);
                     }
                     plant();
                     return 0;
                   }),
            0);
  AccountLoop replanting(other_account(), plant);
  { std::ofstream(go) << "go\n"; }
  const auto code = update.wait_for(kRunLimit);
  EXPECT_TRUE(replanting.end());
  ASSERT_TRUE(code) << "the update waited for ever";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(file_digests(root_ + "/packages/game/2"), file_digests(kContent + "/game-2"));

  const uid_t other = other_account().uid;
  for (const auto& [path, what] : snapshot(root_)) {
    const struct stat st = status_of(root_ + "/" + path);
    if (planted.contains(path) || path.find("/" + kept) != std::string::npos) {
      EXPECT_EQ(st.st_uid, other) << path;
      continue;
    }
    EXPECT_EQ(st.st_uid, player_account().uid) << path << " is not the player's";
    // The folders opened to everyone above are the test's doing, not the program's.
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 022, 0u) << path << " may be changed by others";
    }
  }
}

// Another account's FIFO where the setup program or the uninstaller reads or locks a file of the
// installation: opening it for reading waits for a writer, opening it for writing for a reader,
// and none comes. Each run ends with a code instead, the one of that file's ordinary failure or
// of an unsafe path.
TEST_F(OtherAccounts, FifosInPlaceOfTheInstallationsFilesEndEachRunWithACode) {
  install_player_baseline();
  const std::string uninstaller = root_ + "/" + installer::kUninstallerExecutable;
  struct Case {
    const char* name;
    std::string at;  // below the root
    bool uninstall;  // the uninstaller runs, else the setup program updates to game 2
    int exit;
  };
  const std::vector<Case> cases{
      // An unsafe path: a lock file that is no file of the player's is refused.
      {"the root lock", "state/lock", false, 207},
      // The uninstaller ends as it does whenever it cannot take the lock.
      {"the root lock, to the uninstaller", "state/lock", true, 228},
      // Unreadable, like a journal cut short: there is no switch to finish.
      {"the journal", "state/journal", false, 0},
      // Unreadable: the folder is not known as an installation made here.
      {"the marker", installer::kMarkerName, false, 204},
      {"the marker, to the uninstaller", installer::kMarkerName, true, 221},
      // Unreadable: only the collection of unused objects gives up.
      {"a seed manifest", "seed/manifests/game/1.json.zst", false, 0},
      // Unreadable: the installed release counts as not installed and the offered one goes in.
      {"the stored manifest", "state/manifests/game-1.bin", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    open_to_everyone(
        {"", "state", "state/manifests", "seed", "seed/manifests", "seed/manifests/game"});
    const std::string fifo = root_ + "/" + c.at;
    // Open to everyone, whatever the other account's umask: the player's open would otherwise
    // fail before it could wait.
    ASSERT_EQ(run_as(other_account(),
                     [&] {
                       ::unlink(fifo.c_str());
                       if (::mkfifo(fifo.c_str(), 0666) != 0) return 1;
                       return ::chmod(fifo.c_str(), 0666) == 0 ? 0 : 1;
                     }),
              0);
    ASSERT_TRUE(content_fixture("point", "game 2"));
    EXPECT_EQ(run_as_player(c.uninstall ? std::vector<std::string>{uninstaller, "--quiet"}
                                        : setup_argv()),
              c.exit);
  }
}

// Another account that holds a shared lock on state/lock keeps every update of the player out
// (busy, I228) as long as it likes, and reading the file is all it takes. The lock file is the
// player's alone: an older one that others may read is made so by the next run, and then the
// other account cannot even open it, and the update goes through.
TEST_F(OtherAccounts, ASharedLockOfAnotherAccountKeepsNoUpdateOut) {
  install_player_baseline();
  const std::string lock = root_ + "/state/lock";
  ::chmod(lock.c_str(), 0644);  // as older versions made it
  EXPECT_EQ(run_as_player(setup_argv()), 0);
  EXPECT_EQ(status_of(lock).st_mode & 07777, 0600u);

  // The other account's holder: opens the lock file, takes a shared lock on it and keeps it until
  // told to end; it says how far it got before it waits.
  enum Held : char {
    kOpenDenied = 'd',
    kOpenFailed = 'f',
    kNotLocked = 'n',
    kHeld = 'h',
    kGone = 'g'
  };
  ASSERT_TRUE(content_fixture("point", "game 2"));
  int said[2];
  int told[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  std::thread holder([&] {
    (void)run_as(other_account(), [&] {
      const int fd = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char got = fd < 0 ? (errno == EACCES ? kOpenDenied : kOpenFailed)
                        : (::flock(fd, LOCK_SH | LOCK_NB) == 0 ? kHeld : kNotLocked);
      if (::write(said[1], &got, 1) != 1) return 1;
      char end = 0;
      return ::read(told[0], &end, 1) == 1 ? 0 : 1;
    });
    // Also when the holder never became the other account: the test does not wait for ever.
    const char gone = kGone;
    EXPECT_EQ(::write(said[1], &gone, 1), 1);
  });
  char held = 0;
  EXPECT_EQ(::read(said[0], &held, 1), 1);
  const int code = run_as_player(setup_argv());
  const char end = 'e';
  EXPECT_EQ(::write(told[1], &end, 1), 1);
  holder.join();
  for (int fd : {said[0], said[1], told[0], told[1]}) ::close(fd);
  EXPECT_EQ(held, kOpenDenied);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(file_digests(root_ + "/packages/game/2"), file_digests(kContent + "/game-2"));
}

}  // namespace
}  // namespace kvn::test
