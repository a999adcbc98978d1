#include "install/journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "install/layout.h"
#include "install/recover.h"
#include "install_root.h"
#include "text_edit.h"

namespace kvn {
namespace {

using test::InstallRoot;
using test::read_text;
using test::replaced;
using test::write_text;
namespace stdfs = std::filesystem;
using Names = std::set<std::string>;

TEST(JournalFormatTest, CompactObjectAndItsReadings) {
  Journal j{"41-3", "game", std::nullopt, 7, JournalPhase::Preparing};
  auto bytes = encode_journal(j);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes),
            R"({"format":"kestrune-install-journal/1","tx":"41-3","package":"game",)"
            R"("from":null,"to":7,"phase":"preparing"})");
  EXPECT_EQ(decode_journal(*bytes), j);

  Journal k{"41-4", "launcher", 6, 4294967295u, JournalPhase::Cleaning};
  EXPECT_EQ(decode_journal(*encode_journal(k)), k);

  // Without "from", or as the six values in key order, white space around it.
  EXPECT_EQ(decode_journal(as_bytes(R"({"format":"kestrune-install-journal/1","tx":"41-3",)"
                                    R"("package":"game","to":7,"phase":"preparing"})")),
            j);
  EXPECT_EQ(decode_journal(as_bytes(R"( ["kestrune-install-journal/1","41-4","launcher",6,)"
                                    R"(4294967295,"cleaning"] )"
                                    "\n")),
            k);
}

// A journal that recovery would act on, and spoilt forms of it that it must throw away.
constexpr std::string_view kValid =
    R"({"format":"kestrune-install-journal/1","tx":"9-1","package":"game","from":7,"to":8,"phase":"switched"})";

std::string spoilt(std::string_view from, std::string_view to) {
  return replaced(std::string(kValid), from, to);
}

TEST(RecoverTest, InvalidJournalIsDeletedWithoutTouchingPackages) {
  const std::string padded = std::string(kValid) + std::string(5000 - kValid.size(), ' ');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extra key", spoilt(R"("to":8)", R"("to":8,"extra":1)")},
      {"other format", spoilt("install-journal/1", "install-journal/2")},
      {"unknown phase", spoilt("switched", "finished")},
      {"5000 bytes", padded},
      {"repeated key", spoilt(R"("to":8)", R"("to":8,"to":8)")},
      {"missing to", spoilt(R"("to":8,)", "")},
      {"string version", spoilt(R"("to":8)", R"("to":"8")")},
      {"negative from", spoilt(R"("from":7)", R"("from":-7)")},
      {"bad package", spoilt(R"("game")", R"("Game")")},
      // Rolled back, this would remove packages/game/.stage-9-1/../../../outside.
      {"tx leaving the folder",
       replaced(spoilt("switched", "preparing"), R"("9-1")", R"("9-1/../../../outside")")},
      {"trailing text", std::string(kValid) + "x"},
      {"short array", R"(["kestrune-install-journal/1","9-1","game",7,8])"},
      {"not json", "switched"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    InstallRoot r;
    r.install(r.release(7));
    r.install(r.release(8, "exe8"));
    write_text(r / "outside/keep", "keep");
    write_text(r / "packages/game/.stage-9-1/x", "x");
    write_text(journal_path(r.root()), text);
    recover(r.ctx());
    EXPECT_FALSE(stdfs::exists(journal_path(r.root())));
    EXPECT_EQ(r.names("packages/game"), (Names{"7", "8"}));
    EXPECT_EQ(r.names("state/manifests"), (Names{"game-7.bin", "game-8.bin"}));
    EXPECT_TRUE(stdfs::exists(r / "outside/keep"));
  }

  // The same layout with the valid journal is rolled forward.
  InstallRoot r;
  r.install(r.release(7));
  r.install(r.release(8, "exe8"));
  write_text(journal_path(r.root()), kValid);
  recover(r.ctx());
  EXPECT_EQ(r.names("packages/game"), Names{"8"});
  EXPECT_EQ(r.names("state/manifests"), Names{"game-8.bin"});
}

// One row per crash point of a switch from 7 to `to`, laid out as the crash leaves the disk.
// Version 7's tree holds an executable "old"; the new tree's executable is "new".
struct CrashPoint {
  const char* name;
  const char* phase;  // nullptr: no journal yet
  std::uint32_t to;
  bool stage;         // the new tree in .stage-9-1
  bool old_moved;     // the old tree of <to> moved aside to .trash-<to>-9-1
  bool new_in_place;  // the new tree at <to>
  bool to_stored;     // the stored manifest of <to> written
  Names versions;     // version folders afterwards
  std::string exe;    // the executable of <to> afterwards; "" when <to> must be missing
};

TEST(RecoverTest, EachCrashPointEndsInTheOldOrTheNewRelease) {
  const CrashPoint points[] = {
      {"before the journal", nullptr, 8, true, false, false, false, {"7"}, ""},
      {"materializing", "preparing", 8, true, false, false, false, {"7"}, ""},
      {"manifest stored", "preparing", 8, true, false, false, true, {"7"}, ""},
      {"reinstall, manifest stored", "preparing", 7, true, false, false, true, {"7"}, "old"},
      {"before the first rename", "switching", 8, true, false, false, true, {"7"}, ""},
      {"reinstall, before the first rename",
       "switching",
       7,
       true,
       false,
       false,
       true,
       {"7"},
       "old"},
      {"between the renames", "switching", 7, true, true, false, true, {"7"}, "old"},
      {"after the second rename", "switching", 8, false, false, true, true, {"8"}, "new"},
      {"reinstall, after the second rename", "switching", 7, false, true, true, true, {"7"}, "new"},
      {"switched", "switched", 8, false, false, true, true, {"8"}, "new"},
      {"cleaning", "cleaning", 8, false, false, true, true, {"8"}, "new"},
      // What a power cut took back although its flush was reported done: recovery rolls
      // forward only onto a version whose folder and stored manifest are there.
      {"switched, the new folder lost", "switched", 8, false, false, false, true, {"7"}, ""},
      {"cleaning, the new folder lost", "cleaning", 8, false, false, false, true, {"7"}, ""},
      {"cleaning, the stored manifest lost", "cleaning", 8, false, false, true, false, {"7"}, ""},
      {"after the second rename, the stored manifest lost",
       "switching",
       8,
       false,
       false,
       true,
       false,
       {"7"},
       ""},
  };
  for (const CrashPoint& p : points) {
    SCOPED_TRACE(p.name);
    InstallRoot r;
    r.install(r.release(7));
    write_text(r.version_dir(7) + "/bin/Kestrune.exe", "old");
    const std::string pkg = r / "packages/game";
    const std::string target = r.version_dir(p.to);
    const std::string trash = pkg + "/.trash-" + std::to_string(p.to) + "-9-1";
    if (p.old_moved) stdfs::rename(target, trash);
    if (p.stage) write_text(pkg + "/.stage-9-1/bin/Kestrune.exe", "new");
    if (p.new_in_place) write_text(target + "/bin/Kestrune.exe", "new");
    if (p.to_stored) r.store_manifest(r.release(p.to, "exe8"));
    if (p.phase != nullptr) {
      write_text(journal_path(r.root()),
                 std::string(R"({"format":"kestrune-install-journal/1","tx":"9-1",)") +
                     R"("package":"game","from":7,"to":)" + std::to_string(p.to) + R"(,"phase":")" +
                     p.phase + "\"}");
    }

    recover(r.ctx());

    EXPECT_EQ(r.names("packages/game"), p.versions);
    Names manifests;
    for (const std::string& v : p.versions) manifests.insert("game-" + v + ".bin");
    EXPECT_EQ(r.names("state/manifests"), manifests);
    EXPECT_FALSE(stdfs::exists(journal_path(r.root())));
    if (p.exe.empty()) {
      EXPECT_FALSE(stdfs::exists(target));
    } else {
      EXPECT_EQ(read_text(target + "/bin/Kestrune.exe"), p.exe);
    }
  }
}

}  // namespace
}  // namespace kvn
