// Starting programs: what the child receives (arguments, environment, folder, standard handles),
// its exit status, a start that is not waited for, and the installed launcher's start, with the
// rights of the user who started the setup program and no more.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "child_report.h"
#include "host/command_line_quote.h"
#include "host/launcher_start.h"
#include "host/process_launch.h"
#include "main/command_line.h"
#include "platform/process.h"
#include "temp_dir.h"
#ifdef _WIN32
#include "platform/win32.h"
#include "unelevated_start.h"
#else
#include "host/invoking_user.h"
#include "local_accounts.h"
#endif

namespace kvn::host {
namespace {

using test::await_child_report;
using test::ChildReport;
using test::parse_child_report;
using test::read_text;
using test::set_variable;
using test::TempDir;

// A program built beside this test.
std::string sibling(const char* name) {
  auto self = current_executable_path();
  if (!self) return {};
  return std::filesystem::path(*self).parent_path().generic_string() + "/" + name;
}

std::string probe_path() {
  return sibling(KST_PROBE_NAME);
}

const std::vector<std::string>& awkward_arguments() {
  static const std::vector<std::string> kArguments = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "back\\slash",
      "trailing\\",
      "trailing space\\",
      "\\\\server\\share\\",
      "quote after backslashes\\\\\"",
      "line\nfeed",
      "K\xc3\xb6k \xc3\xa7i\xc3\xa7"
      "ek \xe2\x82\xac \xf0\x9f\x8e\xae",
      "--root",
      "C:\\Games\\KST\\",
  };
  return kArguments;
}

TEST(CommandLineQuoteTest, SplitsBackIntoTheSameArguments) {
  const std::vector<std::string>& arguments = awkward_arguments();
  const auto line = windows_command_line("C:\\Program Files\\Tool\\tool.exe", arguments);
  ASSERT_TRUE(line);
  std::u16string wide;
  for (char c : *line) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  // The splitter works on UTF-16; the quoting only touches ASCII, so decoding after the split
  // gives the original UTF-8 texts back. Compare on bytes widened one by one.
  const std::vector<std::u16string> split = installer::split_command_line(wide, u"");
  ASSERT_EQ(split.size(), arguments.size() + 1);
  EXPECT_EQ(split[0], u"C:\\Program Files\\Tool\\tool.exe");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string back;
    for (char16_t c : split[i + 1]) back += static_cast<char>(c);
    EXPECT_EQ(back, arguments[i]) << "argument " << i;
  }
}

TEST(CommandLineQuoteTest, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(windows_command_line("p.exe", {"-NoLogo", "a b", "", "x\"y", "c:\\d\\"}),
            "\"p.exe\" -NoLogo \"a b\" \"\" \"x\\\"y\" c:\\d\\");
  EXPECT_FALSE(windows_command_line("a\"b.exe", {}));
  EXPECT_FALSE(windows_command_line("", {}));
  EXPECT_FALSE(windows_command_line("p.exe", {std::string("nul\0inside", 10)}));
}

class ProcessTest : public ::testing::Test {
 protected:
  LaunchSpec probe_spec() {
    LaunchSpec spec;
    spec.program = probe_path();
    spec.environment = {{"KST_PROBE_OUT", out_}};
    return spec;
  }
  TempDir dir_;
  std::string out_ = dir_ / "report.txt";
};

TEST_F(ProcessTest, ChildReceivesArgumentsEnvironmentAndFolder) {
  set_variable("KST_PROBE_KEPT", "from parent");
  set_variable("KST_PROBE_REPLACED", "old");
  std::filesystem::create_directories(dir_ / "work here");
  LaunchSpec spec = probe_spec();
  spec.arguments = awkward_arguments();
  spec.working_directory = dir_ / "work here";
  spec.environment.emplace_back("KST_PROBE_SHOW",
                                "KST_PROBE_KEPT,KST_PROBE_REPLACED,KST_PROBE_ADDED,KST_PROBE_CASE");
  spec.environment.emplace_back("KST_PROBE_REPLACED", "new value with = sign");
  spec.environment.emplace_back("KST_PROBE_ADDED", "\xc3\xa7 added");
  auto child = start_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 0);
  const ChildReport report = parse_child_report(read_text(out_));
  EXPECT_EQ(report.arguments, awkward_arguments());
  EXPECT_TRUE(std::filesystem::equivalent(report.values.at("cwd"), dir_ / "work here"))
      << report.values.at("cwd");
  EXPECT_EQ(report.values.at("env:KST_PROBE_KEPT"), "from parent");
  EXPECT_EQ(report.values.at("env:KST_PROBE_REPLACED"), "new value with = sign");
  EXPECT_EQ(report.values.at("env:KST_PROBE_ADDED"), "\xc3\xa7 added");
  EXPECT_EQ(report.values.at("stdout"), "device");  // the null device, not ours
}

#ifdef _WIN32
TEST_F(ProcessTest, VariableNamesAreReplacedWithoutRegardToCase) {
  set_variable("KST_PROBE_CASE", "old");
  LaunchSpec spec = probe_spec();
  spec.environment.emplace_back("KST_PROBE_SHOW", "KST_PROBE_CASE");
  spec.environment.emplace_back("kst_probe_case", "new");
  auto child = start_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_EQ((*child)->wait().value_or(-1), 0);
  EXPECT_EQ(parse_child_report(read_text(out_)).values.at("env:KST_PROBE_CASE"), "new");
}
#endif

TEST_F(ProcessTest, ExitStatusComesBack) {
  LaunchSpec spec = probe_spec();
  spec.environment.emplace_back("KST_PROBE_EXIT", "42");
  auto child = start_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ((*child)->wait().value_or(-1), 42);
#ifndef _WIN32
  std::filesystem::remove(out_);
  spec.environment.emplace_back("KST_PROBE_SIGNAL", "1");
  child = start_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ((*child)->wait().value_or(-1), 128 + 15);
#endif
}

TEST_F(ProcessTest, MissingProgramFailsToStart) {
  LaunchSpec spec = probe_spec();
  spec.program = dir_ / "no-such-program.exe";
  auto child = start_process(spec);
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().not_found) << child.error().text;
  spec.program = "kst-no-such-program-on-the-path.exe";
  EXPECT_FALSE(start_process(spec));
}

// Letting go of a child neither waits for it nor stops it: the probe only reports after the
// test, with the handle long gone, lets it go on.
TEST_F(ProcessTest, ChildLetGoKeepsRunning) {
  LaunchSpec spec = probe_spec();
  spec.environment.emplace_back("KST_PROBE_GO", dir_ / "go");
  {
    auto child = start_process(spec);
    ASSERT_TRUE(child) << child.error().text;
  }
  EXPECT_FALSE(std::filesystem::exists(out_));
  test::write_text(dir_ / "go", "");
  EXPECT_TRUE(await_child_report(out_));
}

TEST_F(ProcessTest, StandardHandlesInheritedWhenAsked) {
  LaunchSpec spec = probe_spec();
  spec.inherit_standard_handles = true;
  auto child = start_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_EQ((*child)->wait().value_or(-1), 0);
  // Whatever this test's output is (a pipe, a file, a terminal), it is not the null device
  // unless the test runs with its output thrown away.
  const std::string kind = parse_child_report(read_text(out_)).values.at("stdout");
  if (kind == "device") GTEST_SKIP() << "this test's own output is a device";
  EXPECT_NE(kind, "none");
}

// The variables by which sudo and pkexec name who started a program run as root.
constexpr const char* kElevatorVariables[] = {"PKEXEC_UID", "SUDO_UID", "SUDO_GID"};

#ifdef _WIN32
// The desktop shell's stand-in (shell_standin.cpp), unelevated, its window the desktop's shell
// window for as long as this lives.
class ShellStandin {
 public:
  explicit ShellStandin(const TempDir& dir)
      : ready_(dir / "shell-ready.txt"), stop_(dir / "shell-stop") {
    LaunchSpec spec;
    spec.program = sibling(KST_SHELL_STANDIN_NAME);
    spec.arguments = {ready_, stop_};
    if (auto child = start_process(spec)) child_ = std::move(*child);
    if (const std::optional<ChildReport> report = await_child_report(ready_)) {
      pid_ = report->values.at("pid");
    }
  }
  ~ShellStandin() {
    test::write_text(stop_, "");
    if (child_) (void)child_->wait();
  }
  // Empty when it could not become the shell.
  const std::string& pid() const { return pid_; }

 private:
  std::string ready_;
  std::string stop_;
  std::unique_ptr<ChildProcess> child_;
  std::string pid_;
};

// Wine runs every program elevated, as the setup program runs after its restart: the launcher
// is then started under the shell and takes its unelevated token. Started by a program that is
// not elevated, it is a child of that program.
TEST_F(ProcessTest, LauncherStartsInItsRootWithOurEnvironment) {
  const ShellStandin shell(dir_);
  ASSERT_FALSE(shell.pid().empty()) << "the shell's stand-in could not become the shell";
#else
TEST_F(ProcessTest, LauncherStartsInItsRootWithOurEnvironment) {
  // Run as root by root, wherever the tests run from.
  for (const char* name : kElevatorVariables) set_variable(name, nullptr);
#endif
  const std::string root = dir_ / "Kestrune root";
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(probe_path(), root + "/KestruneLauncher.exe");
  set_variable("KST_PROBE_OUT", out_);
  set_variable("KST_PROBE_SHOW", "KST_PROBE_MARK");
  set_variable("KST_PROBE_MARK", "inherited");
  EXPECT_TRUE(start_launcher("  " + root + " \t"));
  const std::optional<ChildReport> report = await_child_report(out_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(std::filesystem::equivalent(report->values.at("cwd"), root))
      << report->values.at("cwd");
  EXPECT_TRUE(report->arguments.empty());
  EXPECT_EQ(report->values.at("env:KST_PROBE_MARK"), "inherited");
#ifdef _WIN32
  EXPECT_EQ(report->values.at("elevated"), "no");
  EXPECT_EQ(report->values.at("parent"),
            test::elevated_here() ? shell.pid() : std::to_string(current_process_id()));
#endif
}

#ifdef _WIN32
// Elevated with no desktop shell to start it under, the launcher is not started: never with the
// administrator rights instead.
TEST_F(ProcessTest, ElevatedWithoutADesktopShellTheLauncherIsNotStarted) {
  if (!test::elevated_here()) GTEST_SKIP() << "this test does not run elevated";
  ASSERT_EQ(GetShellWindow(), nullptr) << "a desktop shell runs";
  const std::string root = dir_ / "Kestrune root";
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(probe_path(), root + "/KestruneLauncher.exe");
  set_variable("KST_PROBE_OUT", out_);
  EXPECT_FALSE(start_launcher(root));
  // Nothing was created that could have written the report.
  EXPECT_FALSE(std::filesystem::exists(out_));
}

// A setup program that was not elevated starts the launcher as its own child, shell or no shell.
TEST_F(ProcessTest, NotElevatedTheLauncherIsStartedAsUsual) {
  const ShellStandin shell(dir_);
  ASSERT_FALSE(shell.pid().empty()) << "the shell's stand-in could not become the shell";
  const std::string root = dir_ / "Kestrune root";
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(probe_path(), root + "/KestruneLauncher.exe");
  set_variable("KST_PROBE_OUT", out_);
  const auto line = windows_command_line(sibling(KST_LAUNCHER_STARTER_NAME), {root});
  ASSERT_TRUE(line);
  auto wide = wide_from_utf8(*line);
  ASSERT_TRUE(wide);
  const test::UnelevatedStart starter =
      test::elevated_here() ? test::start_unelevated(*wide) : test::UnelevatedStart{};
  if (starter.process == nullptr) GTEST_SKIP() << "no unelevated start from this test";
  OwnedHandle process(starter.process);
  ASSERT_EQ(WaitForSingleObject(process.get(), INFINITE), WAIT_OBJECT_0);
  DWORD status = 1;
  GetExitCodeProcess(process.get(), &status);
  EXPECT_EQ(status, 0u) << "the launcher was not started";
  const std::optional<ChildReport> report = await_child_report(out_);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->values.at("parent"), std::to_string(starter.id));
  EXPECT_EQ(report->values.at("elevated"), "no");
}
#endif

#ifndef _WIN32
using test::LocalAccount;
using test::player_account;

// The user database's view of an account: its home and its groups, as a login would set them.
struct AccountView {
  std::string home;
  std::string groups;  // sorted, comma-separated, as the probe reports them
};

AccountView view_of(const LocalAccount& account) {
  AccountView view;
  if (const passwd* entry = ::getpwuid(account.uid)) view.home = entry->pw_dir;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  ::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count);
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  std::sort(groups.begin(), groups.end());
  for (gid_t g : groups) view.groups += (view.groups.empty() ? "" : ",") + std::to_string(g);
  return view;
}

std::function<std::optional<std::string>(std::string_view)> variables(
    std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(InvokingUserTest, TheUserWhoStartedThisProgram) {
  const LocalAccount& player = player_account();
  const std::string uid = std::to_string(player.uid);
  const std::string gid = std::to_string(player.gid);
  const ProcessIds root{0, 0, 0, 0};
  struct Case {
    std::string what;
    ProcessIds ids;
    std::map<std::string, std::string, std::less<>> variables;
    bool refused;
    std::optional<std::pair<uid_t, gid_t>> user;  // nothing: started as this program runs
  };
  const std::vector<Case> cases = {
      {"root started by root", root, {}, false, std::nullopt},
      {"a player's own start", {1000, 1000, 1000, 1000}, {{"SUDO_UID", "0"}}, false, std::nullopt},
      {"set-user-ID root",
       {player.uid, 0, player.gid, player.gid},
       {},
       false,
       std::pair(player.uid, player.gid)},
      {"set-group-ID",
       {player.uid, player.uid, player.gid, 0},
       {},
       false,
       std::pair(player.uid, player.gid)},
      {"pkexec", root, {{"PKEXEC_UID", uid}}, false, std::pair(player.uid, player.gid)},
      {"sudo",
       root,
       {{"SUDO_UID", uid}, {"SUDO_GID", gid}},
       false,
       std::pair(player.uid, player.gid)},
      {"pkexec over sudo",
       root,
       {{"PKEXEC_UID", uid}, {"SUDO_UID", "1"}, {"SUDO_GID", "1"}},
       false,
       std::pair(player.uid, player.gid)},
      {"sudo by root", root, {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, false, std::nullopt},
      {"no number", root, {{"SUDO_UID", "12x"}, {"SUDO_GID", gid}}, true, std::nullopt},
      {"empty", root, {{"PKEXEC_UID", ""}}, true, std::nullopt},
      {"a sign", root, {{"SUDO_UID", "-1"}, {"SUDO_GID", gid}}, true, std::nullopt},
      {"the all-ones id",
       root,
       {{"SUDO_UID", "4294967295"}, {"SUDO_GID", gid}},
       true,
       std::nullopt},
      {"beyond an id", root, {{"SUDO_UID", "4294967296"}, {"SUDO_GID", gid}}, true, std::nullopt},
      {"sudo without a group", root, {{"SUDO_UID", uid}}, true, std::nullopt},
      {"pkexec of an unknown user", root, {{"PKEXEC_UID", "3999999999"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = invoking_user(c.ids, variables(c.variables));
    ASSERT_EQ(!found, c.refused);
    if (c.refused) continue;
    ASSERT_EQ(found->has_value(), c.user.has_value());
    if (!c.user) continue;
    EXPECT_EQ((*found)->uid, c.user->first);
    EXPECT_EQ((*found)->gid, c.user->second);
    // Root drops its own groups for the user's and hands on the user's home; a set-ID program
    // runs with the user's already.
    const bool from_root = c.ids.real_uid == 0 && c.ids.real_gid == 0;
    EXPECT_EQ((*found)->groups.has_value(), from_root);
    EXPECT_EQ((*found)->environment.empty(), !from_root);
  }
}

// Runs `body` in a child process (as root, as this test runs) and returns its exit status, so
// that what it changes of its ids and environment stays there.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// After a restart with administrator rights (pkexec), a start by sudo, or in a set-user-ID
// program, the launcher runs as the player, with the player's groups and home, never as root.
TEST_F(ProcessTest, LauncherStartsAsThePlayerWhoStartedTheSetupProgram) {
  const LocalAccount& player = player_account();
  const AccountView view = view_of(player);
  const std::string uid = std::to_string(player.uid);
  const std::string gid = std::to_string(player.gid);
  struct Case {
    std::string what;
    std::vector<std::pair<const char*, std::string>> variables;
    bool set_user_id;
  };
  const std::vector<Case> cases = {
      {"restarted by pkexec", {{"PKEXEC_UID", uid}}, false},
      {"run by sudo", {{"SUDO_UID", uid}, {"SUDO_GID", gid}}, false},
      {"a set-user-ID program", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string root = dir / "Kestrune root";
    const std::string out = dir / "report.txt";
    std::filesystem::create_directories(root);
    std::filesystem::copy_file(probe_path(), root + "/KestruneLauncher.exe");
    // The player's own folder, where the player may write the report.
    test::give_to(player, dir.path());
    const int started = in_child([&] {
      for (const char* name : kElevatorVariables) set_variable(name, nullptr);
      for (const auto& [name, value] : c.variables) set_variable(name, value);
      set_variable("KST_PROBE_OUT", out);
      set_variable("KST_PROBE_SHOW", "HOME");
      // As the player runs a set-user-ID root program: the player's real ids, root's effective
      // ones.
      if (c.set_user_id &&
          (::setresgid(player.gid, 0, 0) != 0 || ::setresuid(player.uid, 0, 0) != 0)) {
        return 2;
      }
      return start_launcher(root) ? 0 : 1;
    });
    ASSERT_EQ(started, 0);
    const std::optional<ChildReport> report = await_child_report(out);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->values.at("uid"), uid);
    EXPECT_EQ(report->values.at("euid"), uid);
    EXPECT_EQ(report->values.at("gid"), gid);
    EXPECT_EQ(report->values.at("egid"), gid);
    if (!c.set_user_id) {
      EXPECT_EQ(report->values.at("groups"), view.groups);
      EXPECT_EQ(report->values.at("env:HOME"), view.home);
    }
    EXPECT_TRUE(std::filesystem::equivalent(report->values.at("cwd"), root));
  }
}

// When whom to start as is unknown, or the player cannot have what the start needs, the launcher
// is not started at all, rather than started as root.
TEST_F(ProcessTest, LauncherIsNotStartedWhenThePlayerCannotBeBecome) {
  const LocalAccount& player = player_account();
  const std::string root = dir_ / "Kestrune root";
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(probe_path(), root + "/KestruneLauncher.exe");
  set_variable("KST_PROBE_OUT", out_);
  struct Case {
    std::string what;
    std::vector<std::pair<const char*, std::string>> variables;
  };
  const std::vector<Case> cases = {
      {"an id that is no number", {{"SUDO_UID", "player"}, {"SUDO_GID", "0"}}},
      {"sudo's user without its group", {{"SUDO_UID", std::to_string(player.uid)}}},
      // The root is root's alone (0700): the player cannot enter it.
      {"a folder the player cannot enter", {{"PKEXEC_UID", std::to_string(player.uid)}}},
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int started = in_child([&] {
      for (const char* name : kElevatorVariables) set_variable(name, nullptr);
      for (const auto& [name, value] : c.variables) set_variable(name, value);
      return start_launcher(root) ? 0 : 1;
    });
    EXPECT_EQ(started, 1);
  }
  // Nothing ran that could have written the report.
  EXPECT_FALSE(std::filesystem::exists(out_));
}
#endif

TEST_F(ProcessTest, MissingLauncherIsNotStarted) {
  EXPECT_FALSE(start_launcher(dir_.path()));
  EXPECT_FALSE(start_launcher(dir_ / "missing"));
  EXPECT_FALSE(start_launcher("   "));
}

}  // namespace
}  // namespace kvn::host
