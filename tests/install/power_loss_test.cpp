// Power cut at a sweep of points of a first install, an update and a repair: every change that
// was not made durable is taken back on the disk (PowerLossFs, in both ways of forgetting),
// then recovery and a normal run. After recovery the journal is gone, the rollback record names
// only an installed release and never an older one than before, every version folder holds
// exactly its release (copies included, byte for byte) and every object its digest; the next
// update completes with exactly the new release. One sweep installs enough small files for
// their batch to take the flush of the whole file system, which the model hears from the kernel
// as it hears every flush. KST_SOAK=1 cuts at every change instead of a sample; the run's last
// line gives the cut points checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "assembly_fixture.h"
#include "install/installed.h"
#include "install/layout.h"
#include "install/objects_store.h"
#include "install/record.h"
#include "install/recover.h"
#include "install/stored_manifest.h"
#include "memory_channel.h"
#include "platform/parallel_flush.h"
#include "power_loss_fs.h"
#include "test_release.h"
#include "update.h"

namespace kvn {
namespace {

using test::filler;
using test::SourceFile;
namespace stdfs = std::filesystem;
using test::Published;

// Where the roots of these tests lie: in memory where the system has a RAM file system for it,
// since what a power cut keeps is the model's to decide, not the disk's, and the sweeps' many
// thousand real flushes took a minute on a busy disk; the flush of the whole volume is taken
// there as on a disk. Elsewhere the usual folder for temporary files.
std::string roots_folder() {
  std::error_code ec;
  return stdfs::is_directory("/dev/shm", ec) ? std::string("/dev/shm")
                                             : stdfs::temp_directory_path().string();
}

// Version 1 and 2 of "game": a new executable, one file edited, one removed, one added, and a
// mutable settings file (placed as a copy) edited.
class Root : public test::ChannelRoot {
 public:
  // `many`: small files more in version 2, under data/many.
  explicit Root(std::size_t many = 0) : ChannelRoot(roots_folder()) {
    std::vector<SourceFile> extra;
    for (std::size_t i = 0; i < many; ++i) {
      extra.push_back(
          {"data/many/" + std::to_string(i) + ".bin", filler(64, 1000 + static_cast<unsigned>(i))});
    }
    v1 = publish(1, {{"bin/Kestrune.exe", filler(2500, 1)},
                     {"data/a.bin", filler(2500, 100)},
                     {"data/b.bin", filler(2500, 101)},
                     {"data/old/c.bin", filler(1200, 102)},
                     {"cfg/settings.ini", filler(900, 104), {}, true}});
    std::vector<SourceFile> two = {{"bin/Kestrune.exe", filler(2600, 2)},
                                   {"data/a.bin", filler(2500, 100)},
                                   {"data/b.bin", filler(2500, 201)},
                                   {"data/new/d.bin", filler(3100, 103)},
                                   {"cfg/settings.ini", filler(950, 105), {}, true}};
    two.insert(two.end(), extra.begin(), extra.end());
    v2 = publish(2, std::move(two));
  }

  const Published& release(std::uint32_t v) const { return v == 1 ? v1 : v2; }

  test::TempDir scratch{roots_folder()};
  Published v1;
  Published v2;
};

std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[stdfs::relative(e.path(), dir).generic_string()] =
          to_hex(sha256(test::read_text(e.path().string())));
    }
  }
  return out;
}

std::map<std::string, std::string> tree_of(const Published& p) {
  std::map<std::string, std::string> out;
  for (const SourceFile& f : p.files) out[f.path] = to_hex(sha256(f.body));
  return out;
}

// What must hold whenever no update runs: after recovery, and after a completed update. With
// `missing_allowed` (a tree the test damaged, not yet repaired) files may be missing, but every
// file there must still be its release's, byte for byte.
void expect_consistent(Root& r, bool missing_allowed = false) {
  EXPECT_FALSE(stdfs::exists(journal_path(r.root.path())));

  // Every version folder is one release entirely, with its stored manifest beside it.
  std::set<std::uint32_t> installed;
  const std::string packages = r.root / "packages/game";
  if (stdfs::exists(packages)) {
    for (const auto& e : stdfs::directory_iterator(packages)) {
      const std::string name = e.path().filename().string();
      ASSERT_TRUE(name == "1" || name == "2") << "stray entry packages/game/" << name;
      const std::uint32_t v = name == "1" ? 1 : 2;
      installed.insert(v);
      if (missing_allowed) {
        const auto release = tree_of(r.release(v));
        for (const auto& [path, digest] : tree_of(e.path().string())) {
          EXPECT_EQ(release.contains(path) ? release.at(path) : "", digest) << path;
        }
      } else {
        EXPECT_EQ(tree_of(e.path().string()), tree_of(r.release(v))) << "version " << v;
      }
      auto stored = read_stored_manifest(r.ctx(), "game", v);
      ASSERT_TRUE(stored) << "stored manifest of version " << v;
      EXPECT_EQ(sha256(stored->manifest), r.release(v).digest);
    }
  }

  // The record accepts only what is installed (or nothing).
  RecordFile record = *read_record(r.ctx());
  if (auto it = record.packages.find("game"); it != record.packages.end()) {
    EXPECT_TRUE(installed.contains(it->second.version))
        << "the record names version " << it->second.version << " which is not installed";
    EXPECT_EQ(it->second.manifest_sha256, r.release(it->second.version).digest);
  }

  // Objects present hold their digest.
  for (std::uint32_t v : {1u, 2u}) {
    for (const FileEntry& f : r.release(v).manifest.files) {
      const std::string object = object_path(r.root.path(), object_key(f));
      if (!stdfs::exists(object)) continue;
      EXPECT_EQ(sha256(test::read_text(object)), f.sha256) << object;
    }
  }
}

// The cut points checked in this run, summed over the sweeps and printed once at its end: the
// figure the reliability report quotes.
struct Totals : ::testing::Environment {
  std::uint64_t sweeps = 0;
  std::uint64_t changes = 0;
  std::uint64_t points = 0;
  void TearDown() override {
    std::cout << "[          ] power cuts checked: " << points << " cut points of " << changes
              << " changes in " << sweeps << " sweeps\n";
  }
};
Totals* const totals = static_cast<Totals*>(::testing::AddGlobalTestEnvironment(new Totals));

bool soak() {
  const char* v = std::getenv("KST_SOAK");
  return v != nullptr && std::string(v) == "1";
}

// The cut points of a run with `changes` changes: every one in the soak, else about 30 spread
// over the whole run, the last few included (the switch and the record come at the end).
std::vector<std::uint64_t> cut_points(std::uint64_t changes) {
  std::vector<std::uint64_t> out;
  if (soak() || changes <= 30) {
    for (std::uint64_t n = 1; n <= changes; ++n) out.push_back(n);
    return out;
  }
  const std::uint64_t step = changes / 24;
  for (std::uint64_t n = 1; n <= changes - 6; n += step) out.push_back(n);
  for (std::uint64_t n = changes - 5; n <= changes; ++n) out.push_back(n);
  return out;
}

// Writes a file through `fs`, flushing it when `sync`.
void put(FileSystem& fs, const std::string& path, std::string_view text, bool sync) {
  auto f = fs.create_file(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write(as_bytes(text)));
  if (sync) {
    ASSERT_TRUE((*f)->sync());
  }
  ASSERT_TRUE((*f)->close());
}

// The model itself: what a cut takes back and what it keeps.
TEST(PowerLossFs, TakesBackWhatWasNotMadeDurable) {
  test::TempDir dir, scratch;
  const std::string d = dir.path();
  test::PowerLossFs fs(scratch.path());
  put(fs, d + "/kept", "durable", true);
  put(fs, d + "/removed", "durable too", true);
  ASSERT_TRUE(fs.sync_directory(d));
  put(fs, d + "/unflushed", "lost data", false);  // its entry becomes durable below
  ASSERT_TRUE(fs.create_directory(d + "/sub"));
  ASSERT_TRUE(fs.sync_directory(d));
  put(fs, d + "/sub/unlisted", "flushed, folder not synced", true);  // lost with its entry
  ASSERT_TRUE(fs.rename_replace(d + "/kept", d + "/renamed"));
  ASSERT_TRUE(fs.remove_file(d + "/removed"));
  fs.cut_at(fs.changes() + 1);
  EXPECT_FALSE(fs.sync_directory(d));  // the cut: nothing from here on reaches the disk

  EXPECT_EQ(fs.lose_power(), std::vector<std::string>{});
  EXPECT_EQ(test::read_text(d + "/kept"), "durable");
  EXPECT_FALSE(stdfs::exists(d + "/renamed"));
  EXPECT_EQ(test::read_text(d + "/removed"), "durable too");
  EXPECT_EQ(stdfs::file_size(d + "/unflushed"), 0u);
  EXPECT_TRUE(stdfs::is_directory(d + "/sub"));
  EXPECT_FALSE(stdfs::exists(d + "/sub/unlisted"));
}

// The other way of forgetting: entries made before a later flush stay though their folder was
// never synced, and the data that was not flushed comes back as zeros at the size it had.
TEST(PowerLossFs, ForgettingDataKeepsCommittedEntriesWithZeros) {
  test::TempDir dir, scratch;
  const std::string d = dir.path();
  test::PowerLossFs fs(scratch.path(), FileSystem::native(), test::Forgetting::Data);
  put(fs, d + "/unflushed", "lost data", false);
  put(fs, d + "/flushed", "kept data", true);  // a flush of anything commits the entries before it
  put(fs, d + "/late", "after the last flush", false);
  fs.cut_at(fs.changes() + 1);
  EXPECT_FALSE(fs.sync_directory(d));

  EXPECT_EQ(fs.lose_power(), std::vector<std::string>{});
  EXPECT_EQ(test::read_text(d + "/unflushed"), std::string(9, '\0'));
  EXPECT_EQ(test::read_text(d + "/flushed"), "kept data");
  EXPECT_FALSE(stdfs::exists(d + "/late"));
}

// A file system whose flush of one folder does nothing and says it was done, as a flush whose
// failure went unheard would.
class SkipsFolderFlush : public FileSystemWrapper {
 public:
  SkipsFolderFlush(FileSystem& inner, std::string dir)
      : FileSystemWrapper(inner), dir_(std::move(dir)) {}
  FsStatus sync_directory(const std::string& dir) override {
    if (dir == dir_) return {};
    return target().sync_directory(dir);
  }

 private:
  std::string dir_;
};

// With the flush of the switch's renames skipped, a power cut after the update reported success
// takes version 2 back while the journal says it was being cleaned up: recovery must keep
// version 1 and every object rather than finish a switch onto nothing.
TEST(PowerLossFs, AFlushSkippedCostsOnlyTheNewVersion) {
  Root r;
  r.point(r.v1);
  auto first = update(r.ctx(), "game");
  ASSERT_TRUE(first) << first.error().display();
  r.point(r.v2);
  test::PowerLossFs fs(r.scratch.path());
  SkipsFolderFlush skipping(fs, packages_dir(r.root.path(), "game"));
  r.ctx().fs = &skipping;
  auto done = update(r.ctx(), "game");
  ASSERT_TRUE(done) << done.error().display();
  r.ctx().fs = &FileSystem::native();
  for (const std::string& lost : fs.lose_power()) ADD_FAILURE() << "not taken back: " << lost;
  ASSERT_FALSE(stdfs::exists(r.dir(2))) << "the case needs version 2 taken back";
  ASSERT_TRUE(stdfs::exists(journal_path(r.root.path())));

  recover(r.ctx());
  EXPECT_FALSE(stdfs::exists(journal_path(r.root.path())));
  ASSERT_TRUE(stdfs::is_directory(r.dir(1)));
  EXPECT_EQ(tree_of(r.dir(1)), tree_of(r.v1));
  for (const Published* release : {&r.v1, &r.v2}) {
    for (const FileEntry& f : release->manifest.files) {
      EXPECT_TRUE(stdfs::exists(object_path(r.root.path(), object_key(f)))) << f.path.str();
    }
  }
  auto installed = find_installed(r.ctx(), "game", r.ctx().expectation());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, 1u);

  auto next = update(r.ctx(), "game");
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->version, 2u);
  EXPECT_EQ(tree_of(r.dir(2)), tree_of(r.v2));
}

enum class Before {
  Nothing,          // a first install of version 2
  Version1,         // the update from version 1 to 2
  Version2Damaged,  // version 2 installed, its copied settings file and one linked file gone
};

struct Scenario {
  const char* name;
  Before before;
  test::Forgetting forgetting;
  std::size_t many_files = 0;  // small files more in version 2
};

// Enough small files for their batch to be flushed by one flush of the whole file system: the
// path most installs of a game take.
constexpr std::size_t kManyFiles = kWholeVolumeFlushMin + 16;

class PowerLoss : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerLoss, RecoveryLeavesAConsistentRootAndTheNextUpdateCompletes) {
  const Scenario s = GetParam();
  auto prepare = [&](Root& r) {
    if (s.before != Before::Nothing) {
      r.point(s.before == Before::Version1 ? r.v1 : r.v2);
      auto done = update(r.ctx(), "game");
      ASSERT_TRUE(done) << done.error().display();
    }
    if (s.before == Before::Version2Damaged) {
      stdfs::remove(r.dir(2) + "/cfg/settings.ini");
      stdfs::remove(r.dir(2) + "/data/a.bin");
    }
    r.point(r.v2);
  };
  auto accepted_version = [](Root& r) -> std::uint32_t {
    auto record = read_record(r.ctx());
    EXPECT_TRUE(record) << record.error().display();
    if (!record) return std::uint32_t{0};
    auto it = record->packages.find("game");
    return it == record->packages.end() ? 0 : it->second.version;
  };

  std::uint64_t changes = 0;
  {
    Root r(s.many_files);
    prepare(r);
    test::PowerLossFs counting(r.scratch.path(), FileSystem::native(), s.forgetting);
    r.ctx().fs = &counting;
    auto done = update(r.ctx(), "game");
    ASSERT_TRUE(done) << done.error().display();
    changes = counting.changes();
    // A run that reported success has made durable all that success means: after a cut now
    // the new release is in place and accepted (what was still being cleaned up may come back,
    // for the next recovery to finish).
    r.ctx().fs = &FileSystem::native();
    for (const std::string& lost : counting.lose_power()) {
      ADD_FAILURE() << "not taken back: " << lost;
    }
    ASSERT_TRUE(stdfs::is_directory(r.dir(2))) << "version 2 lost in a power cut after success";
    EXPECT_EQ(tree_of(r.dir(2)), tree_of(r.v2)) << "after a power cut that followed success";
    EXPECT_EQ(accepted_version(r), 2u);
    recover(r.ctx());
    expect_consistent(r);
  }
  ASSERT_GT(changes, 3u);

  const std::vector<std::uint64_t> points = cut_points(changes);
  std::cout << "[          ] " << s.name << ": " << changes << " changes, " << points.size()
            << " cut points\n";
  ++totals->sweeps;
  totals->changes += changes;
  for (std::uint64_t n : points) {
    SCOPED_TRACE(std::string(s.name) + ", power cut at change " + std::to_string(n) + " of " +
                 std::to_string(changes));
    Root r(s.many_files);
    prepare(r);
    const std::uint32_t accepted_before = accepted_version(r);
    test::PowerLossFs fs(r.scratch.path(), FileSystem::native(), s.forgetting);
    fs.cut_at(n);
    r.ctx().fs = &fs;
    (void)update(r.ctx(), "game");
    r.ctx().fs = &FileSystem::native();
    EXPECT_TRUE(fs.cut()) << "the run ended after " << fs.changes() << " changes, before the cut";
    for (const std::string& lost : fs.lose_power()) ADD_FAILURE() << "not taken back: " << lost;

    recover(r.ctx());
    expect_consistent(r, s.before == Before::Version2Damaged);
    EXPECT_GE(accepted_version(r), accepted_before) << "the rollback record went backwards";

    auto next = update(r.ctx(), "game");
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->version, 2u);
    EXPECT_EQ(tree_of(r.dir(2)), tree_of(r.v2));
    std::set<std::string> versions;
    for (const auto& e : stdfs::directory_iterator(r.root / "packages/game")) {
      versions.insert(e.path().filename().string());
    }
    EXPECT_EQ(versions, std::set<std::string>{"2"});
    EXPECT_EQ(read_record(r.ctx())->packages.at("game"), (Accepted{2, r.v2.digest}));
    expect_consistent(r);
    ++totals->points;
    if (HasFailure()) break;  // one cut point's report is enough to go on
  }
}

INSTANTIATE_TEST_SUITE_P(
    PowerCut, PowerLoss,
    ::testing::Values(
        Scenario{"FirstInstall", Before::Nothing, test::Forgetting::Entries},
        Scenario{"Update", Before::Version1, test::Forgetting::Entries},
        Scenario{"Repair", Before::Version2Damaged, test::Forgetting::Entries},
        Scenario{"FirstInstallForgettingData", Before::Nothing, test::Forgetting::Data},
        Scenario{"UpdateForgettingData", Before::Version1, test::Forgetting::Data},
        Scenario{"RepairForgettingData", Before::Version2Damaged, test::Forgetting::Data},
        Scenario{"FirstInstallOfManyFiles", Before::Nothing, test::Forgetting::Entries,
                 kManyFiles}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvn
