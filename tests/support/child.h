// Programs a test starts: the setup program, the release tool, helpers such as Xvfb or a stand-in
// for a running game. They start through the product's own process layer (host/process_launch),
// so the tests use the start they test. POSIX only.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvn::host {
class ChildProcess;
}

namespace kvn::test {

// Where a standard stream of the child goes.
enum class Stream {
  Inherit,  // the test's own: what the child says shows in the test's log
  Discard,  // nowhere
  Capture,  // a file of the child's own, read back as ChildResult::output / errors
  File,     // the file named in ChildOptions (output_file), created or emptied
};

struct ChildOptions {
  // Added to the test's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Left out of the child's environment: names, or prefixes ending in '*' ("XDG_*").
  std::vector<std::string> removed_environment;
  std::string working_directory;  // empty: the test's
  Stream output = Stream::Discard;
  Stream errors = Stream::Inherit;
  std::string output_file;  // for Stream::File; errors with Stream::File go to the same file
  // Longer than this, the child is killed and the run counts as timed out.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);

  // Setters for one expression: ChildOptions().set("HOME", home).streams(Stream::Capture, ...).
  ChildOptions& set(std::string name, std::string value) {
    environment.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ChildOptions& unset(std::string pattern) {
    removed_environment.push_back(std::move(pattern));
    return *this;
  }
  ChildOptions& in(std::string folder) {
    working_directory = std::move(folder);
    return *this;
  }
  ChildOptions& streams(Stream out, Stream err, std::string file = {}) {
    output = out;
    errors = err;
    output_file = std::move(file);
    return *this;
  }
};

struct ChildResult {
  int exit_code = -1;  // 128 + signal for a child ended by a signal; -1 when it did not start
  bool timed_out = false;
  std::string output;  // with Stream::Capture
  std::string errors;  // with Stream::Capture
};

// A started child. Destroying it kills the child if it still runs, and waits for its end.
class RunningChild {
 public:
  RunningChild(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool running();
  // The exit code once the child ends within `limit`; nothing while it still runs.
  std::optional<int> wait_for(std::chrono::microseconds limit);
  int wait();
  // Sends `signal` while the child runs.
  void signal(int signal);
  // What the child wrote to captured streams so far.
  std::string output() const;
  std::string errors() const;

 private:
  std::string folder_;  // the capture files
  std::unique_ptr<host::ChildProcess> process_;
  int pid_ = -1;
  std::shared_future<int> exit_;
};

// Runs `argv` (argv[0] a program path) to its end, or until the timeout kills it.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The standard output of a shell command, blanks at the end removed.
std::string shell_output(const std::string& command);

}  // namespace kvn::test
