// kst-release publish, point, diff and keygen, run as the release engineer runs them, and the
// published tree read back through PublishedTree and the library's decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "commands.h"
#include "fault_fs.h"
#include "file_io.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "manifest/pointer.h"
#include "objects.h"
#include "published_tree.h"
#include "tool_runner.h"
#include "trust.h"
#include "zstd_codec.h"

namespace kst::test {
namespace {

using namespace std::string_literals;

kvn::Manifest stored_manifest(const fs::path& out, std::uint32_t version) {
  auto bytes = read_manifest_file(manifest_path(out, "game", version));
  EXPECT_TRUE(bytes.has_value());
  auto m = kvn::parse_manifest(*bytes);
  EXPECT_TRUE(m.has_value()) << m.error().display();
  return *m;
}

std::set<std::string> pack_files(const fs::path& out) {
  std::set<std::string> names;
  if (!fs::exists(out / "update/packs")) return names;
  for (const auto& e : fs::recursive_directory_iterator(out / "update/packs")) {
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  }
  return names;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(dir_.path());
    folder_ = dir_ / "game";
    out_ = dir_ / "server";
    make_game_folder(folder_);
  }

  RunResult publish(std::uint32_t version, std::vector<std::string> extra = {}) {
    return run_tool(publish_args(key_, folder_, out_, version, std::move(extra)));
  }

  TempDir dir_;
  ToolKey key_;
  fs::path folder_;
  fs::path out_;
};

TEST_F(PublishTest, ReleaseInTheServerLayoutPassesEveryCheck) {
  RunResult r = publish(1);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("files         6"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out_ / "update/game/stable.json"));
  EXPECT_TRUE(fs::exists(out_ / "update/manifests/game/1.json.zst"));
  EXPECT_TRUE(fs::exists(out_ / "update/manifests/game/1.json.sig"));

  std::string manifest = (out_ / "update/manifests/game/1.json.zst").string();
  std::string signature = (out_ / "update/manifests/game/1.json.sig").string();
  EXPECT_EQ(run_tool({"check-manifest", manifest}).last_line(), "ok game 1");
  EXPECT_EQ(run_tool({"verify", "--trust", key_.trust.string(), manifest, signature}).last_line(),
            "ok " + key_.key_id);
  kvn::Manifest m = stored_manifest(out_, 1);
  auto pointer =
      run_tool({"check-pointer", (out_ / "update/game/stable.json").string(), "game", "stable"});
  auto bytes = read_manifest_file(manifest_path(out_, "game", 1));
  EXPECT_EQ(pointer.last_line(), "ok 1 " + kvn::to_hex(kvn::sha256(*bytes)));
  RunResult check =
      run_tool({"check-release", out_.string(), "game", "--trust", key_.trust.string()});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(check.last_line(), "ok 1 " + std::to_string(m.chunks.size()));

  // The manifest's content: defaults, sorted '/' paths, the launch file found by its name.
  EXPECT_EQ(m.product, "kestrune-client");
  EXPECT_EQ(m.platform, "windows-x64");
  EXPECT_EQ(m.channel, "stable");
  EXPECT_EQ(m.min_updater_version, 29u);
  EXPECT_EQ(m.release_id, "game-1");
  EXPECT_EQ(m.created_utc, "2026-01-01T00:00:00Z");
  EXPECT_EQ(m.launch_exe.str(), "bin/Kestrune.exe");
  std::vector<std::string> paths;
  for (const auto& f : m.files) paths.push_back(f.path.str());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"bin/Kestrune.exe", "data/empty.txt", "data/text/en.txt",
                                      "data/text/tr.txt", "data/world.pak", "settings.cfg"}));
  bool zstd = false, raw = false;
  for (const auto& c : m.chunks) {
    (c.codec == kvn::Codec::Zstd ? zstd : raw) = true;
    if (c.codec == kvn::Codec::Raw) {
      EXPECT_EQ(c.stored, c.size);
    } else {
      EXPECT_LT(c.stored, c.size);
    }
  }
  EXPECT_TRUE(zstd && raw) << "the sample holds compressible and random data";
}

TEST_F(PublishTest, PacksAreNamedByTheirBytesAndEveryChunkDecodesToItsDigest) {
  ASSERT_EQ(publish(1, {"--max-pack-size", "4194304"}).code, 0);
  kvn::Manifest m = stored_manifest(out_, 1);
  EXPECT_GE(m.packs.size(), 2u) << "4 MiB packs: the release needs several";
  for (const auto& p : m.packs) {
    kvn::Bytes bytes = read_file(pack_path(out_, p.sha256));
    EXPECT_EQ(bytes.size(), p.size);
    EXPECT_LE(p.size, 4u * 1024 * 1024);
    EXPECT_EQ(kvn::sha256(bytes), p.sha256);
  }
  PublishedTree tree(out_);
  std::vector<kvn::Bytes> chunks;
  for (const auto& c : m.chunks) {
    auto stored = tree.fetch_range(m.packs[c.pack].sha256, c.offset, c.stored);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    auto chunk = kvn::decode_chunk(c.codec, *stored, c.size, c.sha256);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
    chunks.push_back(std::move(*chunk));
  }
  for (const auto& f : m.files) {
    kvn::Bytes body;
    for (std::uint32_t n : f.chunks) body.insert(body.end(), chunks[n].begin(), chunks[n].end());
    EXPECT_EQ(body, read_file(folder_ / f.path.str())) << f.path.str();
    EXPECT_EQ(kvn::sha256(body), f.sha256);
  }
}

TEST_F(PublishTest, AnUpdateUploadsOnlyNewChunksInNewPacks) {
  ASSERT_EQ(publish(1).code, 0);
  kvn::Manifest v1 = stored_manifest(out_, 1);
  auto packs_v1 = tree_contents(out_ / "update/packs");
  change_game_folder(folder_);
  RunResult r = publish(2);
  ASSERT_EQ(r.code, 0) << r.err;
  kvn::Manifest v2 = stored_manifest(out_, 2);

  std::set<std::string> v1_chunks;
  for (const auto& c : v1.chunks) v1_chunks.insert(kvn::to_hex(c.sha256));
  std::set<std::string> v1_packs;
  for (const auto& p : v1.packs) v1_packs.insert(kvn::to_hex(p.sha256));
  std::uint64_t new_stored = 0, new_count = 0, reused = 0;
  for (const auto& c : v2.chunks) {
    std::string pack = kvn::to_hex(v2.packs[c.pack].sha256);
    if (v1_chunks.contains(kvn::to_hex(c.sha256))) {
      ++reused;
      EXPECT_TRUE(v1_packs.contains(pack)) << "a known chunk stays in its old pack";
    } else {
      ++new_count;
      new_stored += c.stored;
      EXPECT_FALSE(v1_packs.contains(pack)) << "a new chunk goes into a new pack";
    }
  }
  EXPECT_GT(reused, new_count) << "most of the release is unchanged";
  EXPECT_GT(new_count, 0u);
  // The old packs are untouched and listed by the new manifest; the new packs hold exactly the
  // new chunks' stored bytes.
  for (const auto& [name, bytes] : packs_v1) {
    EXPECT_EQ(read_file(out_ / "update/packs" / name), bytes);
  }
  std::uint64_t new_pack_bytes = 0;
  std::size_t listed_old = 0;
  for (const auto& p : v2.packs) {
    if (v1_packs.contains(kvn::to_hex(p.sha256))) {
      ++listed_old;
    } else {
      new_pack_bytes += p.size;
    }
  }
  EXPECT_EQ(listed_old, v1.packs.size());
  EXPECT_EQ(new_pack_bytes, new_stored);
  EXPECT_EQ(pack_files(out_).size(), v1.packs.size() + (v2.packs.size() - listed_old));
  EXPECT_NE(r.out.find("chunks        " + std::to_string(v2.chunks.size()) + " (" +
                       std::to_string(new_count) + " new, " + std::to_string(reused)),
            std::string::npos)
      << r.out;

  // check-release follows the pointer to version 2 and reads chunks from both releases' packs.
  RunResult check =
      run_tool({"check-release", out_.string(), "game", "stable", "--trust", key_.trust.string()});
  EXPECT_EQ(check.last_line(), "ok 2 " + std::to_string(v2.chunks.size())) << check.out;

  // diff: what an installation of 2 downloads over 1.
  RunResult diff = run_tool({"diff", (out_ / "update/manifests/game/1.json.zst").string(),
                             (out_ / "update/manifests/game/2.json.zst").string()});
  ASSERT_EQ(diff.code, 0) << diff.err;
  std::uint64_t full = 0;
  for (const auto& c : v2.chunks) full += c.stored;
  EXPECT_NE(diff.out.find("(" + std::to_string(new_stored) + " bytes) over version 1"),
            std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("(" + std::to_string(full) + " bytes) for a full download"),
            std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("1 added, 1 removed, 1 changed, 4 unchanged"), std::string::npos)
      << diff.out;
  RunResult same = run_tool({"diff", (out_ / "update/manifests/game/2.json.zst").string(),
                             (out_ / "update/manifests/game/2.json.zst").string()});
  EXPECT_NE(same.out.find("(0 bytes) over version 2"), std::string::npos) << same.out;
}

// OUT mirrors the server; when a pack of an earlier release has gone missing or been damaged
// there, a new release must not refer to it: its chunks are stored again.
TEST_F(PublishTest, ChunksOfAMissingOrDamagedEarlierPackAreStoredAgain) {
  ASSERT_EQ(publish(1, {"--max-pack-size", "4194304"}).code, 0);
  kvn::Manifest v1 = stored_manifest(out_, 1);
  ASSERT_GE(v1.packs.size(), 2u) << "4 MiB packs: the release needs several";
  const kvn::Sha256Digest missing = v1.packs[0].sha256;
  const kvn::Sha256Digest damaged = v1.packs[1].sha256;
  fs::remove(pack_path(out_, missing));
  fs::resize_file(pack_path(out_, damaged), v1.packs[1].size / 2);

  RunResult r = publish(2, {"--max-pack-size", "4194304"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const kvn::Sha256Digest& pack : {missing, damaged}) {
    EXPECT_NE(r.err.find("pack " + kvn::to_hex(pack) +
                         " of an earlier release is missing or damaged; its chunks are stored "
                         "again"),
              std::string::npos)
        << r.err;
  }
  kvn::Manifest v2 = stored_manifest(out_, 2);
  for (const auto& p : v2.packs) {
    kvn::Bytes bytes = read_file(pack_path(out_, p.sha256));
    EXPECT_EQ(bytes.size(), p.size);
    EXPECT_EQ(kvn::sha256(bytes), p.sha256);
  }
  RunResult check =
      run_tool({"check-release", out_.string(), "game", "stable", "--trust", key_.trust.string()});
  EXPECT_EQ(check.last_line(), "ok 2 " + std::to_string(v2.chunks.size())) << check.out;
}

TEST_F(PublishTest, OutputIsByteIdenticalForTheSameInputWhateverTheThreads) {
  ASSERT_EQ(run_tool(publish_args(key_, folder_, dir_ / "a", 1, {"--threads", "1"})).code, 0);
  ASSERT_EQ(run_tool(publish_args(key_, folder_, dir_ / "b", 1, {"--threads", "4"})).code, 0);
  auto a = tree_contents(dir_ / "a");
  auto b = tree_contents(dir_ / "b");
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

TEST_F(PublishTest, EveryManifestFieldHasItsOption) {
  RunResult r = publish(3, {"--channel",         "beta",
                            "--product",         "kestrune-test",
                            "--platform",        "windows-arm64",
                            "--release-id",      "g-three",
                            "--label",           "rc.1",
                            "--not-after",       "2030-01-01T00:00:00Z",
                            "--min-updater",     "31",
                            "--native-build",    "1.4.2",
                            "--content-version", "c-2026.01",
                            "--launch",          "bin/Kestrune.exe",
                            "--prefix",          "settings.cfg=efbbbf",
                            "--mutable",         "settings.cfg",
                            "--valid-days",      "3"});
  EXPECT_EQ(r.code, 2) << "--not-after and --valid-days exclude each other";
  r = publish(3, {"--channel",         "beta",
                  "--product",         "kestrune-test",
                  "--platform",        "windows-arm64",
                  "--release-id",      "g-three",
                  "--label",           "rc.1",
                  "--not-after",       "2030-01-01T00:00:00Z",
                  "--min-updater",     "31",
                  "--native-build",    "1.4.2",
                  "--content-version", "c-2026.01",
                  "--launch",          "bin/Kestrune.exe",
                  "--prefix",          "settings.cfg=efbbbf",
                  "--mutable",         "settings.cfg"});
  ASSERT_EQ(r.code, 0) << r.err;
  kvn::Manifest m = stored_manifest(out_, 3);
  EXPECT_EQ(m.channel, "beta");
  EXPECT_EQ(m.product, "kestrune-test");
  EXPECT_EQ(m.platform, "windows-arm64");
  EXPECT_EQ(m.release_id, "g-three");
  EXPECT_EQ(m.label, "rc.1");
  EXPECT_EQ(m.not_after, "2030-01-01T00:00:00Z");
  EXPECT_EQ(m.min_updater_version, 31u);
  EXPECT_EQ(m.native_build, "1.4.2");
  EXPECT_EQ(m.content_version, "c-2026.01");
  const auto& cfg = m.files.back();
  EXPECT_EQ(cfg.path.str(), "settings.cfg");
  EXPECT_EQ(cfg.prefix_hex, "efbbbf");
  EXPECT_TRUE(cfg.is_mutable);
  EXPECT_TRUE(fs::exists(out_ / "update/game/beta.json"));
  EXPECT_FALSE(fs::exists(out_ / "update/game/stable.json"));
}

TEST_F(PublishTest, NoPointerStagesTheReleaseAndPointMakesItCurrent) {
  ASSERT_EQ(publish(1).code, 0);
  fs::path pointer = out_ / "update/game/stable.json";
  kvn::Bytes before = read_file(pointer);
  change_game_folder(folder_);
  RunResult r = publish(2, {"--no-pointer"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out_ / "update/manifests/game/2.json.zst"));
  EXPECT_EQ(read_file(pointer), before) << "the pointer still names version 1";
  EXPECT_EQ(
      run_tool({"check-pointer", pointer.string(), "game", "stable"}).last_line().substr(0, 5),
      "ok 1 ");

  RunResult point =
      run_tool({"point", out_.string(), "game", "stable", "2", "--trust", key_.trust.string()});
  ASSERT_EQ(point.code, 0) << point.err;
  auto bytes = read_manifest_file(manifest_path(out_, "game", 2));
  std::string expected = "ok 2 " + kvn::to_hex(kvn::sha256(*bytes));
  EXPECT_EQ(point.last_line(), expected);
  EXPECT_EQ(run_tool({"check-pointer", pointer.string(), "game", "stable"}).last_line(), expected);
  EXPECT_EQ(read_file(pointer),
            kvn::to_bytes(pointer_document("game", "stable", 2, kvn::sha256(*bytes))));

  // point refuses what does not exist or does not fit the channel; the pointer stays.
  const std::string trust = key_.trust.string();
  RunResult missing = run_tool({"point", out_.string(), "game", "stable", "9", "--trust", trust});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("not found: update/manifests/game/9.json.zst"), std::string::npos)
      << missing.err;
  RunResult other = run_tool({"point", out_.string(), "game", "beta", "2", "--trust", trust});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("mismatch: "s + kvn::diag::kChannelMismatch), std::string::npos)
      << other.err;
  EXPECT_FALSE(fs::exists(out_ / "update/game/beta.json"));
  EXPECT_EQ(run_tool({"point", out_.string(), "game"}).code, 2);
  // The signature is always checked: without the trust file point does nothing.
  EXPECT_EQ(run_tool({"point", out_.string(), "game", "stable", "2"}).code, 2);
  // Back to an older version only when asked: installers that took 2 refuse 1.
  RunResult back = run_tool({"point", out_.string(), "game", "stable", "1", "--trust", trust});
  EXPECT_EQ(back.code, 1);
  EXPECT_NE(back.err.find("names version 2, newer than 1"), std::string::npos) << back.err;
  EXPECT_EQ(read_file(pointer),
            kvn::to_bytes(pointer_document("game", "stable", 2, kvn::sha256(*bytes))));
  EXPECT_EQ(
      run_tool({"point", out_.string(), "game", "stable", "1", "--trust", trust, "--allow-older"})
          .code,
      0);
  EXPECT_EQ(
      run_tool({"check-pointer", pointer.string(), "game", "stable"}).last_line().substr(0, 5),
      "ok 1 ");
}

TEST_F(PublishTest, PointerIsWrittenLastSoAFailedPublishLeavesTheOldReleaseCurrent) {
  ASSERT_EQ(publish(1).code, 0);
  kvn::Bytes pointer = read_file(out_ / "update/game/stable.json");
  change_game_folder(folder_);
  // A folder where the manifest must go: publishing fails after the packs and the signature.
  fs::create_directories(out_ / "update/manifests/game/2.json.zst/blocker");
  RunResult r = publish(2);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(read_file(out_ / "update/game/stable.json"), pointer);
  fs::remove_all(out_ / "update/manifests/game/2.json.zst");
  RunResult check =
      run_tool({"check-release", out_.string(), "game", "--trust", key_.trust.string()});
  EXPECT_EQ(check.last_line().substr(0, 5), "ok 1 ") << check.out;
  // No temporary or staging files are left in the tree.
  for (const auto& e : fs::recursive_directory_iterator(out_)) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("tmp-"), std::string::npos) << e.path();
    EXPECT_EQ(name.find(".kst-"), std::string::npos) << e.path();
  }
  // After the obstacle is gone the same publication succeeds.
  EXPECT_EQ(publish(2).code, 0);
  auto times = [&](const std::string& rel) { return fs::last_write_time(out_ / rel); };
  EXPECT_GE(times("update/game/stable.json"), times("update/manifests/game/2.json.zst"));
  EXPECT_GE(times("update/manifests/game/2.json.zst"), times("update/manifests/game/2.json.sig"));
}

// Every file publish writes goes through the file-system interface: a step that fails (the lock,
// a pack, the signature, the manifest, the pointer) is refused cleanly, the old release stays
// current and no temporary or staging file is left in the tree. The cases run in the order of
// publication, so that each one fails further on than the one before.
TEST_F(PublishTest, AFailingWriteIsRefusedAndLeavesNothingHalfWritten) {
  ASSERT_EQ(publish(1).code, 0);
  const kvn::Bytes pointer = read_file(out_ / "update/game/stable.json");
  change_game_folder(folder_);
  std::vector<std::string> args = publish_args(key_, folder_, out_, 2);
  args.erase(args.begin());  // the command's name
  struct Case {
    const char* op;
    const char* path_part;
  };
  const Case cases[] = {
      {"create", ".kst-release.lock"},
      {"write", ".kst-staging-"},
      {"write", "2.json.sig"},
      {"sync", "2.json.zst"},
      // The folders of what the pointer relies on, flushed before it is written.
      {"syncdir", "update/packs/"},
      {"syncdir", "update/manifests/game"},
      {"rename", "stable.json"},  // last: it leaves version 2 published
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path_part);
    kvn::test::FaultFs faults;
    faults.fail_when([&](const std::string& op, const std::string& path) {
      return op == c.op && path.find(c.path_part) != std::string::npos;
    });
    int code = 0;
    std::string err;
    {
      FileSystemScope scope(faults);
      testing::internal::CaptureStderr();
      code = cmd_publish(args);
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find(kvn::OsError::from_errno(EIO).text), std::string::npos) << err;
    EXPECT_EQ(read_file(out_ / "update/game/stable.json"), pointer);
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name.find("tmp-"), std::string::npos) << e.path();
      EXPECT_EQ(name.find(".kst-"), std::string::npos) << e.path();
    }
    RunResult check =
        run_tool({"check-release", out_.string(), "game", "--trust", key_.trust.string()});
    EXPECT_EQ(check.last_line().substr(0, 5), "ok 1 ") << check.out;
  }
}

TEST_F(PublishTest, RefusesAVersionThatIsAlreadyPublished) {
  ASSERT_EQ(publish(1).code, 0);
  auto before = tree_contents(out_);
  change_game_folder(folder_);
  RunResult r = publish(1);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("version 1 of game is already published"), std::string::npos) << r.err;
  EXPECT_TRUE(tree_contents(out_) == before);
}

TEST_F(PublishTest, RefusesToMoveThePointerBack) {
  ASSERT_EQ(publish(5).code, 0);
  RunResult r = publish(4);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("names version 5, newer than 4"), std::string::npos) << r.err;
  EXPECT_EQ(publish(4, {"--no-pointer"}).code, 0);
}

struct Refusal {
  const char* what;
  std::function<void(const fs::path&)> spoil;
  std::vector<std::string> extra;
  std::string message;
};

TEST_F(PublishTest, RefusesInvalidReleasesBeforeWritingAnything) {
  std::vector<Refusal> cases = {
      {"a name Windows cannot hold",
       [](const fs::path& f) { write_file(f / "data/CON.txt", kvn::as_bytes("x")); },
       {},
       "unsafe: path \"data/CON.txt\": "s + kvn::diag::kPathDeviceName},
      {"a trailing dot",
       [](const fs::path& f) { write_file(f / "data/notes.", kvn::as_bytes("x")); },
       {},
       "unsafe: path \"data/notes.\": "s + kvn::diag::kPathPartSpaceOrDot},
      {"names equal but for case",
       [](const fs::path& f) { write_file(f / "data/Empty.txt", kvn::as_bytes("x")); },
       {},
       "invalid: "s + kvn::diag::kFileNamesDifferInCase},
      {"a symbolic link",
       [](const fs::path& f) { fs::create_symlink(f / "settings.cfg", f / "data/link.cfg"); },
       {},
       "refusing the symbolic link data/link.cfg"},
      {"a link to a folder",
       [](const fs::path& f) { fs::create_directory_symlink(f / "data", f / "more"); },
       {},
       "refusing the symbolic link more"},
      {"a package that is not a slug",
       [](const fs::path&) {},
       {"--package", "Game"},
       "invalid: "s + kvn::diag::kIdentityNotSlug},
      {"an empty file with a prefix",
       [](const fs::path&) {},
       {"--prefix", "data/empty.txt=efbbbf"},
       "invalid: "s + kvn::diag::kPrefixOnEmptyFile},
      {"a launch file that is not there",
       [](const fs::path&) {},
       {"--launch", "bin/Other.exe"},
       "invalid: "s + kvn::diag::kLaunchFileNotListed},
      {"notAfter before createdUtc",
       [](const fs::path&) {},
       {"--not-after", "2025-01-01T00:00:00Z"},
       "invalid: "s + kvn::diag::kNotAfterNotLater},
      {"a bad label",
       [](const fs::path&) {},
       {"--label", "has space"},
       "invalid: "s + kvn::diag::kLabelInvalid},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path folder = dir / "game";
    make_game_folder(folder);
    c.spoil(folder);
    std::vector<std::string> extra = c.extra;
    std::string package = "game";
    if (!extra.empty() && extra[0] == "--package") {
      package = extra[1];
      extra.clear();
    }
    std::vector<std::string> full = publish_args(key_, folder, dir / "out", 1, extra);
    *(std::find(full.begin(), full.end(), "--package") + 1) = package;
    RunResult r = run_tool(full);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out/update")) << "nothing is written";
  }
}

TEST_F(PublishTest, UsageErrorsExitWithTwo) {
  EXPECT_EQ(run_tool({}).code, 2);
  EXPECT_EQ(run_tool({"frobnicate"}).code, 2);
  EXPECT_EQ(run_tool({"publish", folder_.string(), out_.string()}).code, 2);
  EXPECT_EQ(run_tool(publish_args(key_, folder_, out_, 1, {"--zstd-level", "0"})).code, 2);
  EXPECT_EQ(run_tool(publish_args(key_, folder_, out_, 1, {"--bogus"})).code, 2);
  EXPECT_EQ(run_tool({"publish", "--key", key_.pem.string(), "--package", "game", "--version", "x",
                      folder_.string(), out_.string()})
                .code,
            2);
  EXPECT_FALSE(fs::exists(out_));
}

TEST(Keygen, WritesAnOwnerOnlyPemAndPrintsATrustLine) {
  TempDir dir;
  fs::path pem = dir / "k.pem";
  RunResult r = run_tool({"keygen", pem.string(), "--label", "kestrune release key test"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto roots = kvn::parse_trust_roots(r.last_line());
  ASSERT_TRUE(roots.has_value()) << r.out;
  ASSERT_EQ(roots->keys.size(), 1u);
  EXPECT_EQ(roots->keys[0].label, "kestrune release key test");
  EXPECT_EQ(fs::status(pem).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string pem_text(reinterpret_cast<const char*>(read_file(pem).data()), read_file(pem).size());
  EXPECT_TRUE(pem_text.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  kvn::Bytes before = read_file(pem);
  RunResult again = run_tool({"keygen", pem.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(read_file(pem), before) << "an existing key is never overwritten";
  EXPECT_EQ(run_tool({"keygen"}).code, 2);
  EXPECT_EQ(run_tool({"keygen", dir / "x.pem", "--label", "a # b"}).code, 2);
}

TEST(Keygen, DefaultLabelNamesTheDate) {
  TempDir dir;
  RunResult r = run_tool({"keygen", dir / "k.pem"});
  ASSERT_EQ(r.code, 0);
  auto roots = kvn::parse_trust_roots(r.last_line());
  ASSERT_TRUE(roots.has_value());
  EXPECT_TRUE(roots->keys[0].label.starts_with("kestrune release key 20")) << r.out;
}

}  // namespace
}  // namespace kst::test
