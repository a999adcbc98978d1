// kst-log-replay: reads the log that the kernel's dm-log-writes target keeps of a disk and
// plays it onto another disk, so that the disk can be looked at as it was at any flush: what a
// power cut right after that flush would have left.
//   kst-log-replay points LOG            one line per flush, FUA or mark: INDEX KIND [MARK]
//   kst-log-replay replay LOG DISK FROM TO
//                                        writes entries FROM to TO (counted from 0) onto DISK
//   kst-log-replay replay LOG DISK FROM --mark NAME
//                                        writes entries FROM up to the mark NAME
// The log is written in the order the writes reached stable storage: every write the disk had
// completed when a flush was asked for comes before that flush, and a FUA write is logged when
// it completes. Replaying to a flush therefore leaves what the disk held when it finished it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

namespace {

// The log's layout, as the kernel's target writes it (little-endian throughout): a super block
// at the log's first sector, then one entry after another from the second sector on, each an
// entry header in a sector of its own (a mark's text follows the header in that sector), then
// its data, `nr_sectors` sectors of the logged disk's sector size.
constexpr std::uint64_t kLogMagic = 0x6a736677736872ULL;  // the target's "written by us" tag
constexpr std::uint64_t kLogVersion = 1;                  // the only layout there is
constexpr std::uint64_t kFlushFlag = 1u << 0;    // a cache flush: what came before is stable
constexpr std::uint64_t kFuaFlag = 1u << 1;      // a write that was stable when it completed
constexpr std::uint64_t kDiscardFlag = 1u << 2;  // a range given up: no data in the log
constexpr std::uint64_t kMarkFlag = 1u << 3;     // a mark set from user space: no write at all
// A mark's text is at most this long: the target refuses longer ones.
constexpr std::size_t kMaxMark = 256;
// What a whole log may claim as its sector size; anything else is not a log of ours.
constexpr std::uint32_t kMinSector = 512;
constexpr std::uint32_t kMaxSector = 4096;

struct Super {
  std::uint64_t magic, version, nr_entries;
  std::uint32_t sector_size;
} __attribute__((packed));

struct EntryHeader {
  std::uint64_t sector, nr_sectors, flags, data_len;
};

struct Entry {
  EntryHeader header;
  std::uint64_t data_offset;  // where its data lies in the log
  std::string mark;
};

using Failure = std::string;

std::string os_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::expected<void, Failure> read_exact(int fd, void* out, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_text("read of the log"));
    if (got == 0) return std::unexpected("the log ends early");
    p += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<void, Failure> write_exact(int fd, const char* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return std::unexpected(os_text("write to the disk"));
    p += put;
    at += static_cast<std::uint64_t>(put);
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

struct Log {
  int fd = -1;
  std::uint32_t sector_size = 0;
  std::vector<Entry> entries;
};

// Every entry's header, with where its data lies; the data itself is read when it is written.
std::expected<Log, Failure> read_log(const char* path) {
  Log log;
  log.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (log.fd < 0) return std::unexpected(os_text(path));
  Super super{};
  if (auto r = read_exact(log.fd, &super, sizeof super, 0); !r) return std::unexpected(r.error());
  if (super.magic != kLogMagic || super.version != kLogVersion)
    return std::unexpected("not a log of dm-log-writes (or one never closed)");
  if (super.sector_size < kMinSector || super.sector_size > kMaxSector ||
      (super.sector_size & (super.sector_size - 1)) != 0)
    return std::unexpected("the log's sector size is " + std::to_string(super.sector_size));
  log.sector_size = super.sector_size;
  std::uint64_t at = super.sector_size;
  std::vector<char> sector(super.sector_size);
  for (std::uint64_t n = 0; n < super.nr_entries; ++n) {
    if (auto r = read_exact(log.fd, sector.data(), sector.size(), at); !r)
      return std::unexpected("entry " + std::to_string(n) + ": " + r.error());
    Entry entry{};
    std::memcpy(&entry.header, sector.data(), sizeof entry.header);
    at += super.sector_size;
    entry.data_offset = at;
    const EntryHeader& h = entry.header;
    if (h.flags & kMarkFlag) {
      if (h.data_len > kMaxMark || h.data_len > super.sector_size - sizeof h)
        return std::unexpected("entry " + std::to_string(n) + ": a mark too long");
      entry.mark.assign(sector.data() + sizeof h, h.data_len);
    } else if (h.data_len != 0) {
      // Data carried inside the entry comes only from direct access to persistent memory,
      // which none of our disks are.
      return std::unexpected("entry " + std::to_string(n) + ": inline data");
    } else if (!(h.flags & kDiscardFlag)) {
      at += h.nr_sectors * super.sector_size;
    }
    log.entries.push_back(std::move(entry));
  }
  return log;
}

std::string kind_of(std::uint64_t flags) {
  std::string kind;
  if (flags & kFlushFlag) kind = "flush";
  if (flags & kFuaFlag) kind += kind.empty() ? "fua" : "+fua";
  if (flags & kMarkFlag) kind = "mark";
  return kind;
}

int list_points(const Log& log) {
  for (std::size_t n = 0; n < log.entries.size(); ++n) {
    const Entry& e = log.entries[n];
    if (!(e.header.flags & (kFlushFlag | kFuaFlag | kMarkFlag))) continue;
    std::printf("%zu %s%s%s\n", n, kind_of(e.header.flags).c_str(), e.mark.empty() ? "" : " ",
                e.mark.c_str());
  }
  return 0;
}

std::expected<void, Failure> replay(const Log& log, const char* disk_path, std::size_t from,
                                    std::size_t to) {
  if (from > to || to >= log.entries.size())
    return std::unexpected("no entries " + std::to_string(from) + " to " + std::to_string(to) +
                           " in a log of " + std::to_string(log.entries.size()));
  int disk = ::open(disk_path, O_WRONLY | O_CLOEXEC);
  if (disk < 0) return std::unexpected(os_text(disk_path));
  // Large writes of mkfs are copied in slices of this many bytes.
  constexpr std::size_t kSlice = 1u << 20;
  std::vector<char> buffer(kSlice);
  std::expected<void, Failure> result;
  for (std::size_t n = from; n <= to && result; ++n) {
    const Entry& e = log.entries[n];
    if (e.header.flags & kMarkFlag) continue;
    std::uint64_t left = e.header.nr_sectors * log.sector_size;
    std::uint64_t target = e.header.sector * log.sector_size;
    std::uint64_t source = e.data_offset;
    const bool discard = e.header.flags & kDiscardFlag;
    // A discarded range reads back as anything; zeros are the worst a program may find.
    if (discard) std::fill(buffer.begin(), buffer.end(), 0);
    while (left > 0 && result) {
      const std::size_t slice = left < kSlice ? static_cast<std::size_t>(left) : kSlice;
      if (!discard) result = read_exact(log.fd, buffer.data(), slice, source);
      if (result) result = write_exact(disk, buffer.data(), slice, target);
      left -= slice;
      target += slice;
      source += slice;
    }
  }
  if (result && ::fsync(disk) != 0) result = std::unexpected(os_text("flush of the disk"));
  ::close(disk);
  return result;
}

int usage() {
  std::fprintf(stderr,
               "usage: kst-log-replay points LOG\n"
               "       kst-log-replay replay LOG DISK FROM (TO | --mark NAME)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  auto log = read_log(args[1].c_str());
  if (!log) {
    std::fprintf(stderr, "kst-log-replay: %s: %s\n", args[1].c_str(), log.error().c_str());
    return 1;
  }
  if (args[0] == "points" && args.size() == 2) return list_points(*log);
  if (args[0] != "replay" || (args.size() != 5 && args.size() != 6)) return usage();
  const std::size_t from = std::stoul(args[3]);
  std::size_t to = 0;
  if (args.size() == 6) {
    if (args[4] != "--mark") return usage();
    std::size_t n = from;
    while (n < log->entries.size() && log->entries[n].mark != args[5]) ++n;
    if (n == log->entries.size()) {
      std::fprintf(stderr, "kst-log-replay: no mark %s\n", args[5].c_str());
      return 1;
    }
    to = n;
  } else {
    to = std::stoul(args[4]);
  }
  if (auto r = replay(*log, args[2].c_str(), from, to); !r) {
    std::fprintf(stderr, "kst-log-replay: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
