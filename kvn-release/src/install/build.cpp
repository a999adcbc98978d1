#include "install/build.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "install/fetch.h"
#include "install/fileops.h"
#include "install/first_failure.h"
#include "install/held_chunks.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/objects_store.h"
#include "manifest/manifest_codes.h"
#include "platform/parallel_flush.h"

namespace kvn {
namespace {

constexpr std::size_t kWriteBuffer = 1024 * 1024;
// The most batches downloaded ahead of the one being assembled.
constexpr std::size_t kPrefetchDepth = 2;
// The most body bytes a batch takes, however large the budget: the assembly waits for the whole
// first batch to arrive, and the last batch is assembled, flushed and published after the last
// byte, so smaller batches leave less of either outside the overlap of fetching and assembling.
constexpr std::uint64_t kBatchBytesMax = 32 * 1024 * 1024;
constexpr std::size_t kMaxPrefixHex = 30;
// Threads that assemble a batch's files, the engine thread among them.
constexpr std::size_t kAssemblers = 2;
// Each assembler writes a batch's files into a folder of its own (state/build/lane-<n>), and
// the batch being assembled and the one being published beside it use two different sets of
// such folders: creating a file takes its folder's lock, and so does renaming one out of it,
// so in one shared folder the assemblers and the publication would wait for each other at
// every file.
constexpr std::size_t kBuildLanes = 2 * kAssemblers;
// Threads that close written files for the assemblers, where a close only starts the file's
// write-out (where it flushes the file, as many as flush a batch: kFlushWorkers)...
constexpr std::size_t kCloseWorkers = 2;
// ...and the most files waiting for them, which bounds the open handles.
constexpr std::size_t kMaxOpenForClose = 64;
// The waiting small files that wake a closer: woken for each file, a closer is back asleep
// before the next one is written, and the two thread switches cost more than the close of a
// small file itself (tens of thousands of them in a game of many small files).
constexpr std::size_t kCloseWakeAt = 16;
static_assert(kCloseWakeAt <= kMaxOpenForClose, "a full queue must have woken a closer");
// The smallest file that wakes a closer at once, so that its bytes start for the disk while the
// rest of the batch is assembled. Every file's write-out is started before it is closed: the
// batch's flush then finds its data mostly written (with 50000 small files, each batch's flush
// took a quarter of a second without it, and the publication of a batch waits for that).
constexpr std::uint64_t kWakeAtOnceMin = 1024 * 1024;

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
    return fail(ReleaseError::invalid(diag::kPrefixInvalid));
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

// Closes written files on a small pool as their batch's flush closes them (FileBatch): flushed
// through the handle that wrote them, or with their write-out started. On Windows a close of a
// new file waits for the scanners that look at it, and a flush waits for the disk, which the
// assemblers need not wait for. Every file handed over is closed before drain() returns.
class Closer {
 public:
  explicit Closer(FileBatch& batch) : batch_(batch) {
    const std::size_t workers = batch.flushes_each() ? kFlushWorkers : kCloseWorkers;
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run(); });
  }
  ~Closer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  // Waits while too many files are open already. `length` is what was written to the file.
  void close(std::unique_ptr<WritableFile> file, std::uint64_t length) {
    const bool large = length >= kWakeAtOnceMin;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return queue_.size() < kMaxOpenForClose; });
      queue_.push_back({std::move(file), large});
      ++pending_;
      if (large) ++large_waiting_;
      // A large file is taken at once; small ones are taken in groups.
      wake = large || queue_.size() >= kCloseWakeAt;
    }
    if (wake) wake_.notify_one();
  }

  // Waits until every file handed over is closed; Io diag::kBuildFilesNotSynced when one could not
  // be.
  Status drain() {
    std::unique_lock lock(mu_);
    draining_ = true;
    wake_.notify_all();
    idle_.wait(lock, [&] { return pending_ == 0; });
    if (failure_) {
      return fail(ReleaseError::io(diag::kBuildFilesNotSynced, *std::exchange(failure_, {})));
    }
    return {};
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      // Once awake, a closer takes files until none waits.
      wake_.wait(lock, [&] {
        return stopping_ || (!queue_.empty() &&
                             (draining_ || queue_.size() >= kCloseWakeAt || large_waiting_ > 0));
      });
      if (queue_.empty()) return;
      while (!queue_.empty()) {
        Written written = std::move(queue_.front());
        queue_.pop_front();
        if (written.large) --large_waiting_;
        room_.notify_one();
        lock.unlock();
        auto closed = batch_.close_written(*written.file);
        written.file.reset();
        lock.lock();
        if (!closed && !failure_) failure_ = closed.error();
        if (--pending_ == 0) idle_.notify_all();
      }
    }
  }

  FileBatch& batch_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable room_;
  struct Written {
    std::unique_ptr<WritableFile> file;
    bool large = false;
  };
  std::deque<Written> queue_;
  std::size_t pending_ = 0;
  std::size_t large_waiting_ = 0;  // large files, which are closed at once
  bool draining_ = false;          // every waiting file is closed at once from here on
  bool stopping_ = false;
  std::optional<OsError> failure_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// Writes and verifies the file of `job` into the new build file `file` and hands it to the
// closer. It is flushed with its whole batch and published after that.
Status assemble(const UpdateContext& ctx, const Manifest& manifest, const FileJob& job,
                const HeldChunks& held, std::unique_ptr<WritableFile> file, Closer& closer) {
  const FileEntry& entry = manifest.files[job.file];
  BufferedWriter out(*file);

  auto prefix = decode_prefix(entry);
  if (!prefix) return fail(std::move(prefix.error()));
  if (auto written = out.write(*prefix); !written) {
    return fail(ReleaseError::io(diag::kBuildFileNotWritten, written.error()));
  }

  // A chunk the batch holds was verified by its download and has not changed since; any other
  // is read and verified here. That is a pass over the bytes of its own, besides the body's hash
  // and the write: the next such chunk is read and verified on another thread meanwhile, which
  // about halves the time of a large file (a batch of one large file has no other job for the
  // second assembler).
  auto held_bytes = [&](const ChunkStep& step) -> std::optional<ByteView> {
    if (step.source != ChunkSource::Download) return std::nullopt;
    return held.find(step.chunk);
  };
  std::future<Result<Bytes>> ahead;  // the read of job.steps[ahead_step]
  std::size_t ahead_step = 0;
  auto read_ahead_from = [&](std::size_t from) {
    for (std::size_t i = from; i < job.steps.size(); ++i) {
      if (held_bytes(job.steps[i])) continue;
      const ChunkStep& step = job.steps[i];
      ahead = std::async(std::launch::async,
                         [&ctx, &manifest, &step] { return chunk_bytes(ctx, manifest, step); });
      ahead_step = i;
      return;
    }
  };

  Sha256Hasher body;
  std::uint64_t body_length = 0;
  for (std::size_t i = 0; i < job.steps.size(); ++i) {
    const ChunkStep& step = job.steps[i];
    if (ctx.cancelled()) return fail(ReleaseError::cancelled());
    std::optional<ByteView> bytes = held_bytes(step);
    Bytes read;
    if (!bytes) {
      auto got = ahead.valid() && ahead_step == i ? ahead.get() : chunk_bytes(ctx, manifest, step);
      if (!got) return fail(std::move(got.error()));
      read = std::move(*got);
      bytes = read;
      read_ahead_from(i + 1);
    }
    body.update(*bytes);
    body_length += bytes->size();
    if (auto written = out.write(*bytes); !written) {
      return fail(ReleaseError::io(diag::kBuildFileNotWritten, written.error()));
    }
  }

  if (auto flushed = out.flush(); !flushed) {
    return fail(ReleaseError::io(diag::kBuildFileNotFlushed, flushed.error()));
  }
  if (body_length != entry.size || std::move(body).finish() != entry.sha256) {
    return fail(ReleaseError::integrity(diag::kBuiltFileWrong));
  }
  closer.close(std::move(file), object_length(entry));
  return {};
}

// A download the batch may hold in memory rather than as a chunk file (held_chunks.h).
bool holdable(const Manifest& manifest, const ChunkStep& step) {
  return step.source == ChunkSource::Download && manifest.chunks[step.chunk].size <= kHeldChunkMax;
}

// The bytes of `job`'s downloads that its batch may hold in memory, repeats counted.
std::uint64_t holdable_bytes(const Manifest& manifest, const FileJob& job) {
  std::uint64_t sum = 0;
  for (const ChunkStep& step : job.steps) {
    if (holdable(manifest, step)) sum += manifest.chunks[step.chunk].size;
  }
  return sum;
}

// The end of the batch that starts at `first`: following jobs are taken while their summed
// body sizes stay within `limit` and the chunks the batch may hold stay within kHeldBatchBytes;
// the first is taken however large it is.
std::size_t batch_end(const Manifest& manifest, const BuildPlan& plan, std::size_t first,
                      std::uint64_t limit) {
  std::uint64_t sum = manifest.files[plan.files[first].file].size;
  std::uint64_t held = holdable_bytes(manifest, plan.files[first]);
  std::size_t end = first + 1;
  for (; end < plan.files.size(); ++end) {
    const std::uint64_t size = manifest.files[plan.files[end].file].size;
    if (size > limit || sum > limit - size) break;
    const std::uint64_t hold = holdable_bytes(manifest, plan.files[end]);
    if (held + hold > kHeldBatchBytes) break;
    sum += size;
    held += hold;
  }
  return end;
}

// Chunk index -> position in the plan's files of the first job that downloads the chunk.
using FirstUsers = std::unordered_map<std::uint32_t, std::size_t>;

FirstUsers first_downloaders(const BuildPlan& plan) {
  FirstUsers first;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    for (const ChunkStep& step : plan.files[i].steps) {
      if (step.source == ChunkSource::Download) first.try_emplace(step.chunk, i);
    }
  }
  return first;
}

// The downloads that only the jobs [first, end) read: the batch holds them in memory and writes
// no chunk file for them.
void want_held(const Manifest& manifest, const BuildPlan& plan, const FirstUsers& first_users,
               std::size_t first, std::size_t end, HeldChunks& held) {
  for (std::size_t i = first; i < end; ++i) {
    for (const ChunkStep& step : plan.files[i].steps) {
      if (holdable(manifest, step) && first_users.at(step.chunk) >= first &&
          plan.chunk_last_user.at(step.chunk) < end) {
        held.want(step.chunk, manifest.chunks[step.chunk].size);
      }
    }
  }
}

// A build that stops keeps what it downloaded: the chunks a batch held are written as chunk
// files, which the next plan finds (errors ignored: at worst a chunk is downloaded again).
void keep_held(const UpdateContext& ctx, const Manifest& manifest, const HeldChunks& held) {
  held.for_each([&](std::uint32_t chunk, ByteView bytes) {
    (void)store_chunk(*ctx.fs, ctx.root, manifest.chunks[chunk].sha256, bytes);
  });
}

void remove_chunks_last_used_by(const UpdateContext& ctx, const Manifest& manifest,
                                const BuildPlan& plan, std::size_t position,
                                const HeldChunks& held) {
  for (const ChunkStep& step : plan.files[position].steps) {
    auto last = plan.chunk_last_user.find(step.chunk);
    if (last == plan.chunk_last_user.end() || last->second != position) continue;
    if (step.source == ChunkSource::Download && held.wanted(step.chunk)) continue;
    (void)ctx.fs->remove_file(chunk_path(ctx.root, manifest.chunks[step.chunk].sha256));
  }
}

// A file written and verified, waiting for its batch's flush.
struct BuiltFile {
  std::size_t position = 0;  // in the plan's files
  std::string path;
  BuildFileMode mode = BuildFileMode::Writable;
};

// The jobs of one batch, shared by its assemblers.
class BatchWork {
 public:
  BatchWork(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan,
            const HeldChunks& held, std::size_t first, std::size_t end)
      : held(held), ctx_(ctx), manifest_(manifest), plan_(plan), next_(first), end_(end) {}

  // The next job's position, announced with event 7; nothing when the batch is done or has
  // failed. Jobs are taken and announced under one lock, so the events name the files in
  // manifest order.
  std::optional<std::size_t> start_next() {
    std::lock_guard lock(list_mu_);
    if (next_ == end_ || failure.failed()) return {};
    if (ctx_.cancelled()) {
      failure.record(ReleaseError::cancelled());
      return {};
    }
    const std::size_t position = next_++;
    ctx_.report(CurrentItem{std::make_shared<const std::string>(
        manifest_.files[plan_.files[position].file].path.str())});
    return position;
  }

  // The build file of `position` exists from here on: it is published or removed.
  void created(std::size_t position, std::string path, BuildFileMode mode) {
    std::lock_guard lock(list_mu_);
    built.push_back({position, std::move(path), mode});
  }

  const HeldChunks& held;
  FirstFailure failure;
  std::vector<BuiltFile> built;  // once the assemblers have ended

 private:
  const UpdateContext& ctx_;
  const Manifest& manifest_;
  const BuildPlan& plan_;
  std::mutex list_mu_;
  std::size_t next_;
  const std::size_t end_;
};

void run_assembler(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan,
                   BatchWork& work, Closer& closer, const std::string& lane) {
  try {
    while (auto position = work.start_next()) {
      std::string build_file = build_path_in(lane, next_token());
      // Read-only from the start where the system allows it: no look-up and change of each
      // file's attribute when its batch is published.
      auto created = ctx.fs->create_file_read_only(build_file);
      if (!created) {
        // The name is new: whatever is there was put there by a program that guessed it.
        work.failure.record(created.error().already_exists
                                ? ReleaseError::unsafe(diag::kBuildFileTaken)
                                : ReleaseError::io(diag::kBuildFileNotCreated, created.error()));
        return;
      }
      work.created(*position, std::move(build_file),
                   created->read_only ? BuildFileMode::ReadOnly : BuildFileMode::Writable);
      if (auto built = assemble(ctx, manifest, plan.files[*position], work.held,
                                std::move(created->file), closer);
          !built) {
        work.failure.record(std::move(built.error()));
        return;
      }
    }
  } catch (...) {
    // No failure but a fault (out of memory): handed to the engine thread, which rethrows it.
    work.failure.record_fault(std::current_exception());
  }
}

// Publishes the built files of a batch once they are all durable: no object appears under its
// name before its bytes are on the disk. Removes every build file it does not publish.
Status publish_batch(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan,
                     std::vector<BuiltFile>& built, FileBatch& flush, std::size_t& finished,
                     UnsyncedFolders& unsynced) {
  std::ranges::sort(built, {}, &BuiltFile::position);
  std::size_t done = 0;
  auto result = [&]() -> Status {
    std::vector<std::string> paths;
    paths.reserve(built.size());
    for (const BuiltFile& b : built) paths.push_back(b.path);
    // The whole batch flushed together, instead of each file in turn as it is written: the
    // flushes overlap each other on the disk (where they were made as the files were closed,
    // nothing is left to do here).
    if (auto synced = flush.sync(paths); !synced) {
      return fail(ReleaseError::io(diag::kBuildFilesNotSynced, synced.error()));
    }
    for (; done < built.size(); ++done) {
      const FileJob& job = plan.files[built[done].position];
      if (auto published =
              publish_object(*ctx.fs, ctx.root, built[done].path, built[done].mode, job.key,
                             object_length(manifest.files[job.file]), unsynced);
          !published) {
        return published;
      }
      ctx.report(Verified{++finished, plan.files.size()});
    }
    return {};
  }();
  // A half-written or unflushed file is never left for anyone to mistake for an object.
  if (!result) {
    for (; done < built.size(); ++done) (void)ctx.fs->remove_file(built[done].path);
  }
  return result;
}

// Assembles the jobs [first, end) of batch number `batch` on kAssemblers threads, the engine
// thread among them, while the closer's workers close what they wrote. Leaves no build file
// behind when it fails.
Status assemble_batch(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan,
                      const HeldChunks& held, std::size_t batch, std::size_t first, std::size_t end,
                      std::vector<BuiltFile>& built, std::unique_ptr<FileBatch>& flush) {
  BatchWork work(ctx, manifest, plan, held, first, end);
  // Batches take the two sets of lanes in turn: a batch is assembled only beside the
  // publication of the one before it.
  const std::size_t lanes = (batch % 2) * kAssemblers;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < kAssemblers; ++i)
    folders.push_back(build_lane_dir(ctx.root, lanes + i));
  // Begun before the first file is made (FileBatch).
  auto begun = ctx.fs->begin_file_batch(folders, end - first);
  if (!begun) return fail(ReleaseError::io(diag::kBuildFilesNotSynced, begun.error()));
  flush = std::move(*begun);
  Status closed;
  {
    Closer closer(*flush);
    auto assembler = [&](std::size_t i) {
      run_assembler(ctx, manifest, plan, work, closer, folders[i]);
    };
    {
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < kAssemblers; ++i) helpers.emplace_back(assembler, i);
      assembler(0);
    }
    closed = closer.drain();
  }
  Status assembled = work.failure.outcome();
  if (assembled && !closed) assembled = std::move(closed);
  if (!assembled) {
    for (const BuiltFile& b : work.built) (void)ctx.fs->remove_file(b.path);
    return assembled;
  }
  built = std::move(work.built);
  return {};
}

// The chunk indices of the Download steps of the jobs [first, end).
std::vector<std::uint32_t> downloads_of(const BuildPlan& plan, std::size_t first, std::size_t end) {
  std::vector<std::uint32_t> downloads;
  for (std::size_t i = first; i < end; ++i) {
    for (const ChunkStep& step : plan.files[i].steps) {
      if (step.source == ChunkSource::Download) downloads.push_back(step.chunk);
    }
  }
  return downloads;
}

std::uint64_t batch_bytes(const Manifest& manifest, const BuildPlan& plan, std::size_t first,
                          std::size_t end) {
  std::uint64_t sum = 0;
  for (std::size_t i = first; i < end; ++i) sum += manifest.files[plan.files[i].file].size;
  return sum;
}

// The chunks one batch downloads, and those of them it holds in memory (held_chunks.h).
struct BatchDownload {
  std::vector<std::uint32_t> chunks;
  std::unique_ptr<HeldChunks> held = std::make_unique<HeldChunks>();
};

// A step of the build on a thread of its own. A fault that ends it (out of memory) is no
// failure: it is handed to the thread that waits for the step, which raises it again.
class BuildStep {
 public:
  template <class Work>
  explicit BuildStep(Work work)
      : thread_([this, work = std::move(work)]() mutable {
          try {
            result_ = work();
          } catch (...) {
            fault_ = std::current_exception();
          }
        }) {}

  // Once: waits for the step and returns its outcome (rethrowing a fault).
  Status wait() {
    thread_.join();
    if (fault_) std::rethrow_exception(fault_);
    return std::move(result_);
  }

 private:
  Status result_;
  std::exception_ptr fault_;
  std::jthread thread_;  // last: started once the rest is ready
};

// The download of one batch, run on a thread of its own while the batch before is assembled.
class Prefetch {
 public:
  Prefetch(const UpdateContext& ctx, const Manifest& manifest, BatchDownload download,
           DownloadProgress& progress)
      : download_(std::move(download)), step_([this, &ctx, &manifest, &progress] {
          return fetch_chunks(ctx, manifest, download_.chunks, progress, download_.held.get());
        }) {}

  // Once: waits for the download and returns its outcome (rethrowing a fault).
  Status wait() { return step_.wait(); }

  // After wait(): what the download holds.
  std::unique_ptr<HeldChunks> take_held() { return std::move(download_.held); }

  // What the download holds in memory once done (known from the start).
  std::uint64_t held_bytes() const { return download_.held->bytes(); }

 private:
  BatchDownload download_;
  BuildStep step_;  // last: started once the rest is ready
};

// The flush and publication of one assembled batch, run on a thread of its own while the next
// batch is assembled: then the folders of its objects are flushed, and the chunk files it was
// the last to read are removed. It keeps the chunks the batch held until it is done, so that a
// build it ends still keeps them for the next attempt.
class Publication {
 public:
  Publication(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan,
              std::vector<BuiltFile> built, std::unique_ptr<FileBatch> flush,
              std::unique_ptr<HeldChunks> held, std::size_t first, std::size_t end,
              std::uint64_t bytes, std::size_t& finished, UnsyncedFolders& unsynced)
      : chunk_bytes(bytes),
        built_(std::move(built)),
        flush_(std::move(flush)),
        held_(std::move(held)),
        step_([this, &ctx, &manifest, &plan, first, end, &finished, &unsynced] {
          Status published =
              publish_batch(ctx, manifest, plan, built_, *flush_, finished, unsynced);
          // The chunk files are the way back to an object until its folder entry is durable.
          // They go only once the whole batch is built, too: the last file of the batch to
          // use a chunk may be done before an earlier one that still reads it.
          if (published) published = unsynced.sync(*ctx.fs, ctx.root);
          if (!published) return published;
          for (std::size_t i = first; i < end; ++i) {
            remove_chunks_last_used_by(ctx, manifest, plan, i, *held_);
          }
          return published;
        }) {}

  // Once: waits for the publication and returns its outcome (rethrowing a fault).
  Status wait() { return step_.wait(); }

  // After wait(): what the batch held.
  const HeldChunks& held() const { return *held_; }

  // What the batch's chunk files may take on the disk until the publication is done.
  const std::uint64_t chunk_bytes;

 private:
  std::vector<BuiltFile> built_;
  std::unique_ptr<FileBatch> flush_;
  std::unique_ptr<HeldChunks> held_;
  BuildStep step_;  // last: started once the rest is ready
};

}  // namespace

Status build(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan) {
  if (auto made = create_directories(*ctx.fs, chunks_dir(ctx.root)); !made) {
    return fail(ReleaseError::io(diag::kChunksFolderNotMade, made.error()));
  }
  for (std::size_t lane = 0; lane < kBuildLanes; ++lane) {
    if (auto made = create_directories(*ctx.fs, build_lane_dir(ctx.root, lane)); !made) {
      return fail(ReleaseError::io(diag::kBuildFolderNotMade, made.error()));
    }
  }
  DownloadProgress progress;
  progress.planned = plan.download_bytes;
  ctx.report(Downloaded{0, plan.download_bytes});

  // The chunk files of the batch being published, of the one being assembled and of the one
  // being fetched meanwhile lie on the disk together; batches of at most half the budget keep
  // the latter two within it, the publication is waited for first when all three would exceed
  // it, and a batch larger than half (a single big file) is not fetched beside another when the
  // pair would exceed it. The chunks each holds in memory are bounded by kHeldBatchBytes.
  const std::uint64_t half = ctx.batch_budget / 2;
  const std::uint64_t limit = std::min(half, kBatchBytesMax);
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  for (std::size_t first = 0; first < plan.files.size();) {
    const std::size_t end = batch_end(manifest, plan, first, limit);
    batches.emplace_back(first, end);
    first = end;
  }
  const FirstUsers first_users = first_downloaders(plan);
  // What the download of a batch will hold, before its memory is taken (allocate()).
  auto download_of = [&](std::size_t first, std::size_t end) {
    BatchDownload download{downloads_of(plan, first, end)};
    want_held(manifest, plan, first_users, first, end, *download.held);
    return download;
  };

  std::size_t finished = 0;
  UnsyncedFolders unsynced;
  // The downloads of batches[b + 1], [b + 2]... already started, in order: the next one beside
  // the assembly of batch b, and one more where the network is slower than the assembly (a
  // batch of large files assembles faster than it downloads) while the chunk files and the held
  // chunks of every batch in flight stay within their bounds.
  std::deque<Prefetch> ahead;
  std::optional<Publication> publishing;  // that of batches[b - 1] while it runs
  // Waits for the batch before to be published; a failed one keeps what it held.
  auto finish_publishing = [&]() -> Status {
    if (!publishing) return {};
    Status published = publishing->wait();
    if (!published) keep_held(ctx, manifest, publishing->held());
    publishing.reset();
    return published;
  };
  // Waits for the publication first when its chunk files and `more` would exceed the budget.
  auto make_room = [&](std::uint64_t more) -> Status {
    if (!publishing || publishing->chunk_bytes + more <= ctx.batch_budget) return {};
    return finish_publishing();
  };
  // Ends the build with `failure`, keeping what the batches downloaded for the next attempt.
  auto stop = [&](Status failure, const HeldChunks* held) {
    if (held != nullptr) keep_held(ctx, manifest, *held);
    for (; !ahead.empty(); ahead.pop_front()) {
      (void)ahead.front().wait();
      keep_held(ctx, manifest, *ahead.front().take_held());
    }
    (void)finish_publishing();
    return failure;
  };
  std::uint64_t ahead_bytes = 0;  // the body bytes of the batches in `ahead`
  std::size_t ahead_end = 0;      // the batch after the last one in `ahead`
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto [first, end] = batches[b];
    if (ctx.cancelled()) return stop(fail(ReleaseError::cancelled()), nullptr);
    const std::uint64_t bytes = batch_bytes(manifest, plan, first, end);
    std::unique_ptr<HeldChunks> held;
    if (!ahead.empty()) {
      Status fetched = ahead.front().wait();
      held = ahead.front().take_held();
      ahead.pop_front();
      ahead_bytes -= bytes;
      if (!fetched) return stop(std::move(fetched), held.get());
    } else {
      if (auto room = make_room(bytes); !room) return stop(std::move(room), nullptr);
      BatchDownload download = download_of(first, end);
      download.held->allocate();
      held = std::move(download.held);
      if (auto fetched = fetch_chunks(ctx, manifest, download.chunks, progress, held.get());
          !fetched) {
        return stop(std::move(fetched), held.get());
      }
      ahead_end = b + 1;
    }
    while (ahead.size() < kPrefetchDepth && ahead_end < batches.size() && !ctx.cancelled()) {
      const auto [next_first, next_end] = batches[ahead_end];
      const std::uint64_t on_disk =
          bytes + ahead_bytes + batch_bytes(manifest, plan, next_first, next_end);
      if (on_disk > ctx.batch_budget) break;
      BatchDownload download = download_of(next_first, next_end);
      if (ahead.empty()) {
        // The next batch's download, as ever: the publication is waited for when it must be.
        if (auto room = make_room(on_disk); !room) return stop(std::move(room), held.get());
      } else {
        // One more only when nothing need wait for it.
        std::uint64_t in_memory = held->bytes() + download.held->bytes();
        for (const Prefetch& p : ahead) in_memory += p.held_bytes();
        if (publishing) in_memory += publishing->held().bytes();
        const bool room = !publishing || publishing->chunk_bytes + on_disk <= ctx.batch_budget;
        if (!room || in_memory > kHeldInFlightMax) break;
      }
      download.held->allocate();
      ahead.emplace_back(ctx, manifest, std::move(download), progress);
      ahead_bytes = on_disk - bytes;
      ++ahead_end;
    }
    std::vector<BuiltFile> built;
    std::unique_ptr<FileBatch> flush;
    Status assembled = assemble_batch(ctx, manifest, plan, *held, b, first, end, built, flush);
    // Objects are published batch after batch: this one once the one before is durable.
    if (Status published = finish_publishing(); !published) {
      for (const BuiltFile& f : built) (void)ctx.fs->remove_file(f.path);
      return stop(std::move(published), held.get());
    }
    if (!assembled) return stop(std::move(assembled), held.get());
    publishing.emplace(ctx, manifest, plan, std::move(built), std::move(flush), std::move(held),
                       first, end, bytes, finished, unsynced);
  }
  if (Status published = finish_publishing(); !published) {
    return stop(std::move(published), nullptr);
  }
  return {};
}

}  // namespace kvn
