// Starting other programs: the registration scripts' interpreter, the elevated restart and the
// installed launcher. POSIX form on posix_spawn (on fork and exec when the program starts as
// another user), Win32 form on CreateProcessW.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace kvn::host {

struct LaunchSpec {
  // The program file. Without a folder part it is looked up the way the system's shell would
  // (PATH on POSIX, the CreateProcessW search order on Windows).
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  // Added to the parent's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string working_directory;  // empty: the parent's
  // False connects standard input, output and error to nothing.
  bool inherit_standard_handles = false;
  bool no_window = false;  // CREATE_NO_WINDOW on Windows; nothing on POSIX
  // Started with the rights of the user who started this program and no more, for programs
  // started for the player (the launcher): on POSIX as that user (invoking_user.h), on Windows,
  // when this program runs elevated, through the desktop shell, whose unelevated token the
  // program then takes, as it would started from the shell. Rights that cannot be had make the
  // start fail; this program's are never handed on instead. Through the shell, the program
  // inherits no handle of this one: standard handles are not passed.
  bool as_invoking_user = false;
};

// A started program. Destroying it releases the handle without waiting or stopping the program.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint64_t id() const = 0;
  // Waits for the end; the exit status (POSIX: a program ended by a signal gives 128 + signal).
  virtual std::expected<int, OsError> wait() = 0;
};

std::expected<std::unique_ptr<ChildProcess>, OsError> start_process(const LaunchSpec& spec);

}  // namespace kvn::host
