// Program start on posix_spawn. The child's environment, folder and standard handles are set up
// in the spawn itself, so nothing runs in the child between fork and exec.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

  std::vector<std::string> arguments;
  arguments.push_back(spec.program);
  arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
  const std::vector<std::string> environment = child_environment(spec.environment);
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
