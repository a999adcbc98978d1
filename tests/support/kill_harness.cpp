#include "kill_harness.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>

#include "child.h"
#endif

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace kvn::test {
namespace {

#ifdef _WIN32

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument as the child's command-line parser reads it back: quotes around it, and
// backslashes doubled where a quote follows them.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// How often a child's start is tried, and the pause between tries.
constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryPauseMs = 200;

// A started child; its exit code is what it returned, or 137 when the harness ended it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::wstring command;
    for (const std::string& a : argv) command += (command.empty() ? L"" : L" ") + quoted(widen(a));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE err = INVALID_HANDLE_VALUE;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err,
                    0, TRUE, DUPLICATE_SAME_ACCESS);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = null;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // Under wine a start now and then fails while other tests start programs too; the rounds
    // test the engine, not the start, so a failed start is tried again before the test fails.
    BOOL ok = FALSE;
    DWORD error = 0;
    for (int attempt = 0; !ok && attempt < kStartAttempts; ++attempt) {
      if (attempt > 0) Sleep(kStartRetryPauseMs);
      ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                          &pi);
      if (!ok) error = GetLastError();
    }
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (!ok) {
      throw std::runtime_error("cannot start " + argv.at(0) + " (error " + std::to_string(error) +
                               ")");
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
  ~Child() { CloseHandle(process_); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to `wait` for the end; true when the child ended.
  bool wait_for(DWORD milliseconds) {
    return WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
  }
  // Ends the child at once (as SIGKILL does); false when it had already ended by itself.
  bool kill() {
    bool killed = TerminateProcess(process_, kKilledCode) != 0;
    wait_for(INFINITE);
    return killed && exit_code() == kKilledCode;
  }
  int exit_code() const {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  static constexpr UINT kKilledCode = 137;
  HANDLE process_;
};

}  // namespace

ChildEnd run_and_kill(const std::vector<std::string>& argv, std::chrono::microseconds delay) {
  Child child(argv);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  if (child.wait_for(static_cast<DWORD>(ms))) return {false, child.exit_code()};
  if (child.kill()) return {true, -1};
  return {false, child.exit_code()};
}

int run_child_to_end(const std::vector<std::string>& argv) {
  Child child(argv);
  child.wait_for(INFINITE);
  return child.exit_code();
}

#else

}  // namespace

ChildEnd run_and_kill(const std::vector<std::string>& argv, std::chrono::microseconds delay) {
  RunningChild child(argv, ChildOptions().streams(Stream::Discard, Stream::Inherit));
  if (!child.started()) throw std::runtime_error("cannot start " + argv.at(0));
  // A child that finished before the delay is not taken for a killed one.
  if (const std::optional<int> code = child.wait_for(delay)) return {false, *code};
  child.signal(SIGKILL);
  const int code = child.wait();
  if (code == 128 + SIGKILL) return {true, -1};
  return {false, code};
}

int run_child_to_end(const std::vector<std::string>& argv) {
  return run_child(argv, ChildOptions().streams(Stream::Discard, Stream::Inherit)).exit_code;
}

#endif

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
    if (run_and_kill(argv, std::chrono::microseconds(pick(random_))).killed) ++killed;
  }
  return killed;
}

}  // namespace kvn::test
