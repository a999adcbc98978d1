// Progress of long work (publish, check-release) for a person watching a terminal: one line on
// standard error, redrawn in place at most a few times a second, wiped when the work ends. When
// standard error is not a terminal nothing is written at all, so logs and scripts see exactly
// what they saw before.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kst {

// Whether standard error is a terminal a person watches (terminal_posix.cpp / _win32.cpp).
bool stderr_is_terminal();

class Progress {
 public:
  // `verb` names what is done to the bytes ("read", "checked"); the totals are what the work
  // will have done when it ends (0: unknown, then no time left is shown).
  Progress(std::string verb, std::uint64_t total_files, std::uint64_t total_bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool shown() const { return shown_; }
  void file_done() { ++files_; }
  void chunk_done() { ++chunks_; }
  void add_bytes(std::uint64_t bytes);
  // Bytes written out (publish: stored in packs), shown beside the bytes read.
  void add_output(std::uint64_t bytes) { output_ += bytes; }
  // Draws the line when the last drawing is old enough.
  void tick();
  // Wipes the line; nothing more is drawn.
  void finish();

 private:
  void draw();

  bool shown_;
  std::string verb_;
  std::uint64_t total_files_;
  std::uint64_t total_bytes_;
  std::uint64_t files_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t output_ = 0;
  std::size_t drawn_width_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace kst
