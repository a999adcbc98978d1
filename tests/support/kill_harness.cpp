#include "kill_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kvn::test {
namespace {

using Steady = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

ChildEnd run_child(const std::vector<std::string>& argv, std::chrono::microseconds delay) {
  const pid_t pid = spawn(argv);
  const auto deadline = Steady::now() + delay;
  int status = 0;
  // Poll for an early end, so that a child that finished is not taken for a killed one.
  while (Steady::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return {false, exit_code_of(status)};
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Steady::now()),
        std::chrono::microseconds(500)));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {true, -1};
  return {false, exit_code_of(status)};
}

int run_child_to_end(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code_of(status);
}

KillHarness::KillHarness(std::uint64_t seed, int rounds, std::chrono::microseconds max_delay)
    : seed_(seed), rounds_(rounds), max_delay_(max_delay) {
  if (seed_ == 0) {
    const char* env = std::getenv("KST_KILL_SEED");
    seed_ = env != nullptr ? std::strtoull(env, nullptr, 10) : 20260101;
  }
  random_.seed(seed_);
}

int KillHarness::run(const std::vector<std::string>& argv) {
  int killed = 0;
  std::uniform_int_distribution<std::int64_t> pick(0, max_delay_.count());
  for (int round = 0; round < rounds_; ++round) {
    if (run_child(argv, std::chrono::microseconds(pick(random_))).killed) ++killed;
  }
  return killed;
}

}  // namespace kvn::test
