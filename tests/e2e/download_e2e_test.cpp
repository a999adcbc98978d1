// A release made by our release tool, served by nginx, fetched and verified by the library.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "build_paths.h"
#include "diag_codes.h"
#include "https_test_server.h"
#include "net/http_source.h"
#include "net/net_codes.h"
#include "net/pointer_fetch.h"
#include "objects.h"
#include "temp_dir.h"
#include "test_release.h"
#include "trust.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using namespace std::chrono_literals;

std::string read(const std::string& path) { return test::read_text(path); }

class DownloadE2eTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and each reads the ones above it: the folder gives
  // the port, and the port gives the source its address.
  const std::string dir = std::string(test::binary_dir()) + "/e2e-content";
  // Cuts the port file's text at its first line break; a file without one is taken whole.
  const std::string port = read(dir + "/port").substr(0, read(dir + "/port").find('\n'));
  std::unique_ptr<HttpReleaseSource> source =
      std::move(*open_release_source(*parse_base_url("https://localhost:" + port + "/"), "stable",
                                     test::test_roots()));
  TrustRoots roots = *parse_trust_roots(read(dir + "/trust-roots.txt"));
};

TEST_F(DownloadE2eTest, FetchVerifyAndDecodeEveryChunk) {
  PointerFetch pointer(*source, "game", "stable", 20s);
  auto target = pointer.join();
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(target->version, 1u);

  auto release = verify_release(*source, roots, "game", *target);
  ASSERT_TRUE(release) << release.error().display();
  const Manifest& m = release->manifest;
  EXPECT_EQ(m.package, "game");
  EXPECT_EQ(m.launch_exe.str(), "bin/Kestrune.exe");

  // Decoded chunks are kept in manifest order, because a file names its chunks by index into that
  // list.
  std::vector<Bytes> chunks;
  for (const ChunkRef& c : m.chunks) {
    // The offset and stored length locate the encoded bytes inside the pack, while the size and
    // digest handed to decode_chunk describe the chunk after decoding.
    auto stored = source->pack_reader().fetch_range(m.packs[c.pack].sha256, c.offset, c.stored);
    ASSERT_TRUE(stored) << stored.error().display();
    auto decoded = decode_chunk(c.codec, *stored, c.size, c.sha256);
    ASSERT_TRUE(decoded) << decoded.error().display();
    chunks.push_back(std::move(*decoded));
  }
  for (const FileEntry& f : m.files) {
    // One hasher runs over the file's chunks in the order listed, so a chunk that is sound by
    // itself but in the wrong place still fails the file's digest.
    Sha256Hasher h;
    std::uint64_t size = 0;
    for (std::uint32_t n : f.chunks) {
      h.update(chunks[n]);
      size += chunks[n].size();
    }
    EXPECT_EQ(size, f.size) << f.path.str();
    EXPECT_EQ(std::move(h).finish(), f.sha256) << f.path.str();
    EXPECT_EQ(read(dir + "/tree/" + f.path.str()).size(), f.size) << f.path.str();
  }

  // nginx saw exactly the requests the layout names: pointer, manifest, signature, then ranges.
  std::string log = read(dir + "/server/access.log");
  EXPECT_NE(log.find("/update/game/stable.json \"-\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("/update/manifests/game/1.json.zst \"-\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("/update/manifests/game/1.json.sig \"-\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("\"bytes=0-"), std::string::npos) << log;
  // From the first pack request on, no answer may be a plain 200, which would mean a whole pack
  // was sent instead of a range. The search starts there because the pointer, manifest and
  // signature, logged earlier, are rightly answered with 200.
  EXPECT_EQ(log.find(" 200 ", log.find("/update/packs/")), std::string::npos) << log;
}

TEST_F(DownloadE2eTest, UntrustedKeyAndMissingReleaseFail) {
  test::SigningKey stranger;
  // These roots hold a single key that did not sign the release. The digest is checked first and
  // matches, so the failure reported is the signature's.
  TrustRoots other = *parse_trust_roots(stranger.trust_line());
  auto target = source->fetch_pointer("game", "stable", 20s);
  ASSERT_TRUE(target);
  EXPECT_EQ(verify_release(*source, other, "game", *target).error().display(),
            "signature: "s + diag::kSignerNotTrusted);
  // Only the version changes, so the fetch itself is refused before the digest, still that of
  // release 1, could be compared.
  PointerTarget missing = *target;
  missing.version = 2;
  EXPECT_EQ(verify_release(*source, roots, "game", missing).error().display(),
            "not found: "s + diag::kStatusRefused);
  EXPECT_EQ(source->fetch_pointer("launcher", "stable", 20s).error().display(),
            "not found: "s + diag::kStatusRefused);
}

}  // namespace
}  // namespace kvn
