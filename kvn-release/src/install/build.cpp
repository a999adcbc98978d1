#include "install/build.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/fetch.h"
#include "install/fileops.h"
#include "install/first_failure.h"
#include "install/layout.h"
#include "install/objects_store.h"

namespace kvn {
namespace {

constexpr std::size_t kWriteBuffer = 1024 * 1024;
constexpr std::size_t kMaxPrefixHex = 30;

// Gathers the many small pieces of a file (prefix, chunks) into writes of up to 1 MiB.
class BufferedWriter {
 public:
  explicit BufferedWriter(WritableFile& file) : file_(file) { buffer_.reserve(kWriteBuffer); }

  FsStatus write(ByteView data) {
    if (buffer_.size() + data.size() > kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (data.size() >= kWriteBuffer) return file_.write(data);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }

  FsStatus flush() {
    if (buffer_.empty()) return {};
    auto written = file_.write(buffer_);
    buffer_.clear();
    return written;
  }

 private:
  WritableFile& file_;
  Bytes buffer_;
};

Result<Bytes> decode_prefix(const FileEntry& entry) {
  const std::string& hex = entry.prefix_hex;
  if (hex.size() > kMaxPrefixHex ||
      std::ranges::any_of(hex, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return fail(ReleaseError::invalid("D6987ff9e"));
  }
  return from_hex(hex);
}

// The chunk's bytes from its chunk file or seed object, when they are all there and right.
std::optional<Bytes> read_verified(const UpdateContext& ctx, const ChunkRef& chunk,
                                   const ChunkStep& step) {
  FileSystem& fs = *ctx.fs;
  Bytes bytes;
  if (step.source == ChunkSource::Seed) {
    auto file = fs.open_read(object_path(ctx.root, step.seed.key));
    if (!file) return {};
    bytes.resize(chunk.size);
    auto got = (*file)->read_at(step.seed.key.prefix_len + step.seed.body_offset, bytes);
    if (!got) return {};
    bytes.resize(*got);
  } else {
    // The limit refuses an overlong file without reading it.
    auto read = fs.read_file(chunk_path(ctx.root, chunk.sha256), chunk.size);
    if (!read) return {};
    bytes = std::move(*read);
  }
  if (bytes.size() != chunk.size || sha256(bytes) != chunk.sha256) return {};
  return bytes;
}

Result<Bytes> chunk_bytes(const UpdateContext& ctx, const Manifest& manifest,
                          const ChunkStep& step) {
  const ChunkRef& chunk = manifest.chunks[step.chunk];
  if (auto bytes = read_verified(ctx, chunk, step)) return std::move(*bytes);
  // Damaged or gone: the chunk file must not be picked up again, and this one chunk is
  // fetched on its own.
  (void)ctx.fs->remove_file(chunk_path(ctx.root, chunk.sha256));
  return fetch_chunk_alone(ctx, manifest, step.chunk);
}

// Writes, flushes and verifies the file of `job` at `build_file`, then publishes it.
Status assemble(const UpdateContext& ctx, const Manifest& manifest, const FileJob& job,
                const std::string& build_file, UnsyncedFolders& unsynced) {
  const FileEntry& entry = manifest.files[job.file];
  auto file = ctx.fs->create_file(build_file);
  if (!file) return fail(ReleaseError::io("D7289a77a", file.error()));
  BufferedWriter out(**file);

  auto prefix = decode_prefix(entry);
  if (!prefix) return fail(std::move(prefix.error()));
  if (auto written = out.write(*prefix); !written) {
    return fail(ReleaseError::io("Dfe896cdf", written.error()));
  }

  Sha256Hasher body;
  std::uint64_t body_length = 0;
  for (const ChunkStep& step : job.steps) {
    if (ctx.cancelled()) return fail(ReleaseError::cancelled());
    auto bytes = chunk_bytes(ctx, manifest, step);
    if (!bytes) return fail(std::move(bytes.error()));
    body.update(*bytes);
    body_length += bytes->size();
    if (auto written = out.write(*bytes); !written) {
      return fail(ReleaseError::io("Dfe896cdf", written.error()));
    }
  }

  if (auto flushed = out.flush(); !flushed) {
    return fail(ReleaseError::io("Df06d40ba", flushed.error()));
  }
  if (auto synced = (*file)->sync(); !synced) {
    return fail(ReleaseError::io("Da5937e89", synced.error()));
  }
  if (auto closed = (*file)->close(); !closed) {
    return fail(ReleaseError::io("Da5937e89", closed.error()));
  }
  file->reset();

  if (body_length != entry.size || std::move(body).finish() != entry.sha256) {
    return fail(ReleaseError::integrity("D35d2ac86"));
  }
  return publish_object(*ctx.fs, ctx.root, build_file, job.key, object_length(entry), unsynced);
}

Status build_object(const UpdateContext& ctx, const Manifest& manifest, const FileJob& job,
                    UnsyncedFolders& unsynced) {
  const std::string build_file = build_path(ctx.root, next_token());
  auto built = assemble(ctx, manifest, job, build_file, unsynced);
  // A half-written or unverified file is never left for anyone to mistake for an object.
  if (!built) (void)ctx.fs->remove_file(build_file);
  return built;
}

// The end of the batch that starts at `first`: following jobs are taken while their summed
// body sizes stay within the budget; the first is taken however large it is.
std::size_t batch_end(const Manifest& manifest, const BuildPlan& plan, std::size_t first,
                      std::uint64_t budget) {
  std::uint64_t sum = manifest.files[plan.files[first].file].size;
  std::size_t end = first + 1;
  for (; end < plan.files.size(); ++end) {
    const std::uint64_t size = manifest.files[plan.files[end].file].size;
    if (size > budget || sum > budget - size) break;
    sum += size;
  }
  return end;
}

void remove_chunks_last_used_by(const UpdateContext& ctx, const Manifest& manifest,
                                const BuildPlan& plan, std::size_t position) {
  for (const ChunkStep& step : plan.files[position].steps) {
    auto last = plan.chunk_last_user.find(step.chunk);
    if (last == plan.chunk_last_user.end() || last->second != position) continue;
    (void)ctx.fs->remove_file(chunk_path(ctx.root, manifest.chunks[step.chunk].sha256));
  }
}

// The jobs of one batch, shared by its assemblers.
class BatchWork {
 public:
  BatchWork(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan,
            std::size_t first, std::size_t end, std::size_t& finished)
      : ctx_(ctx), manifest_(manifest), plan_(plan), next_(first), end_(end), finished_(finished) {}

  // The next job, announced with event 7; nothing when the batch is done or has failed. Jobs
  // are taken and announced under one lock, so the events name the files in manifest order.
  const FileJob* start_next() {
    std::lock_guard lock(list_mu_);
    if (next_ == end_ || failure.failed()) return nullptr;
    if (ctx_.cancelled()) {
      failure.record(ReleaseError::cancelled());
      return nullptr;
    }
    const FileJob& job = plan_.files[next_++];
    ctx_.report(ProgressEvent{
        7, 0, 0, std::make_shared<const std::string>(manifest_.files[job.file].path.str())});
    return &job;
  }

  // Counts a published file with event 4; counted and sent under one lock, so that the counts
  // reported only ever rise.
  void finish() {
    std::lock_guard lock(finished_mu_);
    ctx_.report(ProgressEvent{4, ++finished_, plan_.files.size(), {}});
  }

  FirstFailure failure;

 private:
  const UpdateContext& ctx_;
  const Manifest& manifest_;
  const BuildPlan& plan_;
  std::mutex list_mu_;
  std::size_t next_;
  const std::size_t end_;
  std::mutex finished_mu_;
  std::size_t& finished_;
};

void run_assembler(const UpdateContext& ctx, const Manifest& manifest, BatchWork& work,
                   UnsyncedFolders& unsynced) {
  try {
    while (const FileJob* job = work.start_next()) {
      if (auto built = build_object(ctx, manifest, *job, unsynced); !built) {
        work.failure.record(std::move(built.error()));
        return;
      }
      work.finish();
    }
  } catch (...) {
    // No failure but a fault (out of memory): handed to the engine thread, which rethrows it.
    work.failure.record_fault(std::current_exception());
  }
}

// Assembles the jobs [first, end) on two threads, the engine thread and one helper: most of a
// file's time goes into waiting for its flush to the disk, which the other thread fills with
// writing and hashing the next file.
Status assemble_batch(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan,
                      std::size_t first, std::size_t end, std::size_t& finished,
                      UnsyncedFolders& unsynced) {
  BatchWork work(ctx, manifest, plan, first, end, finished);
  auto assembler = [&] { run_assembler(ctx, manifest, work, unsynced); };
  {
    std::jthread helper(assembler);
    assembler();
  }
  return work.failure.outcome();
}

}  // namespace

Status build(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan) {
  if (auto made = create_directories(*ctx.fs, chunks_dir(ctx.root)); !made) {
    return fail(ReleaseError::io("D7f00363e", made.error()));
  }
  if (auto made = create_directories(*ctx.fs, build_dir(ctx.root)); !made) {
    return fail(ReleaseError::io("Dda9dbc6e", made.error()));
  }
  DownloadProgress progress;
  progress.planned = plan.download_bytes;
  ctx.report(ProgressEvent{3, 0, plan.download_bytes, {}});

  std::size_t finished = 0;
  UnsyncedFolders unsynced;
  for (std::size_t first = 0; first < plan.files.size();) {
    const std::size_t end = batch_end(manifest, plan, first, ctx.batch_budget);
    if (ctx.cancelled()) return fail(ReleaseError::cancelled());
    std::vector<std::uint32_t> downloads;
    for (std::size_t i = first; i < end; ++i) {
      for (const ChunkStep& step : plan.files[i].steps) {
        if (step.source == ChunkSource::Download) downloads.push_back(step.chunk);
      }
    }
    if (auto fetched = fetch_chunks(ctx, manifest, downloads, progress); !fetched) return fetched;
    if (auto assembled = assemble_batch(ctx, manifest, plan, first, end, finished, unsynced);
        !assembled) {
      return assembled;
    }
    // The chunk files are the way back to an object until its folder entry is durable. They go
    // only once the whole batch is built, too: the last file of the batch to use a chunk may be
    // done before an earlier one that still reads it on the other thread.
    if (auto synced = unsynced.sync(*ctx.fs, ctx.root); !synced) return synced;
    for (std::size_t i = first; i < end; ++i) remove_chunks_last_used_by(ctx, manifest, plan, i);
    first = end;
  }
  return {};
}

}  // namespace kvn
