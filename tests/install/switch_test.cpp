/*
 * Drives the switch that turns a staged release into the installed one, and checks what it leaves
 * on disk. begin_switch writes the journal, commit_switch moves the tree in and stores the
 * manifest, and finish_switch clears away the old tree and the journal; abort_switch undoes a
 * failed commit and recover deals with a crash. The install helper runs these steps in their
 * required order, with the write of the record between commit and finish. Failures and crashes
 * come from a FaultFs put in place of the context's file system.
 */
#include "install/switch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "diag_codes.h"
#include "fault_fs.h"
#include "install/install_codes.h"
#include "install/installed.h"
#include "install/layout.h"
#include "install/record.h"
#include "install/recover.h"
#include "install_root.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::FaultFs;
using test::InstallRoot;
using test::read_text;
using test::SignedRelease;
using test::write_text;
namespace stdfs = std::filesystem;
using Names = std::set<std::string>;

// One installation as the install driver runs it, after the build: switch, record, finish.
Status install(UpdateContext& ctx, const SignedRelease& next, std::optional<std::uint32_t> from) {
  // Read before the switch begins, so that accept adds to the entries already recorded instead of
  // starting from an empty record.
  RecordFile record = *read_record(ctx);
  auto tx = begin_switch(ctx, "game", from, next.manifest.version);
  if (!tx) return fail(std::move(tx.error()));
  if (auto s =
          commit_switch(ctx, *tx, as_bytes(next.text), as_bytes(next.signature), next.manifest);
      !s) {
    // Needed once begin_switch has succeeded: the journal and the stage exist by then and would
    // otherwise stay behind. When begin_switch itself fails there is no transaction to abort.
    abort_switch(ctx, *tx);
    return s;
  }
  // The record changes only after the commit, so a failed switch never claims the new version. It
  // is written before finish_switch removes the journal, so a crash in between still leaves the
  // journal for recover to work from.
  accept(record, "game", next.manifest.version, next.digest(), created_seconds(next.manifest));
  (void)write_record(ctx, record);
  finish_switch(ctx, *tx);
  return {};
}

// The tree of `release` in its version folder, file by file, with the objects behind it.
void expect_complete(const InstallRoot& r, const SignedRelease& release) {
  // Checks kinds and sizes, not contents. An ASSERT that fails here ends this helper but not the
  // test that called it.
  const std::string dir = r.version_dir(release.manifest.version);
  for (const FileEntry& f : release.manifest.files) {
    const std::string path = dir + "/" + f.path.str();
    ASSERT_TRUE(stdfs::is_regular_file(path)) << path;
    // A file on disk is its prefix followed by its body, so the expected length is the sum of the
    // two: a prefix of 10 bytes and a size of 90 make a file of 100.
    EXPECT_EQ(stdfs::file_size(path), f.prefix.size() + f.size) << path;
    EXPECT_TRUE(stdfs::exists(r.object_of(f))) << f.path.str();
  }
}

// Searches the whole root, not just the package folder, so temporary files under state or among
// the objects are found as well.
void expect_no_leftovers(const InstallRoot& r) {
  EXPECT_EQ(r.paths_containing(".stage-"), Names{});
  EXPECT_EQ(r.paths_containing(".trash-"), Names{});
  EXPECT_EQ(r.paths_containing(".tmp-"), Names{});
  EXPECT_FALSE(stdfs::exists(journal_path(r.root())));
}

TEST(SwitchTest, FreshInstallPlacesTheTreeAndStoresTheManifest) {
  InstallRoot r;
  const SignedRelease seven = r.release(7);
  // The commit places the tree from the object store, so the objects have to be there first; the
  // switch itself downloads nothing.
  r.put_objects(seven.manifest);

  auto tx = begin_switch(r.ctx(), "game", std::nullopt, 7);
  ASSERT_TRUE(tx) << tx.error().display();
  // Compared as exact text because recover has to read this file after a crash. A fresh install
  // has no old version, so "from" is null, and "preparing" is the phase before the new tree is in
  // place.
  EXPECT_EQ(read_text(journal_path(r.root())),
            R"({"format":"kestrune-install-journal/1","tx":")" + tx->journal.tx +
                R"(","package":"game","from":null,"to":7,"phase":"preparing"})");
  // The stage's name carries the transaction's id, which ties the folder to its journal.
  EXPECT_EQ(tx->stage, r / ("packages/game/.stage-" + tx->journal.tx));
  auto s =
      commit_switch(r.ctx(), *tx, as_bytes(seven.text), as_bytes(seven.signature), seven.manifest);
  ASSERT_TRUE(s) << s.error().display();
  // After the commit the journal stays, now in the phase Switched, until finish_switch removes it.
  // A crash in this window therefore finds a record that the new tree is in place.
  EXPECT_EQ(decode_journal(to_bytes(read_text(journal_path(r.root()))))->phase,
            JournalPhase::Switched);
  finish_switch(r.ctx(), *tx);

  EXPECT_EQ(r.names("packages/game"), Names{"7"});
  EXPECT_EQ(r.names("state/manifests"), Names{"game-7.bin"});
  expect_complete(r, seven);
  expect_no_leftovers(r);
  EXPECT_EQ(r.hooks().log.of<Switching>().size(), 1u);

  auto installed = find_installed(r.ctx(), "game", r.ctx().expectation());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, 7u);
  // The digest is the one of the signed text that was handed to commit_switch, so the manifest was
  // stored unchanged.
  EXPECT_EQ(installed->manifest_sha256, seven.digest());
  EXPECT_EQ(installed->dir, r.version_dir(7));
}

TEST(SwitchTest, UpgradeRecordsTheReleaseAndRemovesTheOldVersion) {
  InstallRoot r;
  const SignedRelease seven = r.release(7), eight = r.release(8, "exe8");
  r.put_objects(seven.manifest);
  ASSERT_TRUE(install(r.ctx(), seven, std::nullopt));
  r.put_objects(eight.manifest);
  ASSERT_TRUE(install(r.ctx(), eight, 7));

  EXPECT_EQ(r.names("packages/game"), Names{"8"});
  EXPECT_EQ(r.names("state/manifests"), Names{"game-8.bin"});
  expect_complete(r, eight);
  expect_no_leftovers(r);
  // Version 8 has another executable, so no installed release uses the old one's object any more
  // and it is collected. expect_complete has shown that the objects version 8 needs are still
  // there.
  EXPECT_FALSE(stdfs::exists(r.object_of(seven.manifest.files[0])));
  RecordFile record = *read_record(r.ctx());
  EXPECT_EQ(record.packages.at("game"), (Accepted{8, eight.digest()}));
  // accept raises the clock floor to the creation time of the newest accepted release.
  EXPECT_EQ(record.clock_floor, created_seconds(eight.manifest));
}

TEST(SwitchTest, ReinstallOverABrokenTreeMovesItAside) {
  InstallRoot r;
  const SignedRelease seven = r.release(7);
  r.install(seven);
  write_text(r.version_dir(7) + "/stray.txt", "left by the broken tree");
  test::remove_file(r.version_dir(7) + "/bin/Kestrune.exe");

  // No old version is named although folder 7 exists: the broken tree does not count as installed,
  // yet it holds the name that the new tree needs.
  auto tx = begin_switch(r.ctx(), "game", std::nullopt, 7);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(
      commit_switch(r.ctx(), *tx, as_bytes(seven.text), as_bytes(seven.signature), seven.manifest));
  // Between commit and finish both trees exist, the old one under a name made of its version and
  // the transaction's id. It is deleted only after the new tree has taken its place.
  EXPECT_EQ(r.names("packages/game"), (Names{"7", ".trash-7-" + tx->journal.tx}));
  finish_switch(r.ctx(), *tx);

  EXPECT_EQ(r.names("packages/game"), Names{"7"});
  EXPECT_FALSE(stdfs::exists(r.version_dir(7) + "/stray.txt"));
  expect_complete(r, seven);
  expect_no_leftovers(r);
}

// Every case starts from an installed 7 and must end with it whole, whichever step of the switch
// failed. Target 8 is an upgrade; target 7 is a reinstall, where the old tree has to be moved
// aside first and so has to be put back as well.
TEST(SwitchTest, FailedCommitLeavesTheOldTreeAsItWas) {
  struct Case {
    const char* name;
    std::uint32_t to;
    std::string display;
    // The folder (its path's end) whose flush fails, "/.stage-" for those of the staged tree.
    const char* unflushed = "";
  };
  const Case cases[] = {
      {"version folder held open", 7, "busy: "s + diag::kVersionFolderHeld},
      {"new tree cannot be moved in", 7, diag::kNewTreeNotMoved},
      {"cancelled as the switch begins", 8, diag::kCancelled},
      // Folder flushes that fail: each is the failure of the step whose entries it holds.
      {"the staged tree's folders not flushed", 8, diag::kStageFolderNotMade, "/.stage-"},
      {"the stored manifest's rename not flushed", 8, diag::kAtomicRenameFailed,
       "/state/manifests"},
      {"the packages folder not flushed", 8, diag::kPackageFolderNotMade, "/packages"},
      {"the renames not flushed", 8, diag::kNewTreeNotMoved, "/packages/game"},
      {"reinstall, the renames not flushed", 7, diag::kNewTreeNotMoved, "/packages/game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot r;
    // Even when the target is 7, next is a different release from seven, with another executable
    // under the same version number.
    const SignedRelease seven = r.release(7), next = r.release(c.to, "exe-new");
    r.install(seven);
    r.put_objects(next.manifest);
    FaultFs fs;
    int refused = 0;
    const std::string target = r.version_dir(c.to);
    const std::string display = c.display;
    const std::string unflushed = c.unflushed;
    // The path given for a rename is its destination. A case fails either folder flushes or
    // renames, not both, so the error can be traced to one step.
    fs.fail_when([&](const std::string& op, const std::string& path) {
      if (!unflushed.empty()) {
        if (op != "syncdir") return false;
        // The stage's own folders or exactly the folder named.
        return unflushed == "/.stage-" ? path.find(unflushed) != std::string::npos
                                       : path.ends_with(unflushed);
      }
      if (op != "rename") return false;
      // The old tree can never be moved aside, so the new one is not even tried.
      if (display == "busy: "s + diag::kVersionFolderHeld) {
        return path.find("/.trash-") != std::string::npos;
      }
      // Every attempt of the one rename_with_retry fails; putting the old tree back works.
      if (display == diag::kNewTreeNotMoved) return path == target && ++refused <= 9;
      return false;
    });
    r.ctx().fs = &fs;
    r.ctx().progress = [&](const ProgressEvent& e) {
      // Cancels from inside the running switch, at the moment it reports Switching, rather than
      // before it starts.
      if (std::holds_alternative<Switching>(e) && display == diag::kCancelled) {
        r.hooks().cancel = true;
      }
    };

    auto s = install(r.ctx(), next, 7);
    EXPECT_FALSE(s);
    if (s) continue;  // each case reports on its own
    // Compares just the beginning, because an error of the file system can have further text after
    // the message.
    EXPECT_TRUE(s.error().display().starts_with(c.display)) << s.error().display();
    if (unflushed.empty()) {
      // Nine attempts have eight waits between them. The cancelled upgrade to 8 meets no refused
      // rename and so never waits.
      EXPECT_EQ(fs.pauses().size(), c.to == 7 ? 8u : 0u);
    }

    EXPECT_EQ(r.names("packages/game"), Names{"7"});
    expect_complete(r, seven);
    expect_no_leftovers(r);
    // The stored manifest of a version whose folder stays is kept (it was replaced).
    EXPECT_EQ(r.names("state/manifests"), Names{"game-7.bin"});
  }
}

// A crash at every change of a small switch: afterwards recovery leaves exactly the old or
// the new release, and nothing of the transaction.
TEST(SwitchTest, CrashAtEveryChangeRecoversToTheOldOrTheNewRelease) {
  struct Case {
    const char* name;
    std::uint32_t to;
  };
  for (const Case& c : {Case{"upgrade 7 to 8", 8}, Case{"reinstall 7 over a broken 7", 7}}) {
    bool finished = false;
    // The number of changes need not be known: n grows until a run gets through without reaching
    // its crash. That last, complete run goes through the same checks.
    for (std::uint64_t n = 1; !finished; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", crash at change " + std::to_string(n));
      InstallRoot r;
      const SignedRelease seven = r.release(7), next = r.release(c.to, "exe-new");
      r.install(seven);
      r.put_objects(next.manifest);
      // The broken 7: a stray file marks the old tree, and its stored manifest is unreadable.
      write_text(r.version_dir(7) + "/old-tree.txt", "old");
      // With a damaged manifest the old 7 cannot be found as installed, which is the state in
      // which a reinstall has no version to come from.
      if (c.to == 7) write_text(stored_manifest_path(r.root(), "game", 7), "damaged");

      FaultFs fs;
      fs.crash_at(n);
      r.ctx().fs = &fs;
      (void)install(r.ctx(), next, c.to == 8 ? std::optional<std::uint32_t>(7) : std::nullopt);
      finished = !fs.crashed();
      // Recovery runs on the real file system, as a new process would after the crash. The FaultFs
      // is a local of this turn and must not be used by the context after it.
      r.ctx().fs = &FileSystem::native();
      recover(r.ctx());

      expect_no_leftovers(r);
      // The stray file exists only in the old tree. In the reinstall case both releases use folder
      // 7, so the folder's name could not tell which one survived.
      const bool old_tree = stdfs::exists(r.version_dir(7) + "/old-tree.txt");
      auto installed = find_installed(r.ctx(), "game", r.ctx().expectation());
      if (old_tree) {
        // A run that met no crash must have ended with the new tree.
        EXPECT_FALSE(finished);
        EXPECT_EQ(r.names("packages/game"), Names{"7"});
        expect_complete(r, seven);
        // For the reinstall no lookup is demanded here, since the old tree's stored manifest was
        // damaged before the switch began.
        if (c.to == 8) {
          ASSERT_TRUE(installed);
          EXPECT_EQ(installed->manifest_sha256, seven.digest());
        }
      } else {
        EXPECT_EQ(r.names("packages/game"), Names{std::to_string(c.to)});
        expect_complete(r, next);
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->manifest_sha256, next.digest());
        // A crash between the switch and the record's write must not leave the record behind
        // the release that stays.
        const RecordFile record = *read_record(r.ctx());
        ASSERT_TRUE(record.packages.contains("game"));
        EXPECT_EQ(record.packages.at("game"), (Accepted{c.to, next.digest()}));
      }
    }
  }
}

}  // namespace
}  // namespace kvn
