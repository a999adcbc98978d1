/*
 * Drives decode_chunk with raw and zstd input and compares the result with an exact text. Each
 * case goes through outcome(), which hashes the expected content itself, so the stored bytes, the
 * declared size and the digest can be made to disagree one at a time. The failing cases tell two
 * refusals apart: a frame that cannot be decoded within the declared size, and decoded bytes with
 * the wrong digest.
 */
#include "objects.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "diag_codes.h"

namespace kvn {
namespace {

using namespace std::string_literals;

Bytes sample(std::size_t n) {
  Bytes b(n);
  // The byte depends only on i * i modulo 2048, so the pattern repeats every 1024 bytes. That
  // repetition lets zstd shrink it, which RawAndZstd asserts before using the packed form.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * i) >> 3);
  return b;
}

Bytes zstd_of(const Bytes& data) {
  Bytes out(ZSTD_compressBound(data.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string outcome(Codec codec, const Bytes& stored, std::size_t size, const Bytes& content) {
  auto r = decode_chunk(codec, stored, static_cast<std::uint32_t>(size), sha256(content));
  if (!r) return r.error().display();
  return *r == content ? "ok" : "wrong bytes";
}

TEST(DecodeChunkTest, RawAndZstd) {
  const Bytes chunk = sample(100000);
  const Bytes packed = zstd_of(chunk);
  ASSERT_LT(packed.size(), chunk.size());
  Bytes shorter(chunk.begin(), chunk.end() - 1);
  Bytes longer = chunk;
  longer.push_back(0);
  Bytes other = chunk;
  other[500] ^= 1;
  // Frames of 40000 and 60000 bytes laid end to end must decode as one chunk of 100000.
  Bytes two_frames = zstd_of(Bytes(chunk.begin(), chunk.begin() + 40000));
  Bytes second = zstd_of(Bytes(chunk.begin() + 40000, chunk.end()));
  two_frames.insert(two_frames.end(), second.begin(), second.end());

  EXPECT_EQ(outcome(Codec::Raw, chunk, chunk.size(), chunk), "ok");
  // Raw data has no size error of its own: 99999 or 100001 bytes against a declared 100000 are
  // both reported as a digest mismatch.
  EXPECT_EQ(outcome(Codec::Raw, shorter, chunk.size(), chunk),
            "integrity: "s + diag::kChunkDigestMismatch);
  EXPECT_EQ(outcome(Codec::Raw, longer, chunk.size(), chunk),
            "integrity: "s + diag::kChunkDigestMismatch);
  EXPECT_EQ(outcome(Codec::Raw, other, chunk.size(), chunk),
            "integrity: "s + diag::kChunkDigestMismatch);

  EXPECT_EQ(outcome(Codec::Zstd, packed, chunk.size(), chunk), "ok");
  EXPECT_EQ(outcome(Codec::Zstd, two_frames, chunk.size(), chunk), "ok");
  // The frame yields 100001 bytes, one more than declared, so decoding fails before any digest
  // counts. The 99999 bytes of the next case fit and are refused by the digest instead.
  EXPECT_EQ(outcome(Codec::Zstd, zstd_of(longer), chunk.size(), chunk),
            "integrity: "s + diag::kZstdChunkBroken);
  EXPECT_EQ(outcome(Codec::Zstd, zstd_of(shorter), chunk.size(), chunk),
            "integrity: "s + diag::kChunkDigestMismatch);
  EXPECT_EQ(outcome(Codec::Zstd, zstd_of(other), chunk.size(), chunk),
            "integrity: "s + diag::kChunkDigestMismatch);
  EXPECT_EQ(outcome(Codec::Zstd, chunk, chunk.size(), chunk),
            "integrity: "s + diag::kZstdChunkBroken);
  Bytes truncated(packed.begin(), packed.end() - 3);
  EXPECT_EQ(outcome(Codec::Zstd, truncated, chunk.size(), chunk),
            "integrity: "s + diag::kZstdChunkBroken);
}

TEST(DecodeChunkTest, OutputNeverExceedsTheDeclaredSize) {
  // A tiny frame that claims and would produce 4 MiB is refused for a 1 KiB chunk.
  const Bytes big(4 * 1024 * 1024, 0x41);
  const Bytes bomb = zstd_of(big);
  ASSERT_LT(bomb.size(), 1024u);
  // The expected content equals the first 1024 bytes of the frame's output. A decoder that merely
  // stopped at the limit would therefore pass the digest check, so only a refusal of the frame
  // gives this message.
  EXPECT_EQ(outcome(Codec::Zstd, bomb, 1024, Bytes(1024, 0x41)),
            "integrity: "s + diag::kZstdChunkBroken);
}

}  // namespace
}  // namespace kvn
