/*
 * Checks how wanted chunks are planned into byte ranges and downloaded into the chunk directory.
 * The planner, coalesce_ranges, is tested alone with hand-placed chunks; the other tests call
 * fetch_chunks against a fake pack server, then compare the requests it saw, the stored files, the
 * progress count and the logged events. Tests steer the server through its intercept hook, which
 * returns an answer for one request or nullopt to have it served normally, or through a reader
 * subclass that feeds the sink itself. The gap passed to release decides whether chunks share a
 * request: 0 joins them, 300000 keeps them apart.
 */
#include "install/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <new>

#include "assembly_fixture.h"
#include "diag_codes.h"
#include "fault_fs.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "test_codes.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::AssemblyTest;
using test::RangeRequest;
using test::ReleaseShape;
using test::SourceFile;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Position of one chunk inside a pack. Its index in the case's chunk list is the number that
// wanted and the expected ranges refer to.
struct ChunkAt {
  std::uint32_t pack;
  std::uint64_t offset;
  std::uint32_t stored;
};

// Expected ranges are written as pack, chunk indices, start, end. The end is exclusive: chunks at
// 0 and 100 of 100 bytes each give 0 to 200.
struct CoalesceCase {
  const char* name;
  std::vector<ChunkAt> chunks;
  std::vector<std::uint32_t> wanted;
  std::vector<FetchRange> ranges;
};

class CoalesceTest : public testing::TestWithParam<CoalesceCase> {};

TEST_P(CoalesceTest, CutsRanges) {
  Manifest m;
  m.packs.resize(2);
  for (const ChunkAt& c : GetParam().chunks) {
    // Hashing the running index gives each chunk a digest of its own, so no two entries look like
    // the same content. Raw chunks have equal plain and stored sizes, hence c.stored twice.
    m.chunks.push_back({sha256(std::to_string(m.chunks.size())), c.stored, c.pack, c.offset,
                        c.stored, Codec::Raw});
  }
  auto ranges = coalesce_ranges(m, GetParam().wanted);
  ASSERT_EQ(ranges.size(), GetParam().ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const FetchRange& want = GetParam().ranges[i];
    EXPECT_EQ(ranges[i].pack, want.pack) << i;
    EXPECT_EQ(ranges[i].start, want.start) << i;
    EXPECT_EQ(ranges[i].end, want.end) << i;
    EXPECT_EQ(ranges[i].chunks, want.chunks) << i;
    // Checked apart from the expected values, so a new case whose expected range is itself too
    // long still fails.
    EXPECT_LE(ranges[i].end - ranges[i].start, kRangeSpan) << i;
  }
}

// GapTooWide leaves 300000 - 200 = 299800 bytes between chunks, above the 262144 that may be
// bridged; the next case leaves 262344 - 200 = 262144 and still joins. In SpanLimit a fourth chunk
// would end the first range at 16 MiB + 3000, so the range closes after three. The last case shows
// the order of the result: by pack, then by offset, whatever the order of the wanted list, so
// chunk 2 at offset 0 comes before chunk 1 at 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoalesceTest,
    testing::Values(CoalesceCase{"GapTooWide",
                                 {{0, 0, 100}, {0, 100, 100}, {0, 300000, 10}},
                                 {0, 1, 2},
                                 {{0, {0, 1}, 0, 200}, {0, {2}, 300000, 300010}}},
                    CoalesceCase{"GapOfExactly256KiBJoins",
                                 {{0, 0, 200}, {0, 262344, 50}},
                                 {0, 1},
                                 {{0, {0, 1}, 0, 262394}}},
                    // 4 MiB chunks over 20 MiB with 1000-byte gaps: no range beyond 16 MiB.
                    CoalesceCase{"SpanLimit",
                                 {{0, 0, 4 * kMiB},
                                  {0, 4 * kMiB + 1000, 4 * kMiB},
                                  {0, 8 * kMiB + 2000, 4 * kMiB},
                                  {0, 12 * kMiB + 3000, 4 * kMiB},
                                  {0, 16 * kMiB + 4000, 4 * kMiB}},
                                 {4, 3, 2, 1, 0},
                                 {{0, {0, 1, 2}, 0, 12 * kMiB + 2000},
                                  {0, {3, 4}, 12 * kMiB + 3000, 20 * kMiB + 4000}}},
                    CoalesceCase{"RepeatsRemovedPacksInOrder",
                                 {{1, 0, 10}, {0, 50, 10}, {0, 0, 10}},
                                 {0, 1, 2, 1, 0, 2},
                                 {{0, {2, 1}, 0, 60}, {1, {0}, 0, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A gate one thread opens and others wait at; the wait gives up after a long time so that a
// broken engine fails the test instead of hanging it.
class Gate {
 public:
  // An opened gate stays open, so it does not matter whether open or wait comes first, and opening
  // it again changes nothing.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the time ran out with the gate still closed. The predicate is tested under
  // the lock, so spurious wakeups and an earlier open are both handled.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FetchTest : public AssemblyTest {
 protected:
  // Tests that later delete the chunk directory have to create it again themselves, as this runs
  // once per test.
  FetchTest() { std::filesystem::create_directories(chunks_dir(root.path())); }

  // Three files of two 1000-byte chunks; with a wide gap every chunk is a range of its own.
  Manifest release(std::uint64_t gap, bool compress = true) {
    ReleaseShape shape;
    shape.gap = gap;
    shape.compress = compress;
    return make_release(packs,
                        {{"a.bin", test::filler(2000, 1)},
                         {"b.bin", test::filler(2000, 2)},
                         {"c.bin", test::filler(2000, 3)}},
                        shape);
  }
  static std::vector<std::uint32_t> all_chunks(const Manifest& m) {
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < m.chunks.size(); ++i) all.push_back(i);
    return all;
  }
  // Sums the sizes as stored in the pack, compressed or raw. Progress counts in the same unit, so
  // gaps between chunks and repeated requests do not enter into it.
  static std::uint64_t stored_sum(const Manifest& m) {
    std::uint64_t sum = 0;
    for (const ChunkRef& c : m.chunks) sum += c.stored;
    return sum;
  }
  // Looks at existence alone; tests that care about the content read the file and hash it.
  bool has_chunk_file(const Manifest& m, std::uint32_t index) {
    return std::filesystem::exists(chunk_path(root.path(), m.chunks[index].sha256));
  }

  // Handed to fetch_chunks by each test and read back afterwards; fetched grows by the stored size
  // of the chunks that were written.
  DownloadProgress progress;
};

TEST_F(FetchTest, StoresEveryChunkOnceAndReportsProgress) {
  Manifest m = release(300000);
  std::vector<std::uint32_t> wanted = all_chunks(m);
  // Indices 0, 2 and 5 now occur more than once. The counts below still expect one request, one
  // file and one event per chunk.
  wanted.insert(wanted.end(), {0, 5, 5, 2});
  progress.planned = stored_sum(m) - 1;  // fewer than fetched: events report the larger count
  ASSERT_TRUE(fetch_chunks(ctx(), m, wanted, progress));

  // Holds because a gap of 300000 is wider than 256 KiB, which makes every chunk a separate range.
  EXPECT_EQ(packs.requests().size(), m.chunks.size());
  EXPECT_EQ(packs.bytes_served(), stored_sum(m));
  EXPECT_EQ(progress.fetched, stored_sum(m));
  for (std::uint32_t i = 0; i < m.chunks.size(); ++i) {
    auto bytes =
        FileSystem::native().read_file(chunk_path(root.path(), m.chunks[i].sha256), 1 << 20);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sha256(*bytes), m.chunks[i].sha256);
  }
  EXPECT_EQ(files_in(chunks_dir(root.path())).size(), m.chunks.size());  // no .tmp- left

  // The maximum is tracked instead of reading the last event, so the test does not depend on the
  // order in which chunks finish.
  std::uint64_t largest = 0;
  auto events = t.log.events();
  ASSERT_EQ(events.size(), m.chunks.size());
  for (const ProgressEvent& e : events) {
    const auto* downloaded = std::get_if<Downloaded>(&e);
    ASSERT_NE(downloaded, nullptr);
    // With planned one below the sum, the event that reaches the full sum must report that sum as
    // its total, so a total never falls below the bytes done.
    EXPECT_EQ(downloaded->total, std::max(progress.planned, downloaded->bytes));
    largest = std::max(largest, downloaded->bytes);
  }
  EXPECT_EQ(largest, stored_sum(m));
}

TEST_F(FetchTest, EmptyListDoesNothing) {
  Manifest m = release(0);
  ASSERT_TRUE(fetch_chunks(ctx(), m, {}, progress));
  EXPECT_TRUE(packs.requests().empty());
  EXPECT_TRUE(t.log.events().empty());
}

// Scripted answers of the server to one range of three raw chunks.
enum class Answer { Good, Short, BadMiddleChunk };

// One scripted exchange. The requests expected in calls include the first one, and error is
// compared with the whole display text, kind prefix included.
struct RetryCase {
  const char* name;
  std::uint32_t attempts;
  std::vector<Answer> answers;  // per call; the last repeats
  std::size_t calls;
  std::string error;  // display text, empty for success
};

class FetchRetryTest : public FetchTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(FetchRetryTest, RetriesWithinOneAttemptCount) {
  const RetryCase& c = GetParam();
  // Gap 0 puts the three chunks into one range. Raw storage means a flipped byte shows up as a
  // digest mismatch of that chunk, not as a decompression error.
  Manifest m = release(0, /*compress=*/false);
  const std::vector<std::uint32_t> wanted{0, 1, 2};
  const ChunkRef middle = m.chunks[1];
  ctx().attempts = c.attempts;
  packs.intercept = [&](const RangeRequest& r) -> std::optional<Result<Bytes>> {
    // Calls count from 1, and the index stops at the last answer: with one scripted answer, call 3
    // gives min(3, 1) - 1 = 0.
    Answer a = c.answers[std::min<std::size_t>(r.call, c.answers.size()) - 1];
    Bytes& pack = packs.pack(r.pack);
    // A copy of the requested slice, so damaging it leaves the pack intact and a later Good answer
    // can deliver correct bytes.
    Bytes bytes(pack.begin() + static_cast<std::ptrdiff_t>(r.offset),
                pack.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
    if (a == Answer::Short) bytes.pop_back();
    // The offset test keeps the unsigned subtraction from wrapping when a request starts behind
    // the middle chunk. For a request of the middle chunk alone the flipped index is 0.
    if (a == Answer::BadMiddleChunk && r.offset <= middle.offset)
      bytes[middle.offset - r.offset] ^= 1;
    return bytes;
  };
  auto done = fetch_chunks(ctx(), m, wanted, progress);
  if (c.error.empty()) {
    EXPECT_TRUE(done) << done.error().display();
  } else {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
  }
  auto requests = packs.requests();
  EXPECT_EQ(requests.size(), c.calls);
  // Applies to cases that recover through a repeat, where the last answer is Good and more than
  // one call is expected.
  if (!c.answers.empty() && c.answers.back() == Answer::Good && c.calls > 1) {
    // The repeat asks only for the chunk that failed.
    EXPECT_EQ(requests.back().offset, middle.offset);
    EXPECT_EQ(requests.back().length, middle.stored);
  }
  if (std::ranges::count(c.answers, Answer::BadMiddleChunk) != 0) {
    // Chunks that decoded were written and counted even when another one failed.
    EXPECT_TRUE(has_chunk_file(m, 0));
    EXPECT_TRUE(has_chunk_file(m, 2));
  }
}

// Zero attempts still make one request. A short answer spoils the whole range and a bad chunk just
// itself, but both draw on the same count: with two attempts, the short answer uses the first and
// the bad chunk the second, so the mismatch is the error returned and no third request follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchRetryTest,
    testing::Values(
        RetryCase{"ShortAnswerThreeAttempts",
                  3,
                  {Answer::Short},
                  3,
                  "integrity: "s + diag::kPackRangeIncomplete},
        RetryCase{"ShortAnswerZeroAttemptsIsOne",
                  0,
                  {Answer::Short},
                  1,
                  "integrity: "s + diag::kPackRangeIncomplete},
        RetryCase{"BadChunkOnceRefetchedAlone", 3, {Answer::BadMiddleChunk, Answer::Good}, 2, ""},
        RetryCase{"ShortThenBadChunkUsesBothAttempts",
                  2,
                  {Answer::Short, Answer::BadMiddleChunk},
                  2,
                  "integrity: "s + diag::kChunkDigestMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// A streaming reader: each range is cut into its chunks while it arrives, whatever the size of
// the pieces, with the gaps between chunks skipped.
struct StreamCase {
  const char* name;
  std::size_t piece;
  std::uint64_t gap;
  bool compress;
};

class FetchStreamTest : public FetchTest, public testing::WithParamInterface<StreamCase> {};

// The gaps used here are far below 256 KiB, so all chunks fall into one range. The fetched count
// must equal the stored sizes alone, which shows that skipped gap bytes are not counted.
TEST_P(FetchStreamTest, StoresEveryChunkOnceFromOneRequest) {
  const StreamCase& c = GetParam();
  packs.stream_piece = c.piece;
  Manifest m = release(c.gap, c.compress);
  ASSERT_TRUE(fetch_chunks(ctx(), m, all_chunks(m), progress));
  EXPECT_EQ(packs.requests().size(), 1u);
  EXPECT_EQ(progress.fetched, stored_sum(m));
  EXPECT_EQ(t.log.events().size(), m.chunks.size());
  for (std::uint32_t i = 0; i < m.chunks.size(); ++i) {
    auto bytes =
        FileSystem::native().read_file(chunk_path(root.path(), m.chunks[i].sha256), 1 << 20);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sha256(*bytes), m.chunks[i].sha256);
  }
  EXPECT_EQ(files_in(chunks_dir(root.path())).size(), m.chunks.size());
}

// Piece sizes are chosen against the chunk borders. A piece of 2500 over raw 1000-byte chunks with
// gaps of 100 covers two chunks and two gaps (2200 bytes) and 300 bytes of the third chunk; 1 <<
// 20 is larger than the whole range, so everything arrives in one piece.
INSTANTIATE_TEST_SUITE_P(Cases, FetchStreamTest,
                         testing::Values(StreamCase{"ByteByByte", 1, 0, true},
                                         StreamCase{"OddPiecesWithGaps", 7, 333, true},
                                         StreamCase{"PiecesSpanningChunksRaw", 2500, 100, false},
                                         StreamCase{"WholeRangeAtOnce", 1 << 20, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader repeats an attempt after the first chunk had arrived whole: that chunk is stored
// and counted once, and the rest comes from the repeat.
TEST_F(FetchTest, StreamedChunkIsStoredOnceWhenTheReaderRepeatsAnAttempt) {
  struct Repeating : test::FakePacks {
    // Reads the range once, so one request is recorded, then plays it to the sink as two attempts.
    // Each attempt begins with restart, which tells the sink that the next byte is the first of
    // the range again.
    Result<std::uint64_t> stream_range(const Sha256Digest& pack, std::uint64_t offset,
                                       std::uint64_t length, RangeSink& sink) override {
      auto bytes = fetch_range(pack, offset, length);
      if (!bytes) return fail(std::move(bytes.error()));
      sink.restart();
      EXPECT_TRUE(sink.take(ByteView(*bytes).first(cut)));  // then the line breaks
      sink.restart();
      EXPECT_TRUE(sink.take(*bytes));
      return bytes->size();
    }
    std::size_t cut = 0;
  } reader;
  reader.stream_piece = 1;
  // Built through this reader, since it must hold the packs that it later serves.
  Manifest m = make_release(reader, {{"a.bin", test::filler(3000, 4)}}, ReleaseShape{});
  // One byte past the start of chunk 1, so the first attempt delivers chunk 0 whole and leaves
  // chunk 1 begun. The value is a pack offset used on range bytes, which presumes that the range
  // starts at pack offset 0.
  reader.cut = static_cast<std::size_t>(m.chunks[1].offset + 1);
  ctx().source = &reader;
  ASSERT_TRUE(fetch_chunks(ctx(), m, all_chunks(m), progress));
  // Chunk 0 arrived twice, yet its size is in the sum once.
  EXPECT_EQ(progress.fetched, stored_sum(m));
  EXPECT_EQ(t.log.events().size(), m.chunks.size());
  EXPECT_EQ(files_in(chunks_dir(root.path())).size(), m.chunks.size());
}

// A chunk that fails to decode while streaming is asked for alone; a chunk file that cannot be
// written ends the range at once, as without streaming.
TEST_F(FetchTest, StreamedFailuresAreHandledAsWholeReads) {
  packs.stream_piece = 64;
  Manifest m = release(0, /*compress=*/false);
  const ChunkRef middle = m.chunks[1];
  packs.intercept = [&](const RangeRequest& r) -> std::optional<Result<Bytes>> {
    // Damages the first answer alone; the repeat is served normally and succeeds.
    if (r.call != 1) return std::nullopt;
    Bytes& pack = packs.pack(r.pack);
    Bytes bytes(pack.begin() + static_cast<std::ptrdiff_t>(r.offset),
                pack.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
    bytes[middle.offset - r.offset] ^= 1;
    return bytes;
  };
  ASSERT_TRUE(fetch_chunks(ctx(), m, all_chunks(m), progress));
  auto requests = packs.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].offset, middle.offset);
  EXPECT_EQ(requests[1].length, middle.stored);
  EXPECT_EQ(progress.fetched, stored_sum(m));

  // The second half starts from an empty directory and fresh request counts, so the single request
  // expected at the end belongs to the failing write.
  std::filesystem::remove_all(chunks_dir(root.path()));
  std::filesystem::create_directories(chunks_dir(root.path()));
  packs.intercept = nullptr;
  packs.reset_counts();
  test::FaultFs fs;
  fs.fail_when([](const std::string& op, const std::string&) { return op == "write"; });
  ctx().fs = &fs;
  auto done = fetch_chunks(ctx(), m, all_chunks(m), progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), diag::kChunkFileNotWritten);
  // Asking the server again would not cure a local write error, so no repeat is made.
  EXPECT_EQ(packs.requests().size(), 1u);
}

// A range fails while another worker is busy: the busy one completes and stores its range, no
// further range is taken, and the failure is what the call returns.
TEST_F(FetchTest, FirstErrorWinsWhileBusyWorkersFinish) {
  Manifest m = release(300000);
  ctx().download_threads = 2;
  const std::vector<std::uint32_t> wanted{0, 1, 2};
  // The two gates fix the order: the second range has started before the first fails, and the
  // second is answered after the failing worker has ended.
  Gate second_started;
  Gate failed_worker_ended;
  // Opens its gate on destruction; a null gate makes it do nothing. As a thread_local it acts when
  // its thread exits. The gate lives on the test's stack, so the workers must be joined before
  // fetch_chunks returns.
  struct EndSignal {
    Gate* gate = nullptr;
    ~EndSignal() {
      if (gate != nullptr) gate->open();
    }
  };
  packs.intercept = [&](const RangeRequest& r) -> std::optional<Result<Bytes>> {
    if (r.offset == m.chunks[0].offset) {
      EXPECT_TRUE(second_started.wait());
      // Thread-exit destructors run after the worker has recorded its error and returned.
      thread_local EndSignal at_exit;
      at_exit.gate = &failed_worker_ended;
      return fail(ReleaseError::network(test::kInjectedFailure));
    }
    // Reached for any range but the first. Holding the answer back until the failure is recorded
    // means that this worker then looks for more work with the error already set, and must not
    // take chunk 2.
    second_started.open();
    EXPECT_TRUE(failed_worker_ended.wait());
    return std::nullopt;
  };
  auto done = fetch_chunks(ctx(), m, wanted, progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "network: "s + test::kInjectedFailure);
  EXPECT_EQ(packs.requests().size(), 2u);
  EXPECT_TRUE(has_chunk_file(m, 1));
  EXPECT_FALSE(has_chunk_file(m, 2));
}

TEST_F(FetchTest, CancelEndsTheDownloadAndKeepsWhatWasStored) {
  Manifest m = release(300000);
  // A single worker takes the ranges in order, so call 2 is chunk 1 and the files expected below
  // are certain.
  ctx().download_threads = 1;
  packs.intercept = [&](const RangeRequest& r) -> std::optional<Result<Bytes>> {
    // The flag rises while the second request is being answered. That range is still stored; the
    // flag takes effect before a third is requested.
    if (r.call == 2) t.cancel = true;
    return std::nullopt;
  };
  auto done = fetch_chunks(ctx(), m, all_chunks(m), progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(packs.requests().size(), 2u);
  EXPECT_TRUE(has_chunk_file(m, 0));
  EXPECT_TRUE(has_chunk_file(m, 1));
  EXPECT_FALSE(has_chunk_file(m, 2));
}

// Raised while a range streams in, the cancel flag ends the range at its next piece: the chunks
// already stored stay, the rest of the range is not taken.
TEST_F(FetchTest, CancelStopsAStreamingRangeAtItsNextPiece) {
  // Delivers the range in two pieces and raises the flag between them. A false from take is the
  // sink's refusal, which the reader turns into the cancelled error.
  struct Cancelling : test::FakePacks {
    Result<std::uint64_t> stream_range(const Sha256Digest& pack, std::uint64_t offset,
                                       std::uint64_t length, RangeSink& sink) override {
      auto bytes = fetch_range(pack, offset, length);
      if (!bytes) return fail(std::move(bytes.error()));
      sink.restart();
      EXPECT_TRUE(sink.take(ByteView(*bytes).first(cut)));
      *cancel = true;
      if (!sink.take(ByteView(*bytes).subspan(cut))) return fail(ReleaseError::cancelled());
      return bytes->size();
    }
    std::size_t cut = 0;
    CancelFlag* cancel = nullptr;
  } reader;
  reader.stream_piece = 1;
  Manifest m = make_release(
      reader, {{"a.bin", test::filler(2000, 1)}, {"b.bin", test::filler(2000, 2)}}, ReleaseShape{});
  // Exactly the start of chunk 1, so chunk 0 is complete before the flag rises and no byte of
  // chunk 1 has been taken.
  reader.cut = static_cast<std::size_t>(m.chunks[1].offset);
  reader.cancel = &t.cancel;
  ctx().source = &reader;
  auto done = fetch_chunks(ctx(), m, all_chunks(m), progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(reader.requests().size(), 1u);
  EXPECT_TRUE(has_chunk_file(m, 0));
  for (std::uint32_t i = 1; i < m.chunks.size(); ++i) EXPECT_FALSE(has_chunk_file(m, i)) << i;
}

TEST_F(FetchTest, WorkerFaultIsRethrownAfterAllWorkersEnded) {
  Manifest m = release(300000);
  ctx().download_threads = 8;
  packs.intercept = [](const RangeRequest& r) -> std::optional<Result<Bytes>> {
    // An exception that leaves a thread's function ends the process through std::terminate.
    // Catching it here therefore shows that it was carried from the worker to the caller.
    if (r.call == 1) throw std::bad_alloc();
    return std::nullopt;
  };
  EXPECT_THROW((void)fetch_chunks(ctx(), m, all_chunks(m), progress), std::bad_alloc);
}

// Fails one file operation per round for a single chunk and checks the error code, the lack of a
// repeat and, for the rename, the cleanup.
TEST_F(FetchTest, ChunkFileWriteFailures) {
  struct Case {
    const char* op;
    const char* code;
  };
  for (Case c :
       {Case{"create", diag::kChunkFileNotWritten}, Case{"write", diag::kChunkFileNotWritten},
        Case{"rename", diag::kChunkFileNotRenamed}}) {
    SCOPED_TRACE(c.op);
    std::filesystem::remove_all(chunks_dir(root.path()));
    std::filesystem::create_directories(chunks_dir(root.path()));
    Manifest m = release(0);
    test::FaultFs fs;
    fs.fail_when([&](const std::string& op, const std::string&) { return op == c.op; });
    ctx().fs = &fs;
    const std::vector<std::uint32_t> first{0};
    auto done = fetch_chunks(ctx(), m, first, progress);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Io);
    EXPECT_EQ(done.error().message(), c.code);
    EXPECT_EQ(packs.requests().size(), 1u) << "a write failure is not retried";
    // At this point the temporary file has been written in full, so an empty directory proves that
    // it was removed after the failed rename.
    if (std::string_view(c.op) == "rename") {
      EXPECT_TRUE(files_in(chunks_dir(root.path())).empty());
    }
    // Clears the request list so that the next round again expects exactly one.
    packs.reset_counts();
  }
}

}  // namespace
}  // namespace kvn
