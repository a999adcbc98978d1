// Program start on posix_spawn. The child's environment, folder and standard handles are set up
// in the spawn itself, so nothing runs in the child between fork and exec. A program started as
// another user cannot be spawned so (posix_spawn has no way to change ids): it is started by fork
// and exec, and the child does only what is safe after a fork in a program with threads
// (async-signal-safe calls on what the parent prepared) before it execs.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "host/invoking_user.h"
#include "process_launch.h"

extern char** environ;

namespace kvn::host {
namespace {

std::unexpected<OsError> fail(int err) {
  return std::unexpected(OsError::from_errno(err));
}

// The parent's environment with the requested variables added or replaced, as "NAME=value" texts.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : added) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : added) out.push_back(key + "=" + value);
  return out;
}

// Owners of the spawn attribute objects, so that every return path destroys them.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  // A child that is never waited for stays a zombie only while it is running when we let go and
  // until this program ends: the setup program starts such children (the launcher, the removal
  // script) just before it exits, and init then reaps them. A child that already ended is
  // reaped here. A reaper thread per child would buy nothing for so short a time.
  ~PosixChild() override {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, WNOHANG);
    }
  }

  std::uint64_t id() const override { return static_cast<std::uint64_t>(pid_); }

  std::expected<int, OsError> wait() override {
    if (pid_ <= 0) return fail(ECHILD);
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      if (errno != EINTR) return fail(errno);
    }
    pid_ = 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return fail(ECHILD);
  }

 private:
  pid_t pid_;
};

// The status a child ends with when it could not become the program; the parent has the reason
// through the pipe by then, so the status itself is never reported.
constexpr int kChildCouldNotStart = 127;

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// What the child of start_as_user needs, all prepared before the fork.
struct ForkedStart {
  const char* program;
  bool search_path;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: the parent's
  bool null_standard_handles;
  const InvokingUser* user;
  int report;  // the pipe's write end, closed by a successful exec
};

// Sends errno to the parent and ends; never returns.
[[noreturn]] void child_failed(int report) {
  const int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(kChildCouldNotStart);
}

// The child's side, between fork and exec. Only async-signal-safe calls.
[[noreturn]] void run_child(const ForkedStart& start) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (start.null_standard_handles) {
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device < 0) child_failed(start.report);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(null_device, fd) < 0) child_failed(start.report);
    }
    if (null_device > 2) ::close(null_device);
  }
  // Every descriptor beyond the standard three closes at the exec, as in the spawn: the report
  // pipe is among them, which is how the parent learns that the exec happened.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_failed(start.report);

  // Groups first and the user last: once the user is set, the rights to change the rest are
  // gone. All three ids of each kind, so that no saved id can give root back.
  const InvokingUser& user = *start.user;
  if (user.groups && ::setgroups(user.groups->size(), user.groups->data()) != 0) {
    child_failed(start.report);
  }
  if (::setresgid(user.gid, user.gid, user.gid) != 0) child_failed(start.report);
  if (::setresuid(user.uid, user.uid, user.uid) != 0) child_failed(start.report);
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid ||
      egid != user.gid || sgid != user.gid) {
    errno = EPERM;
    child_failed(start.report);
  }
  // The folder is entered as the user, with the user's rights.
  if (start.working_directory != nullptr && ::chdir(start.working_directory) != 0) {
    child_failed(start.report);
  }
  if (start.search_path) {
    ::execvpe(start.program, start.argv, start.envp);
  } else {
    ::execve(start.program, start.argv, start.envp);
  }
  child_failed(start.report);
}

std::expected<std::unique_ptr<ChildProcess>, OsError> start_as_user(const ForkedStart& prepared) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  ForkedStart start = prepared;
  start.report = report[1];
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(err);
  }
  if (pid == 0) run_child(start);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == 0) return std::make_unique<PosixChild>(pid);
  // The child ended without running the program: reaped here, its reason returned.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(got == sizeof child_errno && child_errno != 0 ? child_errno : ECHILD);
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, OsError> start_process(const LaunchSpec& spec) {
  if (spec.program.empty()) return fail(ENOENT);
  // Windows resolves a relative program path against the parent's folder, not the child's; so
  // must we, since the spawn changes folder before it runs the program.
  std::string program = spec.program;
  const bool has_folder = program.find('/') != std::string::npos;
  if (has_folder && program.front() != '/' && !spec.working_directory.empty()) {
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return fail(errno);
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    program = cwd + "/" + program;
  }

  std::optional<InvokingUser> user;
  if (spec.as_invoking_user) {
    auto found = invoking_user(current_process_ids(), environment_variable);
    if (!found) return std::unexpected(found.error());
    user = std::move(*found);
  }

  std::vector<std::string> arguments;
  arguments.push_back(spec.program);
  arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
  // The user's own variables, unless the caller sets them itself.
  std::vector<std::pair<std::string, std::string>> variables;
  if (user) {
    for (const auto& entry : user->environment) {
      bool set_by_caller = false;
      for (const auto& [name, value] : spec.environment) set_by_caller |= name == entry.first;
      if (!set_by_caller) variables.push_back(entry);
    }
  }
  variables.insert(variables.end(), spec.environment.begin(), spec.environment.end());
  const std::vector<std::string> environment = child_environment(variables);
  for (const auto& text : arguments) {
    if (text.find('\0') != std::string::npos) return fail(EINVAL);
  }
  for (const auto& text : environment) {
    if (text.find('\0') != std::string::npos) return fail(EINVAL);
  }
  std::vector<char*> argv;
  for (const auto& text : arguments) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& text : environment) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);

  if (user) {
    return start_as_user({program.c_str(), !has_folder, argv.data(), envp.data(),
                          spec.working_directory.empty() ? nullptr : spec.working_directory.c_str(),
                          !spec.inherit_standard_handles, &*user, -1});
  }

  FileActions actions;
  int err = 0;
  if (!spec.inherit_standard_handles) {
    for (int fd = 0; fd <= 2 && err == 0; ++fd) {
      err = posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Descriptors this program holds open (the root lock among them) are none of the child's
  // business; a child holding the lock would keep every later install waiting.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  if (err == 0 && !spec.working_directory.empty()) {
    err = posix_spawn_file_actions_addchdir_np(&actions.value, spec.working_directory.c_str());
  }
  if (err != 0) return fail(err);

  // The child starts with no blocked signals and default handlers, whatever this program set.
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  err = posix_spawnattr_setsigmask(&attributes.value, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attributes.value, &all);
  if (err == 0) {
    err =
        posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err != 0) return fail(err);

  pid_t pid = 0;
  err = has_folder ? posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value,
                                 argv.data(), envp.data())
                   : posix_spawnp(&pid, program.c_str(), &actions.value, &attributes.value,
                                  argv.data(), envp.data());
  if (err != 0) return fail(err);
  return std::make_unique<PosixChild>(pid);
}

}  // namespace kvn::host
