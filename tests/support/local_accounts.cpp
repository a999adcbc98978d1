/*
 * Makes unprivileged system accounts on demand and lets root act as them. An account is looked up,
 * created with useradd if missing, and cached for the life of the process; its ids then serve to
 * build a command prefix, to run a function in a forked child, or to change the owner of files.
 */
#include "local_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "child.h"

namespace kvn::test {
namespace {

// useradd takes a lock on the account files and gives up at once when another useradd holds
// it: test programs that start together retry until one of them has made the account.
constexpr int kAccountAttempts = 50;
// Fifty tries with this pause allow about 5 seconds, plus the time useradd itself takes.
constexpr auto kAccountRetryPause = std::chrono::milliseconds(100);
// The exit status of a child of run_as that could not become the account.
constexpr int kCouldNotSwitch = 255;

bool look_up(const std::string& name, LocalAccount& out) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return false;
  out = {name, found->pw_uid, found->pw_gid};
  return true;
}

}  // namespace

const LocalAccount& local_account(std::string_view name_view) {
  static std::mutex mutex;
  static std::map<std::string, LocalAccount, std::less<>> made;
  // Held through creation, so threads of one process never run useradd for the same name together.
  // Map entries don't move, so returned references stay valid.
  std::lock_guard lock(mutex);
  if (auto it = made.find(name_view); it != made.end()) return it->second;
  const std::string name(name_view);
  LocalAccount account;
  for (int attempt = 0; !look_up(name, account); ++attempt) {
    if (attempt == kAccountAttempts) throw std::runtime_error("cannot make the account " + name);
    // The exit code is ignored because the next lookup decides, whichever process made the
    // account.
    run_child({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell",
               "/usr/sbin/nologin", name},
              ChildOptions().streams(Stream::Discard, Stream::Discard));
    if (!look_up(name, account)) std::this_thread::sleep_for(kAccountRetryPause);
  }
  return made.emplace(name, account).first->second;
}

std::vector<std::string> as_account(const LocalAccount& account) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
          "--regid=" + std::to_string(account.gid), "--clear-groups"};
}

int run_as(const LocalAccount& account, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
      std::_Exit(kCouldNotSwitch);
    // _Exit skips exit handlers and stdio flushing inherited from the parent. Only the low 8 bits
    // of the result survive, and 255 reads as a failed switch, so the body should return 0 to 254.
    std::_Exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  return code == kCouldNotSwitch ? -1 : code;
}

void give_to(const LocalAccount& account, const std::string& path, bool recursive) {
  ::lchown(path.c_str(), account.uid, account.gid);
  if (!recursive) return;
  namespace stdfs = std::filesystem;
  std::error_code error;
  for (auto it = stdfs::recursive_directory_iterator(path, error);
       it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    ::lchown(it->path().c_str(), account.uid, account.gid);
  }
}

}  // namespace kvn::test
