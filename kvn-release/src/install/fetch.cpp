#include "install/fetch.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "install/fileops.h"
#include "install/first_failure.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "objects.h"

namespace kvn {
namespace {

std::uint32_t attempt_limit(const UpdateContext& ctx) {
  return std::max<std::uint32_t>(ctx.attempts, 1);
}

}  // namespace

Status store_chunk(FileSystem& fs, std::string_view root, const Sha256Digest& digest,
                   ByteView bytes) {
  const std::string target = chunk_path(root, digest);
  const std::string temp = target + ".tmp-" + next_token();
  auto file = fs.create_file(temp);
  if (!file) {
    // The name is new: whatever is there was put there by a program that guessed it.
    if (file.error().already_exists) return fail(ReleaseError::unsafe(diag::kChunkTempTaken));
    return fail(ReleaseError::io(diag::kChunkFileNotWritten, file.error()));
  }
  if (auto written = (*file)->write(bytes); !written) {
    return fail(ReleaseError::io(diag::kChunkFileNotWritten, written.error()));
  }
  if (auto closed = (*file)->close(); !closed) {
    return fail(ReleaseError::io(diag::kChunkFileNotWritten, closed.error()));
  }
  file->reset();
  if (auto moved = rename_with_retry(fs, temp, target); !moved) {
    (void)fs.remove_file(temp);
    return fail(ReleaseError::io(diag::kChunkFileNotRenamed, moved.error()));
  }
  return {};
}

namespace {

// The work list and the first-error slot of one call, lent to its workers.
class SharedWork {
 public:
  explicit SharedWork(std::vector<FetchRange> ranges) : ranges_(std::move(ranges)) {}

  // The next range, or nothing when the list is exhausted or a worker has failed.
  const FetchRange* take() {
    if (failure.failed()) return nullptr;
    std::lock_guard lock(list_mu_);
    if (next_ == ranges_.size()) return nullptr;
    return &ranges_[next_++];
  }

  void abandon() {
    std::lock_guard lock(list_mu_);
    next_ = ranges_.size();
  }

  FirstFailure failure;

 private:
  std::mutex list_mu_;
  std::vector<FetchRange> ranges_;
  std::size_t next_ = 0;
};

struct Download {
  const UpdateContext& ctx;
  const Manifest& manifest;
  DownloadProgress& progress;
  PackReader& reader;
  HeldChunks* held;
};

// Decodes one chunk's stored bytes and stores it; a chunk that fails to decode goes to `failed`
// with its error kept, a chunk file that cannot be written fails the range.
Status decode_and_store(const Download& d, ChunkDecoder& decoder, std::uint32_t index,
                        ByteView stored, std::vector<std::uint32_t>& failed,
                        std::optional<ReleaseError>& decode_error) {
  const ChunkRef& c = d.manifest.chunks[index];
  auto decoded = decoder.decode(c.codec, stored, c.size, c.sha256);
  if (!decoded) {
    failed.push_back(index);
    decode_error = std::move(decoded.error());
    return {};
  }
  if (d.held != nullptr && d.held->wanted(index)) {
    d.held->put(index, *decoded);
  } else if (auto s = store_chunk(*d.ctx.fs, d.ctx.root, c.sha256, *decoded); !s) {
    return s;
  }
  const std::uint64_t sum = d.progress.fetched.fetch_add(c.stored) + c.stored;
  d.ctx.report(Downloaded{sum, std::max(d.progress.planned, sum)});
  return {};
}

// Cuts a range into its chunks while it streams in: each chunk's stored bytes are gathered in
// one buffer, reused from chunk to chunk, and decoded, verified and stored as soon as they are
// complete, so that decoding and hashing overlap the receiving and no whole range is held in
// memory. The gaps between chunks are skipped. A chunk stored in an attempt that the reader
// then repeats is not stored or counted again.
class ChunkCutter final : public RangeSink {
 public:
  ChunkCutter(const Download& d, ChunkDecoder& decoder, const std::vector<std::uint32_t>& chunks,
              std::uint64_t start)
      : d_(d), decoder_(decoder), chunks_(chunks), start_(start), stored_(chunks.size(), false) {
    std::uint64_t largest = 0;
    for (std::uint32_t index : chunks)
      largest = std::max<std::uint64_t>(largest, d.manifest.chunks[index].stored);
    buffer_.reserve(static_cast<std::size_t>(largest));
  }

  void restart() override {
    pos_ = 0;
    next_ = 0;
    buffer_.clear();
    failed.clear();  // only the last attempt's decode failures count
  }

  bool take(ByteView piece) override {
    // A range of a slow server can take minutes; a player who stops the install waits for
    // the next piece, not for the whole range.
    if (d_.ctx.cancelled()) {
      cancelled = true;
      return false;
    }
    for (;;) {
      while (next_ < chunks_.size() && pos_ == end_of(next_)) {
        if (!complete(next_)) return false;
        ++next_;
        buffer_.clear();
      }
      if (piece.empty() || next_ == chunks_.size()) break;
      const std::uint64_t begin = begin_of(next_);
      const std::uint64_t stop = pos_ < begin ? begin : end_of(next_);
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(stop - pos_, piece.size()));
      if (pos_ >= begin && !stored_[next_]) {
        buffer_.insert(buffer_.end(), piece.begin(),
                       piece.begin() + static_cast<std::ptrdiff_t>(n));
      }
      pos_ += n;
      piece = piece.subspan(n);
    }
    pos_ += piece.size();
    return true;
  }

  std::vector<std::uint32_t> failed;
  std::optional<ReleaseError> decode_error;
  std::optional<ReleaseError> write_error;
  bool cancelled = false;

 private:
  std::uint64_t begin_of(std::size_t i) const {
    return d_.manifest.chunks[chunks_[i]].offset - start_;
  }
  std::uint64_t end_of(std::size_t i) const {
    return begin_of(i) + d_.manifest.chunks[chunks_[i]].stored;
  }
  bool complete(std::size_t i) {
    if (stored_[i]) return true;
    const std::size_t before = failed.size();
    if (auto s = decode_and_store(d_, decoder_, chunks_[i], buffer_, failed, decode_error); !s) {
      write_error = std::move(s.error());
      return false;
    }
    stored_[i] = failed.size() == before;
    return true;
  }

  const Download& d_;
  ChunkDecoder& decoder_;
  const std::vector<std::uint32_t>& chunks_;
  const std::uint64_t start_;
  std::vector<bool> stored_;
  Bytes buffer_;
  std::uint64_t pos_ = 0;
  std::size_t next_ = 0;
};

// Streaming needs every byte of the range to belong to at most one chunk.
bool chunks_apart(const Manifest& manifest, const std::vector<std::uint32_t>& chunks) {
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const ChunkRef& before = manifest.chunks[chunks[i - 1]];
    if (manifest.chunks[chunks[i]].offset < before.offset + before.stored) return false;
  }
  return true;
}

// Fetches the chunks of one range; a wrong-length answer and chunks that fail to decode are
// asked for again, within one attempt count for both.
Status fetch_range_chunks(const Download& d, ChunkDecoder& decoder, const FetchRange& range) {
  const Sha256Digest& pack = d.manifest.packs[range.pack].sha256;
  const std::uint32_t limit = attempt_limit(d.ctx);
  std::vector<std::uint32_t> pending = range.chunks;
  std::optional<ReleaseError> decode_error;
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (d.ctx.cancelled()) return fail(ReleaseError::cancelled());
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
    for (std::uint32_t index : pending) {
      const ChunkRef& c = d.manifest.chunks[index];
      start = std::min(start, c.offset);
      end = std::max(end, c.offset + c.stored);
    }
    std::vector<std::uint32_t> failed;
    if (d.reader.streams() && chunks_apart(d.manifest, pending)) {
      ChunkCutter cutter(d, decoder, pending, start);
      auto got = d.reader.stream_range(pack, start, end - start, cutter);
      if (cutter.write_error) return fail(std::move(*cutter.write_error));
      if (cutter.cancelled) return fail(ReleaseError::cancelled());
      if (!got) return fail(std::move(got.error()));
      if (*got != end - start) {
        if (attempt < limit) continue;
        return fail(ReleaseError::integrity(diag::kPackRangeIncomplete));
      }
      failed = std::move(cutter.failed);
      if (cutter.decode_error) decode_error = std::move(cutter.decode_error);
    } else {
      auto bytes = d.reader.fetch_range(pack, start, end - start);
      if (!bytes) return fail(std::move(bytes.error()));
      if (bytes->size() != end - start) {
        if (attempt < limit) continue;
        return fail(ReleaseError::integrity(diag::kPackRangeIncomplete));
      }
      for (std::uint32_t index : pending) {
        const ChunkRef& c = d.manifest.chunks[index];
        ByteView stored(bytes->data() + (c.offset - start), c.stored);
        if (auto s = decode_and_store(d, decoder, index, stored, failed, decode_error); !s) {
          return s;
        }
      }
    }
    if (failed.empty()) return {};
    if (attempt >= limit) return fail(std::move(*decode_error));
    pending = std::move(failed);
  }
}

void run_worker(const Download& d, SharedWork& work) {
  try {
    ChunkDecoder decoder;
    while (const FetchRange* range = work.take()) {
      if (auto done = fetch_range_chunks(d, decoder, *range); !done) {
        work.failure.record(std::move(done.error()));
        return;
      }
    }
  } catch (...) {
    // No failure but a fault (out of memory): handed to the engine thread, which rethrows it.
    work.failure.record_fault(std::current_exception());
  }
}

}  // namespace

std::vector<FetchRange> coalesce_ranges(const Manifest& manifest,
                                        std::span<const std::uint32_t> chunks) {
  std::vector<std::uint32_t> order(chunks.begin(), chunks.end());
  auto place = [&](std::uint32_t i) {
    const ChunkRef& c = manifest.chunks[i];
    return std::tuple(c.pack, c.offset, i);
  };
  std::ranges::sort(order, {}, place);
  order.erase(std::unique(order.begin(), order.end()), order.end());

  std::vector<FetchRange> ranges;
  for (std::uint32_t index : order) {
    const ChunkRef& c = manifest.chunks[index];
    const std::uint64_t end = c.offset + c.stored;
    if (!ranges.empty()) {
      FetchRange& open = ranges.back();
      if (open.pack == c.pack && c.offset <= open.end + kRangeGap &&
          end - open.start <= kRangeSpan) {
        open.chunks.push_back(index);
        open.end = std::max(open.end, end);
        continue;
      }
    }
    ranges.push_back(FetchRange{c.pack, {index}, c.offset, end});
  }
  return ranges;
}

Status fetch_chunks(const UpdateContext& ctx, const Manifest& manifest,
                    std::span<const std::uint32_t> chunks, DownloadProgress& progress,
                    HeldChunks* held) {
  if (chunks.empty()) return {};
  SharedWork work(coalesce_ranges(manifest, chunks));
  const Download d{ctx, manifest, progress, ctx.source->pack_reader(), held};
  const std::uint64_t count =
      std::clamp<std::uint64_t>(ctx.download_threads, 1, kMaxDownloadWorkers);
  {
    std::vector<std::jthread> workers;
    workers.reserve(count);
    try {
      for (std::uint64_t i = 0; i < count; ++i) {
        workers.emplace_back([&d, &work] { run_worker(d, work); });
      }
    } catch (...) {
      // The workers already running take nothing more and are joined on the way out.
      work.abandon();
      throw;
    }
  }
  return work.failure.outcome();
}

Result<Bytes> fetch_chunk_alone(const UpdateContext& ctx, const Manifest& manifest,
                                std::uint32_t chunk) {
  const ChunkRef& c = manifest.chunks[chunk];
  const Sha256Digest& pack = manifest.packs[c.pack].sha256;
  PackReader& reader = ctx.source->pack_reader();
  const std::uint32_t limit = attempt_limit(ctx);
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (ctx.cancelled()) return fail(ReleaseError::cancelled());
    auto stored = reader.fetch_range(pack, c.offset, c.stored);
    if (!stored) return fail(std::move(stored.error()));
    auto decoded = decode_chunk(c.codec, *stored, c.size, c.sha256);
    if (decoded || attempt >= limit) return decoded;
  }
}

}  // namespace kvn
