// Names that come from the folder published, the tree read or the server, printed by the real
// kst-release: escape sequences, line breaks, broken UTF-8, C1 and bidirectional controls never
// reach the engineer's terminal raw, and the name is still there, escaped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tool_runner.h"

namespace kst::test {
namespace {

struct AwkwardName {
  std::string name;
  std::string shown;  // what the output shows of it
};

const std::vector<AwkwardName>& awkward_names() {
  static const std::vector<AwkwardName> kNames = {
      {"title\x1b]0;owned\x07.txt", "\\x1b]0;owned\\x07"},
      {"clear\x1b[2J\x1b[H.txt", "\\x1b[2J\\x1b[H"},
      {"forged\nok 1 1", "forged\\x0aok 1 1"},
      {"over\rwritten", "over\\x0dwritten"},
      {"broken\xff\xc3(utf8", "broken\\xff\\xc3(utf8"},
      {"del\x7f.txt", "del\\x7f.txt"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u{009b}2J"},
      {"txt.\xe2\x80\xae"
       "exe",
       "txt.\\u{202e}exe"},
  };
  return kNames;
}

// The first byte of `text` that is not printable ASCII nor a line feed ending a line, described;
// empty when there is none. The tool's own words are ASCII, so anything else came from a name.
std::string raw_byte(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) continue;
    char described[64];
    std::snprintf(described, sizeof described, "raw byte 0x%02x at %zu", c, at);
    return described;
  }
  return {};
}

// One way a name reaches the output: it makes the name appear where that command reads it and
// runs the command.
struct Source {
  std::string what;
  std::function<RunResult(const fs::path& dir, const std::string& name)> run;
};

class PrintedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(dir_.path());
    write_file(game_ / "bin/Game.exe", kvn::as_bytes("game"));
    RunResult r = run_tool(publish_args(key_, game_, out_, 1));
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // A folder to publish holding the game and the awkward entry that `plant` makes in it.
  RunResult publish_with(const fs::path& dir, const std::function<void(const fs::path&)>& plant) {
    const fs::path folder = dir / "folder";
    write_file(folder / "bin/Game.exe", kvn::as_bytes("game"));
    plant(folder / "data");
    return run_tool(publish_args(key_, folder, dir / "out", 1, {"--launch", "bin/Game.exe"}));
  }

  // Runs upload-order over the published tree with a file `relative` below update/ added for
  // the run.
  RunResult upload_order_with(const fs::path& relative) {
    const fs::path planted = out_ / "update" / relative;
    write_file(planted, {});
    RunResult r = run_tool({"upload-order", out_.string()});
    fs::remove(planted);
    return r;
  }

  TempDir dir_;
  ToolKey key_;
  fs::path game_ = dir_ / "game";
  fs::path out_ = dir_ / "out";
};

TEST_F(PrintedNamesTest, NamesFromTheTreeAndTheServerArePrintedEscaped) {
  const std::vector<Source> sources = {
      {"a file the release cannot hold",
       [&](const fs::path& dir, const std::string& name) {
         return publish_with(
             dir, [&](const fs::path& data) { write_file(data / name, kvn::as_bytes("x")); });
       }},
      {"a symbolic link in the folder",
       [&](const fs::path& dir, const std::string& name) {
         return publish_with(dir, [&](const fs::path& data) {
           fs::create_directories(data);
           fs::create_symlink("elsewhere", data / name);
         });
       }},
      {"a special file in the folder",
       [&](const fs::path& dir, const std::string& name) {
         return publish_with(dir, [&](const fs::path& data) {
           fs::create_directories(data);
           EXPECT_EQ(::mkfifo((data / name).c_str(), 0600), 0);
         });
       }},
      {"a stray file of the published tree",
       [&](const fs::path&, const std::string& name) {
         return upload_order_with(fs::path("packs") / name);
       }},
      {"a temporary file of the published tree",
       [&](const fs::path&, const std::string& name) {
         return upload_order_with(fs::path("game") / ("." + name));
       }},
      {"a manifest named on the command line",
       [&](const fs::path& dir, const std::string& name) {
         return run_tool({"inspect", (dir / name).string()});
       }},
      {"the key id of a signature from the server",
       [&](const fs::path& dir, const std::string& name) {
         const fs::path signature = dir / "1.json.sig";
         write_file(signature, kvn::as_bytes("{\"keyId\": \"" + name + "\"}"));
         return run_tool({"verify", "--trust", key_.trust.string(),
                          (out_ / "update/manifests/game/1.json.zst").string(),
                          signature.string()});
       }},
  };
  for (const Source& source : sources) {
    for (const AwkwardName& awkward : awkward_names()) {
      SCOPED_TRACE(source.what + ", name " + awkward.shown);
      TempDir dir;
      const RunResult r = source.run(dir.path(), awkward.name);
      const std::string printed = r.out + r.err;
      EXPECT_NE(r.code, 2) << printed;
      EXPECT_EQ(raw_byte(printed), "") << printed;
      EXPECT_NE(printed.find(awkward.shown), std::string::npos) << printed;
    }
  }
}

}  // namespace
}  // namespace kst::test
