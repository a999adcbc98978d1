/*
 * Starts child processes for tests with a chosen environment and output streams, and collects
 * their exit codes and captured text. A child is launched directly when nothing needs arranging,
 * otherwise through a shell that execs into it. A background thread waits for the exit and
 * publishes it in a shared future, which the polling, waiting and signalling methods consult.
 */
#include "child.h"

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string_view>

#include "host/process_launch.h"
#include "temp_dir.h"

extern char** environ;

namespace kvn::test {
namespace {

// Within single quotes the shell treats only the quote itself specially, so each one closes the
// string, is escaped and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Names of the test's variables that removed_environment (names, "PREFIX*" patterns) leaves out;
// those the child is given anew stay.
std::vector<std::string> removed_names(const ChildOptions& options) {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool given = false;
    // The shell's unset runs after the new values have entered its environment and would wipe
    // them, so these names are skipped.
    for (const auto& [key, value] : options.environment) given = given || key == name;
    if (given) continue;
    for (const std::string& r : options.removed_environment) {
      const bool prefix = r.ends_with('*');
      const std::string_view wanted = prefix ? std::string_view(r).substr(0, r.size() - 1) : r;
      if (prefix ? name.starts_with(wanted) : name == wanted) {
        names.emplace_back(name);
        break;
      }
    }
  }
  return names;
}

// A shell redirection of descriptor `fd` ("" or " 2>'file'").
std::string redirection(const char* fd, Stream stream, const std::string& captured,
                        const std::string& file) {
  switch (stream) {
    case Stream::Inherit:
      return "";
    case Stream::Discard:
      return std::string(" ") + fd + ">/dev/null";
    case Stream::Capture:
      return std::string(" ") + fd + ">" + quoted(captured);
    case Stream::File:
      return std::string(" ") + fd + ">" + quoted(file);
  }
  return "";
}

}  // namespace

RunningChild::RunningChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return;
  host::LaunchSpec spec;
  spec.environment = options.environment;
  spec.working_directory = options.working_directory;
  const std::vector<std::string> unset = removed_names(options);
  const bool quiet = options.output == Stream::Discard && options.errors == Stream::Discard;
  if (quiet && unset.empty()) {
    // Started directly: the child is the program from its first instruction on.
    spec.program = argv[0];
    spec.arguments.assign(argv.begin() + 1, argv.end());
  } else {
    // The process layer passes all standard handles or none, and adds variables only: a shell
    // sets up the rest and then becomes the program (exec keeps the process id).
    if (options.output == Stream::Capture || options.errors == Stream::Capture) {
      std::random_device rd;
      folder_ =
          (std::filesystem::temp_directory_path() / ("kst-child-" + std::to_string(rd()))).string();
      std::filesystem::create_directories(folder_);
    }
    std::string script;
    if (!unset.empty()) {
      script = "unset";
      for (const std::string& name : unset) script += " " + name;
      script += "; ";
    }
    script += "exec \"$@\" </dev/null";
    script += redirection("", options.output, folder_ + "/output", options.output_file);
    // Duplicating the descriptor keeps both streams on one file offset; opening the file twice
    // would let them overwrite each other.
    if (options.errors == Stream::File && options.output == Stream::File) {
      script += " 2>&1";
    } else {
      script += redirection("2", options.errors, folder_ + "/errors", options.output_file);
    }
    spec.program = "/bin/sh";
    // The word after the script becomes $0, so argv starts at $1 and "$@" passes it on without
    // further quoting.
    spec.arguments = {"-c", script, "run_child"};
    spec.arguments.insert(spec.arguments.end(), argv.begin(), argv.end());
    spec.inherit_standard_handles = true;
  }
  auto child = host::start_process(spec);
  // After a failed start exit_ stays empty: running() then gives false and both waits give -1.
  if (!child) return;
  process_ = std::move(*child);
  pid_ = static_cast<int>(process_->id());
  // The waiting thread holds a bare pointer, so the process object must stay alive until exit_ is
  // ready; the destructor waits for that.
  host::ChildProcess* process = process_.get();
  exit_ = std::async(std::launch::async, [process] {
            auto code = process->wait();
            return code ? *code : -1;
          }).share();
}

// The order matters: kill, wait for the exit, and only then delete the folder the child was
// writing to. Captured text has to be read before this.
RunningChild::~RunningChild() {
  if (started() && running()) signal(SIGKILL);
  if (exit_.valid()) exit_.wait();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

bool RunningChild::running() {
  return exit_.valid() && exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// An empty result means the child is still running; -1 means it was not started or its exit code
// could not be obtained.
std::optional<int> RunningChild::wait_for(std::chrono::microseconds limit) {
  if (!exit_.valid()) return -1;
  if (exit_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return exit_.get();
}

int RunningChild::wait() {
  if (!exit_.valid()) return -1;
  return exit_.get();
}

// The id of an ended child may be given to another process, so nothing is sent once the exit is
// known.
void RunningChild::signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

std::string RunningChild::output() const {
  return folder_.empty() ? std::string() : read_text(folder_ + "/output");
}

std::string RunningChild::errors() const {
  return folder_.empty() ? std::string() : read_text(folder_ + "/errors");
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult result;
  RunningChild child(argv, options);
  if (!child.started()) return result;
  if (const std::optional<int> code = child.wait_for(options.timeout)) {
    result.exit_code = *code;
  } else {
    // The kill is followed by a wait, so exit_code is that of the ended child and the captured
    // files are read after its end.
    result.timed_out = true;
    child.signal(SIGKILL);
    result.exit_code = child.wait();
  }
  result.output = child.output();
  result.errors = child.errors();
  return result;
}

// Trailing whitespace is dropped, so an output of 8080 and a newline gives 8080. The cast is
// needed because isspace is undefined for negative char values.
std::string shell_output(const std::string& command) {
  std::string out = run_child({"/bin/sh", "-c", command},
                              ChildOptions().streams(Stream::Capture, Stream::Inherit))
                        .output;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

}  // namespace kvn::test
