// kst-release upload-order, fed to an "upload" that copies file by file into an origin folder
// the way a script hands the list to an upload tool: whenever a pointer reaches the origin,
// everything it names is already there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>

#include "tool_runner.h"

namespace kst::test {
namespace {

// The newline that ends the text adds no empty entry, but a blank line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Paths are taken relative to `out`, not to the folder walked, so they start with "update/". That
// makes them comparable between the two trees and with the lines the tool prints.
std::vector<std::string> files_below(const fs::path& out) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(out / "update")) {
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(out).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Ranks a path by when it may be uploaded: packs 0, manifests and their signatures 1, anything
// else 2. A pointer such as update/game/stable.json falls into the last group.
int wave(const std::string& path) {
  if (path.starts_with("update/packs/")) return 0;
  if (path.starts_with("update/manifests/")) return 1;
  return 2;
}

// Holds one published tree and one origin folder that stands for the server. Tests publish into
// the first, ask the tool for the order, and replay that order into the second, which keeps its
// files between uploads within a test.
class UploadOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(dir_.path());
    game_ = dir_ / "game";
    make_game_folder(game_);
    launcher_ = dir_ / "launcher";
    write_file(launcher_ / "KestruneLauncher.exe", sample_bytes(7, 300000, false));
    // These two are only named here; publishing and uploading create them.
    out_ = dir_ / "out";
    origin_ = dir_ / "origin";
  }

  void publish(const fs::path& folder, const std::string& package, std::uint32_t version,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = publish_args(key_, folder, out_, version, std::move(extra));
    // publish_args always names the package "game", so that argument is swapped afterwards. Only
    // arguments equal to the whole word change; a folder path ending in /game stays as it is.
    std::replace(args.begin(), args.end(), std::string("game"), package);
    RunResult r = run_tool(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::vector<std::string> upload_order() {
    RunResult r = run_tool({"upload-order", out_.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return lines_of(r.out);
  }

  // Copies the listed files into the origin in list order, skipping those it holds already (as
  // upload tools do for unchanged files), and checks each package's release on the origin just
  // after its pointer arrives there.
  void upload(const std::vector<std::string>& order) {
    for (const std::string& path : order) {
      const fs::path to = origin_ / path;
      // Contents are compared, not just presence: a pointer keeps its path from release to release
      // while its bytes change, and must then be copied again.
      if (fs::exists(to) && read_file(to) == read_file(out_ / path)) continue;
      fs::create_directories(to.parent_path());
      fs::copy_file(out_ / path, to, fs::copy_options::overwrite_existing);
      if (wave(path) != 2) continue;
      // The package is the folder that holds the pointer: update/game/stable.json gives "game".
      const std::string package = fs::path(path).parent_path().filename().string();
      // The check has to run at this moment. Once the whole list is copied, a wrong order would no
      // longer show.
      RunResult check =
          run_tool({"check-release", origin_.string(), package, "--trust", key_.trust.string()});
      EXPECT_EQ(check.code, 0) << path << " arrived before what it names:\n" << check.out;
    }
  }

  TempDir dir_;
  ToolKey key_;
  fs::path game_, launcher_, out_, origin_;
};

TEST_F(UploadOrderTest, PacksThenManifestsThenPointersAndEveryFileOnce) {
  publish(launcher_, "launcher", 1, {"--launch", "KestruneLauncher.exe"});
  publish(game_, "game", 1);
  std::vector<std::string> first = upload_order();
  // The origin is empty at this point, so every file is copied and both pointers are checked on
  // arrival.
  upload(first);
  EXPECT_EQ(files_below(origin_), files_below(out_));

  // An update: new packs, a second release staged without a pointer and pointed at later, and
  // a tenth release to show that versions sort as numbers.
  change_game_folder(game_);
  publish(game_, "game", 2, {"--no-pointer"});
  publish(game_, "game", 10, {"--no-pointer"});
  // Release 10 becomes current while release 2 stays without a pointer; its files must be listed
  // all the same.
  ASSERT_EQ(
      run_tool({"point", out_.string(), "game", "stable", "10", "--trust", key_.trust.string()})
          .code,
      0);
  std::vector<std::string> order = upload_order();

  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Comparing sorted lists catches a missing, an extra and a repeated path alike.
  EXPECT_EQ(sorted, files_below(out_)) << "every file exactly once";
  // Only the order between groups is tested here; paths of equal rank may stand in any order.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                             [](const auto& a, const auto& b) { return wave(a) < wave(b); }));
  std::vector<std::string> manifests;
  std::copy_if(order.begin(), order.end(), std::back_inserter(manifests),
               [](const auto& p) { return wave(p) == 1; });
  // Sorted as text, 10.json would come before 2.json. Each signature also comes ahead of its
  // manifest.
  EXPECT_EQ(manifests, (std::vector<std::string>{
                           "update/manifests/game/1.json.sig",
                           "update/manifests/game/1.json.zst",
                           "update/manifests/game/2.json.sig",
                           "update/manifests/game/2.json.zst",
                           "update/manifests/game/10.json.sig",
                           "update/manifests/game/10.json.zst",
                           "update/manifests/launcher/1.json.sig",
                           "update/manifests/launcher/1.json.zst",
                       }));
  // Three game releases still leave one game pointer, since point rewrites the same stable.json.
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
            (std::vector<std::string>{"update/game/stable.json", "update/launcher/stable.json"}));
  // This upload goes onto an origin that already serves release 1. Unchanged files are skipped,
  // and the game pointer, now naming release 10, is checked again.
  upload(order);
  EXPECT_EQ(files_below(origin_), files_below(out_));
  // Two runs over the same tree must print the same list.
  EXPECT_EQ(run_tool({"upload-order", out_.string()}).out,
            run_tool({"upload-order", out_.string()}).out);
}

TEST_F(UploadOrderTest, FilesOutsideThePublishedLayout) {
  publish(game_, "game", 1);
  // Each case adds one file to a good tree through `make`, then states the exit code and words
  // expected on standard error.
  struct Case {
    std::string name;
    std::function<void()> make;
    int code;
    std::string err;  // part of standard error
  };
  const fs::path update = out_ / "update";
  const std::vector<Case> cases = {
      {"a temporary file of an interrupted point is left out",
       [&] { write_file(update / "game/.stable.json.tmp-0123456789abcdef", {}); }, 0,
       "leaving out update/game/.stable.json.tmp-0123456789abcdef"},
      {"a stray file is refused, by name", [&] { write_file(update / "packs/notes.txt", {}); }, 1,
       "update/packs/notes.txt: not a file of a published release"},
      {"a pack whose name is not its digest's hex",
       [&] { write_file(update / "packs/ab/cd.pack", {}); }, 1,
       "update/packs/ab/cd.pack: not a file"},
      {"a symbolic link is refused",
       [&] { fs::create_symlink(update / "game/stable.json", update / "game/beta.json"); }, 1,
       "update/game/beta.json: a symbolic link"},
  };
  // Taken before any case runs, as the list that a tolerated extra file must leave unchanged.
  const std::vector<std::string> clean = upload_order();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path saved = dir_ / "saved";
    // The copy is made before the case touches the tree, so it can be put back afterwards.
    fs::copy(out_, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.make();
    RunResult r = run_tool({"upload-order", out_.string()});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.code == 0) {
      // The file left out is mentioned on standard error only; the list itself must not contain
      // it.
      EXPECT_EQ(lines_of(r.out), clean);
    }
    // Renaming the copy back restores the tree under the same path, which the cases refer to, and
    // frees the "saved" name for the next round.
    fs::remove_all(out_);
    fs::rename(saved, out_);
  }
  RunResult none = run_tool({"upload-order", dir_ / "nothing"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no published tree here"), std::string::npos) << none.err;
  // A wrong number of arguments gives 2, apart from the 1 given for a tree that is refused.
  EXPECT_EQ(run_tool({"upload-order"}).code, 2);
  EXPECT_EQ(run_tool({"upload-order", out_.string(), "extra"}).code, 2);
}

}  // namespace
}  // namespace kst::test
