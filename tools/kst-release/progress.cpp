/*
 * Keeps counts of files, chunks and bytes and redraws them as one line on standard error. The
 * counters change freely; add_bytes() and tick() decide by the clock whether to draw, and finish()
 * wipes the line. Everything hangs on shown_: once it is false, at construction without a terminal
 * or after finish(), no output follows.
 */
#include "progress.h"

#include <cstdio>

#include "format.h"

namespace kst {
namespace {

// Redrawing more often than this only makes the terminal flicker.
constexpr std::chrono::milliseconds kRedrawEvery{200};

// 3725 seconds give 1:02:05 and 125 give 2:05.
std::string clock_text(std::uint64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return buf;
}

}  // namespace

// last_draw_ starts one interval in the past so that the first tick draws at once; it reads
// start_, which must stay declared before it.
Progress::Progress(std::string verb, std::uint64_t total_files, std::uint64_t total_bytes)
    : shown_(stderr_is_terminal()),
      verb_(std::move(verb)),
      total_files_(total_files),
      total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - kRedrawEvery) {}

Progress::~Progress() {
  finish();
}

void Progress::add_bytes(std::uint64_t bytes) {
  bytes_ += bytes;
  tick();
}

void Progress::tick() {
  if (!shown_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  draw();
}

void Progress::draw() {
  using namespace std::chrono;
  double seconds = duration<double>(steady_clock::now() - start_).count();
  std::string line = std::to_string(files_);
  if (total_files_ != 0) line += "/" + std::to_string(total_files_);
  line += " files, " + std::to_string(chunks_) + " chunks, " + human_bytes(bytes_);
  if (total_bytes_ != 0) line += " of " + human_bytes(total_bytes_);
  line += " " + verb_;
  if (output_ != 0) line += ", " + human_bytes(output_) + " stored";
  if (seconds > 0) {
    // The rate is the average since construction, so the time left settles slowly after a change
    // of speed.
    double rate = static_cast<double>(bytes_) / seconds;
    line += ", " + human_bytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (total_bytes_ > bytes_ && rate > 0) {
      auto left = static_cast<std::uint64_t>(static_cast<double>(total_bytes_ - bytes_) / rate);
      line += ", " + clock_text(left) + " left";
    }
  }
  // Carriage return and blanks over the rest of the longer line before: no terminal control
  // sequences, so that any console shows it.
  std::string out = "\r" + line;
  // After a 60-character line, one of 52 gets 8 blanks, or the old tail would stay visible.
  if (drawn_width_ > line.size()) out.append(drawn_width_ - line.size(), ' ');
  drawn_width_ = line.size();
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

void Progress::finish() {
  if (!shown_) return;
  // Cleared first, so the destructor's second call does nothing.
  shown_ = false;
  if (drawn_width_ == 0) return;
  std::string out = "\r" + std::string(drawn_width_, ' ') + "\r";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kst
