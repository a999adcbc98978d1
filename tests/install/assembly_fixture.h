// Shared pieces of the file-assembly tests: releases made from file texts, an in-memory pack
// server that counts and can falsify its answers, and an install root with its context.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "install/build.h"
#include "install/materialize.h"
#include "install/plan.h"
#include "manifest/manifest.h"
#include "net/release_source.h"
#include "temp_dir.h"
#include "test_hooks.h"

namespace kvn::test {

struct SourceFile {
  std::string path;
  std::string body;
  std::string prefix_hex = {};
  bool is_mutable = false;
};

struct ReleaseShape {
  std::uint32_t version = 1;
  std::string package = "game";
  std::size_t chunk_size = 1000;
  // Bytes of filler between chunks in the pack; above 256 KiB every chunk is its own request.
  std::uint64_t gap = 0;
  bool compress = true;
};

// One fetch_range call as the server saw it.
struct RangeRequest {
  std::uint64_t call = 0;  // numbered from 1
  Sha256Digest pack;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Packs in memory. `intercept`, when set before a download starts, sees every request and may
// replace the answer; it runs on the download threads. With `stream_piece` set, the reader
// streams: every answer reaches the sink in pieces of that many bytes.
class FakePacks : public ReleaseSource, public PackReader {
 public:
  std::function<std::optional<Result<Bytes>>(const RangeRequest&)> intercept;
  std::size_t stream_piece = 0;

  Sha256Digest add_pack(Bytes bytes);
  Bytes& pack(const Sha256Digest& digest) { return packs_.at(to_hex(digest)); }

  Result<Bytes> fetch_range(const Sha256Digest& pack, std::uint64_t offset,
                            std::uint64_t length) override;
  bool streams() const override { return stream_piece != 0; }
  Result<std::uint64_t> stream_range(const Sha256Digest& pack, std::uint64_t offset,
                                     std::uint64_t length, RangeSink& sink) override;
  Result<PointerTarget> fetch_pointer(std::string_view, std::string_view,
                                      std::chrono::milliseconds) override;
  Result<ManifestDocuments> fetch_manifest(std::string_view, std::uint32_t) override;
  PackReader& pack_reader() override { return *this; }

  std::vector<RangeRequest> requests() const;
  std::uint64_t bytes_served() const { return bytes_served_; }
  void reset_counts();

 private:
  std::map<std::string, Bytes> packs_;
  mutable std::mutex mu_;
  std::vector<RangeRequest> requests_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> bytes_served_{0};
};

// A valid release of `files` (sorted by path, the first one the launch executable), cut into
// chunks of `shape.chunk_size` bytes; equal chunks are stored once, all in one pack of `packs`.
Manifest make_release(FakePacks& packs, std::vector<SourceFile> files,
                      const ReleaseShape& shape = {});

// What a placed file must hold: the prefix bytes, then the body.
std::string installed_bytes(const SourceFile& file);
// `n` bytes of text that differ for different seeds and do not compress to nothing.
std::string filler(std::size_t n, unsigned seed);

class AssemblyTest : public testing::Test {
 protected:
  AssemblyTest();

  UpdateContext& ctx() { return t.ctx; }
  // plan, then build.
  Status install(const Manifest& manifest);
  // plan, build and materialize into packages/<package>/<version>, with its stored manifest:
  // what a finished switch leaves behind.
  void install_current(const Manifest& manifest);
  std::string stage() const { return root / "stage"; }
  // Every file under `dir`, its path relative to `dir`, sorted; folders are not listed.
  std::vector<std::string> files_in(const std::string& dir) const;

  TempDir root;
  TestContext t{root.path()};
  FakePacks packs;
};

}  // namespace kvn::test
