/*
 * Runs cleanup_versions and sweep against real folders in a throwaway install root, then compares
 * the names left on disk and the returned report with what should remain. Each test installs
 * signed releases, plants strays beside them and makes the call. Version folders decide which
 * releases count, their stored manifests and the seed's manifests name the objects in use, and an
 * object goes only when that list is complete. sweep is tested apart, on leftovers of interrupted
 * work judged by name, by age or by whether their version is present.
 */
#include "install/cleanup.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "install/layout.h"
#include "install_root.h"

namespace kvn {
namespace {

using test::InstallRoot;
using test::read_text;
using test::SignedRelease;
using test::write_text;
namespace stdfs = std::filesystem;
using Names = std::set<std::string>;
using Versions = std::vector<std::uint32_t>;

const std::string kHex(64, 'a');

// Names in objects/<hh> that are no object names; the collection must leave them alone. The
// upper-case one is no object's name in any case, as Windows does not tell case apart in names.
void put_strangers(const InstallRoot& r) {
  for (const std::string& name : {kHex + ".p07", kHex + ".p16", kHex + ".p0", kHex + ".tmp-1-1",
                                  std::string(64, 'B'), std::string("readme.txt")}) {
    write_text(r / ("objects/aa/" + name), "x");
  }
  // This name is a well-formed object name, but it belongs to a folder: the collection has to
  // check the kind of entry as well as its name.
  stdfs::create_directories(r / ("objects/aa/" + kHex + "/inner"));
}

// Compares the whole set, so an entry too many fails like a missing one. It therefore needs
// releases that keep no object of their own in objects/aa.
void expect_strangers(const InstallRoot& r) {
  EXPECT_EQ(r.names("objects/aa"), (Names{kHex, kHex + ".p07", kHex + ".p16", kHex + ".p0",
                                          kHex + ".tmp-1-1", std::string(64, 'B'), "readme.txt"}));
}

// Puts a release into the seed only: it gets no version folder and no stored manifest, so its
// objects are referenced through the seed alone.
void write_seed(const InstallRoot& r, std::string_view package, const SignedRelease& s) {
  // The bound is the worst-case frame size, so compression cannot run out of room; the string is
  // then cut to the length really written.
  std::string out(ZSTD_compressBound(s.text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.text.data(), s.text.size(), 3));
  const std::string dir = r / ("seed/manifests/" + std::string(package) + "/");
  write_text(dir + std::to_string(s.manifest.version) + ".json.zst", out);
  write_text(dir + std::to_string(s.manifest.version) + ".json.sig", s.signature);
}

TEST(CleanupTest, UpgradeKeepsOnlyWhatTheNewReleaseUses) {
  InstallRoot r;
  const SignedRelease seven = r.release(7), eight = r.release(8, "exe8");
  r.install(seven);
  r.install(eight);
  put_strangers(r);
  // Version 6 is not installed. sweep would move such a folder back to packages/game/6, but a
  // cleanup deletes it, so only 8 is left below.
  write_text(r / "packages/game/.trash-6-1-1/x", "x");
  write_text(r / "state/chunks/" + kHex, "chunk");
  write_text(r / "state/build/obj-1-2", "half");
  write_text(r / "state/build/lane-1/obj-1-3", "half");
  // The two releases differ in their first file alone, so dropping 7 frees one object, and
  // bytes_freed is exactly that file's size.
  const std::string unique_to_seven = r.object_of(seven.manifest.files[0]);

  CleanupReport report = cleanup_versions(r.ctx(), "game", 8, &r.hooks().in_use);

  EXPECT_EQ(report.removed_versions, Versions{7});
  EXPECT_EQ(report.kept_versions, Versions{});
  EXPECT_TRUE(report.collected);
  EXPECT_EQ(report.objects_removed, 1u);
  EXPECT_EQ(report.objects_kept, 3u);
  EXPECT_EQ(report.objects_failed, 0u);
  EXPECT_EQ(report.bytes_freed, seven.manifest.files[0].size);
  EXPECT_EQ(r.names("packages/game"), Names{"8"});
  EXPECT_EQ(r.names("state/manifests"), Names{"game-8.bin"});
  EXPECT_FALSE(stdfs::exists(unique_to_seven));
  for (const FileEntry& f : eight.manifest.files) EXPECT_TRUE(stdfs::exists(r.object_of(f)));
  expect_strangers(r);
  // The chunk was written moments ago and still goes: a cleanup drops the whole folder whatever
  // the age, while sweep spares recent chunks.
  EXPECT_FALSE(stdfs::exists(r / "state/chunks"));
  EXPECT_FALSE(stdfs::exists(r / "state/build"));
}

TEST(CleanupTest, VersionInUseStaysUntilItIsFree) {
  InstallRoot r;
  const SignedRelease six = r.release(6, "exe6"), seven = r.release(7),
                      eight = r.release(8, "exe8");
  r.install(six);
  r.install(seven);
  r.install(eight);
  // Neither 5 nor 9 has a version folder. The older manifest is deleted and the newer one stays,
  // and its unreadable text does not stop the collection, as the object of 6 is still removed.
  // With a folder for 9 it would, as the corrupt case of the next test shows.
  write_text(stored_manifest_path(r.root(), "game", 5), "of a version long gone");
  write_text(stored_manifest_path(r.root(), "game", 9), "of a newer version, never touched");
  r.hooks().in_use.busy = {r.version_dir(7)};

  CleanupReport report = cleanup_versions(r.ctx(), "game", 8, &r.hooks().in_use);
  EXPECT_EQ(report.removed_versions, Versions{6});
  EXPECT_EQ(report.kept_versions, Versions{7});
  EXPECT_EQ(r.names("packages/game"), (Names{"7", "8"}));
  EXPECT_EQ(r.names("state/manifests"), (Names{"game-7.bin", "game-8.bin", "game-9.bin"}));
  // A version kept because it is busy still counts as a reference, so its own executable survives
  // until the second call removes the folder.
  EXPECT_TRUE(stdfs::exists(r.object_of(seven.manifest.files[0])));
  EXPECT_FALSE(stdfs::exists(r.object_of(six.manifest.files[0])));

  r.hooks().in_use.busy.clear();
  report = cleanup_versions(r.ctx(), "game", 8, &r.hooks().in_use);
  EXPECT_EQ(report.removed_versions, Versions{7});
  EXPECT_EQ(r.names("packages/game"), Names{"8"});
  EXPECT_FALSE(stdfs::exists(r.object_of(seven.manifest.files[0])));
}

TEST(CleanupTest, ObjectsAreCollectedOnlyWhenEveryReferenceIsKnown) {
  struct Case {
    const char* name;
    std::function<void(InstallRoot&)> setup;
    bool collected;
    bool orphan_kept;  // an object no release names
    bool seed_kept;    // an object only the seed release of 5 names
  };
  // In each row the orphan stays exactly when the collection did not run. The launcher rows matter
  // although only game is cleaned: objects are shared between packages, so one unreadable
  // reference anywhere means no object may go.
  const Case cases[] = {
      {"all known", [](InstallRoot&) {}, true, false, true},
      {"corrupt stored manifest of an installed version",
       [](InstallRoot& r) {
         // The folder is what makes 9 an installed version. Its references count even though it is
         // newer than the 8 being kept.
         stdfs::create_directories(r.version_dir(9));
         write_text(stored_manifest_path(r.root(), "game", 9), "SUD1 corrupt");
       },
       false, true, true},
      {"installed version without stored manifest",
       [](InstallRoot& r) { stdfs::create_directories(r / "packages/launcher/3"); }, false, true,
       true},
      {"seed package folder with an invalid name",
       [](InstallRoot& r) { stdfs::create_directories(r / "seed/manifests/Launcher"); }, false,
       true, true},
      {"seed manifest that is no zstd frame",
       [](InstallRoot& r) { write_text(r / "seed/manifests/launcher/2.json.zst", "plain"); }, false,
       true, true},
      {"no seed at all", [](InstallRoot& r) { stdfs::remove_all(r / "seed"); }, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot r;
    const SignedRelease five = r.release(5, "exe5"), eight = r.release(8, "exe8");
    r.install(eight);
    // Only the objects of 5 are placed, without a version folder, so the seed written next is all
    // that protects them.
    r.put_objects(five.manifest);
    write_seed(r, "game", five);
    const std::string orphan = r / ("objects/bb/" + std::string(64, 'b'));
    write_text(orphan, "orphan");
    // Runs last, so that each case spoils one thing in a root that is otherwise complete.
    c.setup(r);

    CleanupReport report = cleanup_versions(r.ctx(), "game", 8, nullptr);
    EXPECT_EQ(report.collected, c.collected);
    EXPECT_EQ(stdfs::exists(orphan), c.orphan_kept);
    EXPECT_EQ(stdfs::exists(r.object_of(five.manifest.files[0])), c.seed_kept);
    for (const FileEntry& f : eight.manifest.files) EXPECT_TRUE(stdfs::exists(r.object_of(f)));
  }

  // Nothing installed and no seed: every object goes.
  InstallRoot r;
  // The version number passed to the cleanup protects nothing by itself: with no folder for 8, its
  // objects are unreferenced too.
  const SignedRelease eight = r.release(8);
  r.put_objects(eight.manifest);
  CleanupReport report = cleanup_versions(r.ctx(), "game", 8, nullptr);
  EXPECT_TRUE(report.collected);
  EXPECT_EQ(report.objects_removed, eight.manifest.files.size());
  for (const FileEntry& f : eight.manifest.files) EXPECT_FALSE(stdfs::exists(r.object_of(f)));
}

// After a switch the release just stored is handed over in memory: its objects are kept without
// reading the stored manifest back (here unreadable, which otherwise stops the collection).
TEST(CleanupTest, TheReleaseJustSwitchedToIsNotReadBack) {
  InstallRoot r;
  const SignedRelease eight = r.release(8, "exe8");
  r.install(eight);
  const std::string orphan = r / ("objects/bb/" + std::string(64, 'b'));
  write_text(orphan, "orphan");
  write_text(stored_manifest_path(r.root(), "game", 8), "SUD1 corrupt");

  // Without the manifest argument the corrupt file has to be read, so nothing is collected and the
  // orphan is still there for the second call.
  EXPECT_FALSE(cleanup_versions(r.ctx(), "game", 8, nullptr).collected);
  EXPECT_TRUE(stdfs::exists(orphan));

  CleanupReport report = cleanup_versions(r.ctx(), "game", 8, nullptr, &eight.manifest);
  EXPECT_TRUE(report.collected);
  EXPECT_FALSE(stdfs::exists(orphan));
  for (const FileEntry& f : eight.manifest.files) EXPECT_TRUE(stdfs::exists(r.object_of(f)));
}

TEST(CleanupTest, LinksAreNeverFollowed) {
  KST_SKIP_WITHOUT_SYMLINKS();
  InstallRoot r;
  const SignedRelease six = r.release(6, "exe6"), eight = r.release(8);
  r.install(six);
  r.install(eight);
  write_text(r / "outside/keep.txt", "keep");
  // Named like an unreferenced object, so a collection that went through the objects/aa link below
  // would delete it.
  write_text(r / ("outside/" + kHex), "looks like an object");
  // Removing version 6 has to unlink this entry and not descend into it, or keep.txt would be
  // lost.
  stdfs::create_directory_symlink(r / "outside", r.version_dir(6) + "/linked");
  stdfs::create_directory_symlink(r / "outside", r.version_dir(5));  // a link, no version
  stdfs::create_directory_symlink(r / "outside", r / "packages/game/.trash-4-1-1");
  // Creating the link throws if objects/aa already exists, so no object of the two releases may
  // live there.
  stdfs::create_directory_symlink(r / "outside", r / "objects/aa");
  stdfs::create_directories(r / "objects/cc");
  // An unreferenced object name that is a link: it is left in place, neither followed nor removed.
  stdfs::create_symlink(r / ("outside/" + kHex), r / ("objects/cc/" + std::string(64, 'c')));

  CleanupReport report = cleanup_versions(r.ctx(), "game", 8, nullptr);
  EXPECT_EQ(report.removed_versions, Versions{6});
  EXPECT_EQ(r.names("packages/game"), (Names{"5", "8"}));
  EXPECT_EQ(r.names("outside"), (Names{"keep.txt", kHex}));
  EXPECT_TRUE(stdfs::is_symlink(r / ("objects/cc/" + std::string(64, 'c'))));
  EXPECT_TRUE(stdfs::is_symlink(r / "objects/aa"));
}

// A negative age gives a time in the future. The conversion is needed because the file clock may
// count from another epoch than the system clock.
void set_age(const std::string& path, std::int64_t seconds_ago) {
  const auto when = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
  stdfs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

TEST(SweepTest, StaleTransactionAndWorkFiles) {
  InstallRoot r;
  // The files below get their times from the system clock, so the test clock must agree with it
  // for their ages to mean anything.
  r.hooks().clock.set(static_cast<std::uint64_t>(std::time(nullptr)));
  const std::string pkg = r / "packages/game";
  write_text(pkg + "/5/a", "5");
  // Version 5 is present, so its trash is deleted; 6 is missing, so its trash is renamed back into
  // place and its content is checked below.
  write_text(pkg + "/.trash-5-1-1/a", "trash of a present version");
  write_text(pkg + "/.trash-6-1-2/a", "trash of a missing version");
  write_text(pkg + "/.trash-x-1-3/a", "no version");
  write_text(pkg + "/.stage-1-4/a", "stage without journal");
  write_text(pkg + "/.other/a", "not the engine's");
  // An upper-case letter makes this no package name, so even a stage folder inside it is left
  // alone.
  write_text(r / "packages/Launcher/.stage-1-5/a", "no package folder");
  write_text(r / "state/build/obj-1-6", "half a file");
  const std::string chunks = r / "state/chunks/";
  write_text(chunks + "old", "8 days");
  set_age(chunks + "old", 8 * 86400);
  write_text(chunks + "recent", "1 day");
  set_age(chunks + "recent", 86400);
  // A time ahead of the clock counts as recent. An age computed by unsigned subtraction would wrap
  // to a huge number and delete the chunk.
  write_text(chunks + "future", "a clock set back");
  set_age(chunks + "future", -86400);
  // Written just now, so its age would spare it; the temporary name alone condemns it.
  write_text(chunks + "c.tmp-1-7", "half a chunk");
  write_text(r / "state/manifests/game-5.bin.tmp-1-8", "half a manifest");
  write_text(r / "state/journal.tmp-1-9", "half a journal");

  sweep(r.ctx());

  EXPECT_EQ(r.names("packages/game"), (Names{"5", "6", ".other"}));
  EXPECT_EQ(read_text(pkg + "/5/a"), "5");
  EXPECT_EQ(read_text(pkg + "/6/a"), "trash of a missing version");
  EXPECT_TRUE(stdfs::exists(r / "packages/Launcher/.stage-1-5/a"));
  EXPECT_FALSE(stdfs::exists(r / "state/build"));
  EXPECT_EQ(r.names("state/chunks"), (Names{"recent", "future"}));
  EXPECT_EQ(r.paths_containing(".tmp-"), Names{});
}

}  // namespace
}  // namespace kvn
