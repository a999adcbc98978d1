// Starting programs: what the child receives (arguments, environment, folder, standard handles),
// its exit status, a start that is not waited for, and the installed launcher's start.
#include <gtest/gtest.h>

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

namespace kvn::host {
namespace {

using test::await_child_report;
using test::ChildReport;
using test::parse_child_report;
using test::read_text;
using test::set_variable;
using test::TempDir;

// Looks for the probe beside the running test, so both must be built into the same folder. The
// name is joined by literal concatenation, which requires KST_PROBE_NAME to expand to a string
// literal. If the test's own path cannot be found, the result is empty.
std::string probe_path() {
  auto self = current_executable_path();
  if (!self) return {};
  return std::filesystem::path(*self).parent_path().generic_string() + "/" KST_PROBE_NAME;
}

const std::vector<std::string>& awkward_arguments() {
  // One literal is split before "ek" because a hex escape takes in every hex digit after it: \xa7
  // followed directly by e would be read as a single oversized value.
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

// Quotes the awkward list and splits it again without starting a program, so a fault in the
// quoting shows apart from one in the process start.
TEST(CommandLineQuoteTest, SplitsBackIntoTheSameArguments) {
  const std::vector<std::string>& arguments = awkward_arguments();
  const auto line = windows_command_line("C:\\Program Files\\Tool\\tool.exe", arguments);
  ASSERT_TRUE(line);
  std::u16string wide;
  // The step through unsigned char keeps each byte in 0 to 255. Where char is signed, 0xC3 would
  // otherwise widen to 0xFFC3 instead of 0x00C3.
  for (char c : *line) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  // The splitter works on UTF-16; the quoting only touches ASCII, so decoding after the split
  // gives the original UTF-8 texts back. Compare on bytes widened one by one.
  const std::vector<std::u16string> split = installer::split_command_line(wide, u"");
  // The program is element 0, hence the extra one. This has to be an ASSERT, because the loop
  // below indexes split[i + 1].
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
  // The explicit length of 10 keeps the NUL and the text after it. Without it the string would end
  // at "nul" and be a valid argument.
  EXPECT_FALSE(windows_command_line("p.exe", {std::string("nul\0inside", 10)}));
}

class ProcessTest : public ::testing::Test {
 protected:
  // Tests add to this environment with emplace_back instead of assigning a new list, since losing
  // KST_PROBE_OUT would leave the probe without the path of its report.
  LaunchSpec probe_spec() {
    LaunchSpec spec;
    spec.program = probe_path();
    spec.environment = {{"KST_PROBE_OUT", out_}};
    return spec;
  }
  TempDir dir_;
  // Must stay below dir_: members are initialized in declaration order and this one reads dir_.
  std::string out_ = dir_ / "report.txt";
};

TEST_F(ProcessTest, ChildReceivesArgumentsEnvironmentAndFolder) {
  // These two go into the test's own environment. The spec leaves the first alone and overrides
  // the second, so the report shows inheritance and replacement side by side.
  set_variable("KST_PROBE_KEPT", "from parent");
  set_variable("KST_PROBE_REPLACED", "old");
  std::filesystem::create_directories(dir_ / "work here");
  LaunchSpec spec = probe_spec();
  spec.arguments = awkward_arguments();
  spec.working_directory = dir_ / "work here";
  spec.environment.emplace_back("KST_PROBE_SHOW",
                                "KST_PROBE_KEPT,KST_PROBE_REPLACED,KST_PROBE_ADDED,KST_PROBE_CASE");
  // Only the first = of an entry separates name from value, so later ones must arrive as part of
  // the value.
  spec.environment.emplace_back("KST_PROBE_REPLACED", "new value with = sign");
  spec.environment.emplace_back("KST_PROBE_ADDED", "\xc3\xa7 added");
  auto child = start_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  // The report is read only after the child has ended, so it cannot be half written.
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 0);
  const ChildReport report = parse_child_report(read_text(out_));
  EXPECT_EQ(report.arguments, awkward_arguments());
  // Compares the folders themselves, not their spelling, as the child may report the same folder
  // under a different path text.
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
  // The probe is asked for the upper-case name, so "new" can only show up if this lower-case entry
  // took the place of the inherited one.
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
  // A failed wait turns into -1, which cannot be mistaken for the expected status.
  EXPECT_EQ((*child)->wait().value_or(-1), 42);
#ifndef _WIN32
  std::filesystem::remove(out_);
  spec.environment.emplace_back("KST_PROBE_SIGNAL", "1");
  child = start_process(spec);
  ASSERT_TRUE(child) << child.error().text;
  // An end by signal is reported as 128 plus the signal number, here 143 for SIGTERM. The spec
  // still asks for exit status 42, so the signal has to win.
  EXPECT_EQ((*child)->wait().value_or(-1), 128 + 15);
#endif
}

TEST_F(ProcessTest, MissingProgramFailsToStart) {
  LaunchSpec spec = probe_spec();
  spec.program = dir_ / "no-such-program.exe";
  auto child = start_process(spec);
  // The failure must come from start_process itself, not later as the exit status of a child.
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
    // The inner scope destroys the handle before the go file is written.
    auto child = start_process(spec);
    ASSERT_TRUE(child) << child.error().text;
  }
  EXPECT_FALSE(std::filesystem::exists(out_));
  test::write_text(dir_ / "go", "");
  // With the handle gone there is nothing to wait on, so the report file is awaited instead.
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

TEST_F(ProcessTest, LauncherStartsInItsRootWithOurEnvironment) {
  const std::string root = dir_ / "Kestrune root";
  std::filesystem::create_directories(root);
  std::filesystem::copy_file(probe_path(), root + "/KestruneLauncher.exe");
  // start_launcher takes only a folder, so the probe, copied under the launcher's name, gets its
  // instructions through the test's own environment.
  set_variable("KST_PROBE_OUT", out_);
  set_variable("KST_PROBE_SHOW", "KST_PROBE_MARK");
  set_variable("KST_PROBE_MARK", "inherited");
  // The blanks and the tab around the path must be trimmed, while the space inside "Kestrune root"
  // has to survive.
  EXPECT_TRUE(start_launcher("  " + root + " \t"));
  const std::optional<ChildReport> report = await_child_report(out_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(std::filesystem::equivalent(report->values.at("cwd"), root))
      << report->values.at("cwd");
  EXPECT_TRUE(report->arguments.empty());
  EXPECT_EQ(report->values.at("env:KST_PROBE_MARK"), "inherited");
}

TEST_F(ProcessTest, MissingLauncherIsNotStarted) {
  // The three cases are a folder without a launcher, a folder that does not exist, and a text that
  // is empty once trimmed.
  EXPECT_FALSE(start_launcher(dir_.path()));
  EXPECT_FALSE(start_launcher(dir_ / "missing"));
  EXPECT_FALSE(start_launcher("   "));
}

}  // namespace
}  // namespace kvn::host
