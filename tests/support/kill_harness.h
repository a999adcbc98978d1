// Crash testing with real processes: a command runs as a child and is killed with SIGKILL at
// random moments, seeded so that a failing run can be repeated, for a bounded number of rounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvn::test {

struct ChildEnd {
  bool killed = false;  // the harness killed it; otherwise it ended by itself
  int exit_code = -1;   // when it ended by itself
};

// Runs `argv` (argv[0] a path) with stdout discarded; kills it after `delay` unless it ended.
ChildEnd run_and_kill(const std::vector<std::string>& argv, std::chrono::microseconds delay);
// Runs `argv` to its end and returns its exit code.
int run_child_to_end(const std::vector<std::string>& argv);

class KillHarness {
 public:
  // `seed` 0 takes KST_KILL_SEED from the environment, else a fixed seed.
  KillHarness(std::uint64_t seed, int rounds, std::chrono::microseconds max_delay);

  std::uint64_t seed() const { return seed_; }
  // Starts and kills `argv` `rounds` times, each after a random delay up to the maximum; returns
  // how many rounds were cut short by the kill (the others ended by themselves).
  int run(const std::vector<std::string>& argv);

 private:
  std::uint64_t seed_;
  int rounds_;
  std::chrono::microseconds max_delay_;
  std::mt19937_64 random_;
};

}  // namespace kvn::test
