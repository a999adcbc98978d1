// kst-log-replay against a log laid out here as the kernel's dm-log-writes target lays it out:
// it plays the entries up to the one asked for (or a mark) and no further, a discarded range
// reads back as zeros, a replay in parts gives what one replay of the whole gives, and the
// points it lists are the flushes, FUA writes and marks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "child.h"
#include "temp_dir.h"

namespace kvn::test {
namespace {

constexpr std::size_t kSector = 512;
constexpr std::uint64_t kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8;
constexpr std::size_t kDiskSectors = 8;

struct LogEntry {
  std::uint64_t sector = 0, sectors = 0, flags = 0;
  char fill = 0;     // every byte of the written data
  std::string mark;  // a mark's text
};

void put64(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

std::string log_bytes(const std::vector<LogEntry>& entries) {
  std::string out(kSector, '\0');
  put64(out, 0, 0x6a736677736872ULL);
  put64(out, 8, 1);
  put64(out, 16, entries.size());
  put64(out, 24, kSector);  // a 32-bit field; the rest of the sector is zero
  for (const LogEntry& e : entries) {
    std::string header(kSector, '\0');
    put64(header, 0, e.sector);
    put64(header, 8, e.sectors);
    put64(header, 16, e.flags);
    put64(header, 24, e.mark.size());
    std::memcpy(header.data() + 32, e.mark.data(), e.mark.size());
    out += header;
    if (!(e.flags & (kDiscard | kMark))) out += std::string(e.sectors * kSector, e.fill);
  }
  return out;
}

LogEntry write(std::uint64_t sector, std::uint64_t sectors, char fill, std::uint64_t flags = 0) {
  return {sector, sectors, flags, fill, {}};
}
LogEntry flush() {
  return {0, 0, kFlush, 0, {}};
}
LogEntry discard(std::uint64_t sector, std::uint64_t sectors) {
  return {sector, sectors, kDiscard, 0, {}};
}
LogEntry mark(std::string text) {
  return {0, 0, kMark, 0, std::move(text)};
}

const std::vector<LogEntry> kLog = {
    mark("start"),              // 0
    write(2, 1, 'A'),           // 1
    write(3, 2, 'B'),           // 2
    flush(),                    // 3
    write(2, 1, 'C'),           // 4
    write(5, 1, 'D', kFua),     // 5
    mark("step"),               // 6
    write(6, 1, 'E'),           // 7
    discard(3, 1),              // 8
    flush(),                    // 9
    mark("dm-log-writes-end"),  // 10
};

struct Case {
  const char* name;
  std::vector<std::vector<std::string>> replays;  // the arguments after LOG DISK, in turn
  std::string sectors;                            // the first byte of each sector, '0' for none
};

TEST(LogReplayTest, PlaysTheLogToTheEntryOrMarkAskedForAndNoFurther) {
  TempDir dir;
  const std::string log = dir / "log";
  std::ofstream(log, std::ios::binary) << log_bytes(kLog);
  const Case cases[] = {
      {"to the first flush", {{"0", "3"}}, "00ABB000"},
      {"to the FUA write", {{"0", "5"}}, "00CBBD00"},
      {"to a mark", {{"0", "--mark", "step"}}, "00CBBD00"},
      {"to the end, a discard zeroed", {{"0", "9"}}, "00C0BDE0"},
      {"in two parts", {{"0", "3"}, {"4", "9"}}, "00C0BDE0"},
  };
  for (const Case& c : cases) {
    const std::string disk = dir / "disk";
    std::ofstream(disk, std::ios::binary | std::ios::trunc)
        << std::string(kDiskSectors * kSector, '0');
    for (const auto& args : c.replays) {
      std::vector<std::string> argv = {log_replay_program(), "replay", log, disk};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(run_child(argv).exit_code, 0) << c.name;
    }
    std::ifstream in(disk, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string firsts;
    for (std::size_t s = 0; s < kDiskSectors; ++s) {
      const char first = bytes[s * kSector];
      firsts += first == '\0' ? '0' : first;
      EXPECT_EQ(bytes.substr(s * kSector, kSector), std::string(kSector, first))
          << c.name << ": sector " << s << " is not one byte throughout";
    }
    EXPECT_EQ(firsts, c.sectors) << c.name;
  }
  ChildOptions capture;
  capture.output = Stream::Capture;
  const ChildResult points = run_child({log_replay_program(), "points", log}, capture);
  EXPECT_EQ(points.exit_code, 0);
  EXPECT_EQ(points.output,
            "0 mark start\n3 flush\n5 fua\n6 mark step\n9 flush\n"
            "10 mark dm-log-writes-end\n");
}

TEST(LogReplayTest, ALogThatIsNoneOrTooShortIsRefused) {
  TempDir dir;
  const std::string disk = dir / "disk";
  std::ofstream(disk, std::ios::binary) << std::string(kDiskSectors * kSector, '0');
  std::string cut = log_bytes(kLog);
  cut.resize(cut.size() - kSector);
  std::string other = log_bytes(kLog);
  other[0] ^= 1;
  for (const std::string& bytes : {cut, other}) {
    const std::string log = dir / "log";
    std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(run_child({log_replay_program(), "replay", log, disk, "0", "10"}).exit_code, 1);
  }
  // Past the log's last entry.
  const std::string whole = dir / "whole";
  std::ofstream(whole, std::ios::binary) << log_bytes(kLog);
  EXPECT_EQ(run_child({log_replay_program(), "replay", whole, disk, "0", "11"}).exit_code, 1);
}

}  // namespace
}  // namespace kvn::test
