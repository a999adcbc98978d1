// FastCDC "fastcdc-2020/kdx1": the gear table, the size bounds, determinism, independence of
// the read buffering, and that cut points follow content (an insertion moves only nearby cuts).
#include "fastcdc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>
#include <sstream>

#include "sample_data.h"

namespace kst::cdc {
namespace {

std::vector<std::size_t> cuts_of(kvn::ByteView data) {
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t len = cut_point(data.subspan(at));
    at += len;
    ends.push_back(at);
  }
  return ends;
}

std::vector<std::size_t> stream_cuts(const kvn::Bytes& data) {
  std::istringstream in(std::string(data.begin(), data.end()));
  ChunkStream stream(in, "memory");
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  while (true) {
    auto chunk = stream.next();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || chunk->empty()) break;
    at += chunk->size();
    ends.push_back(at);
  }
  EXPECT_EQ(stream.consumed(), data.size());
  return ends;
}

TEST(FastCdc, GearTableIsSplitmix64OfTheDocumentedSeed) {
  EXPECT_EQ(kGear[0], 0xb4e0bc279ac10c01ull);
  EXPECT_EQ(kGear[1], 0xb9a1afcca0d07c7aull);
  EXPECT_EQ(kGear[255], 0xe163ba0a4a08bc7dull);
  std::set<std::uint64_t> distinct(kGear.begin(), kGear.end());
  EXPECT_EQ(distinct.size(), 256u);
}

TEST(FastCdc, ParametersAreTheManifestsOwn) {
  EXPECT_EQ(kMin, 256u * 1024);
  EXPECT_EQ(kAvg, 1024u * 1024);
  EXPECT_EQ(kMax, 4u * 1024 * 1024);
  EXPECT_EQ(std::popcount(kMaskS), 22);
  EXPECT_EQ(std::popcount(kMaskL), 18);
}

TEST(FastCdc, SmallInputsAreOneChunk) {
  kvn::Bytes data = test::sample_bytes(1, kMin, false);
  EXPECT_EQ(cut_point({}), 0u);
  EXPECT_EQ(cut_point(kvn::ByteView(data).first(1)), 1u);
  EXPECT_EQ(cut_point(data), kMin);
}

TEST(FastCdc, ChunksStayWithinMinAndMax) {
  kvn::Bytes data = test::sample_bytes(7, 40 * 1024 * 1024 + 333, false);
  auto ends = cuts_of(data);
  ASSERT_GT(ends.size(), 10u);
  std::size_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    std::size_t len = ends[i] - start;
    EXPECT_LE(len, kMax);
    if (i + 1 < ends.size()) {
      EXPECT_GT(len, kMin) << "chunk " << i;
    }
    start = ends[i];
  }
  EXPECT_EQ(ends.back(), data.size());
  // Normalized chunking keeps the mean near the declared average.
  double mean = static_cast<double>(data.size()) / static_cast<double>(ends.size());
  EXPECT_GT(mean, 0.7 * kAvg);
  EXPECT_LT(mean, 1.6 * kAvg);
}

TEST(FastCdc, DataWithoutCutPointsIsCutAtMax) {
  kvn::Bytes zeros(9 * 1024 * 1024, 0);
  auto ends = cuts_of(zeros);
  // A run of one byte value never matches the masks here: every chunk is kMax long.
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0], kMax);
  EXPECT_EQ(ends[1], 2u * kMax);
  EXPECT_EQ(ends[2], zeros.size());
}

TEST(FastCdc, DeterministicAndIndependentOfBuffering) {
  kvn::Bytes data = test::sample_bytes(11, 13 * 1024 * 1024 + 17, false);
  auto a = cuts_of(data);
  EXPECT_EQ(a, cuts_of(data));
  EXPECT_EQ(a, stream_cuts(data));
}

TEST(FastCdc, AnInsertionNearTheStartLeavesLaterCutsInPlace) {
  kvn::Bytes data = test::sample_bytes(21, 24 * 1024 * 1024, false);
  kvn::Bytes edited = data;
  kvn::Bytes inserted = test::sample_bytes(22, 100, false);
  edited.insert(edited.begin() + 1000, inserted.begin(), inserted.end());

  auto before = cuts_of(data);
  auto after = cuts_of(edited);
  std::set<std::size_t> shifted;
  for (std::size_t end : before) shifted.insert(end + inserted.size());
  std::size_t kept = 0;
  for (std::size_t end : after) kept += shifted.contains(end) ? 1 : 0;
  // Only the cut or two next to the insertion may move; all later ones stay with the content.
  EXPECT_GE(kept + 2, after.size());
  EXPECT_GE(kept, before.size() - 2);
  EXPECT_EQ(after.back(), edited.size());
  // And every cut past the first two is the same, shifted by the insertion.
  for (std::size_t i = 2; i < before.size(); ++i) {
    EXPECT_TRUE(std::find(after.begin(), after.end(), before[i] + inserted.size()) != after.end())
        << "cut " << i << " at " << before[i] << " moved";
  }
}

TEST(FastCdc, StreamReportsReadErrors) {
  std::istringstream in("abc");
  in.setstate(std::ios::badbit);
  ChunkStream stream(in, "broken");
  auto chunk = stream.next();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind(), kvn::ErrorKind::Io);
  EXPECT_EQ(chunk.error().message(), "broken");
}

}  // namespace
}  // namespace kst::cdc
