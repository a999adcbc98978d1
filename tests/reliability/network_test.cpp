// Network faults between the setup program and nginx, made by our TLS proxy (kst-fault-proxy)
// that takes the variant's port while nginx moves to another one. Every spoiled exchange must
// either be retried to a correct installation or end with the network failure code, after which
// the next run resumes. Cases that wait out a 60-second limit more than once run in the soak
// (KST_SOAK=1, `./kst soak`).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "build_paths.h"
#include "child.h"
#include "https_test_server.h"
#include "install/driver.h"
#include "raw_https_server.h"
#include "setup_runner.h"

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kServer = kContent + "/server";
const std::string kPki = kBuild + "/test-pki";

int variant_port() {
  const std::string url = read_text(kBuild + "/setup-e2e/content-url.txt");
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

bool port_open(int port) {
  const std::string probe =
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null";
  return std::system(probe.c_str()) == 0;
}

// Figures for the report, one line each, gathered from the test output.
void figure(const std::string& name, const std::string& text) {
  std::printf("[ figure ] %s: %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
}

struct ProxyLog {
  long passed = 0, spoiled = 0;
  std::uint64_t bytes_passed = 0;
  std::uint64_t bytes = 0;  // of every range, spoiled or not
};

ProxyLog read_proxy_log(const std::string& path) {
  ProxyLog log;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line.substr(line.rfind('"') + 1));
    std::string what;
    std::uint64_t bytes = 0;
    fields >> what >> bytes;
    log.bytes += bytes;
    if (what == "passed") {
      ++log.passed;
      log.bytes_passed += bytes;
    } else {
      ++log.spoiled;
    }
  }
  return log;
}

class NetworkFaults : public ::testing::Test {
 protected:
  // nginx leaves the variant's port to the proxy for the whole suite.
  static void SetUpTestSuite() {
    content_fixture("stop");
    // The fixture's stop ends nginx's master; its workers may keep the port for as long as
    // their keep-alive connections last. They are this build's own (the port is fixed per build
    // folder): end them by their process ids.
    const std::string port = std::to_string(variant_port());
    std::system(("ss -Hltnp 'sport = :" + port + "' | grep -o 'pid=[0-9]*' | cut -d= -f2 | " +
                 "sort -u | xargs -r kill -9")
                    .c_str());
    for (int i = 0; i < 300 && port_open(variant_port()); ++i) std::this_thread::sleep_for(50ms);
    const std::string start =
        std::string(source_dir()) + "/tests/fixtures/content-server.sh start " + kServer + " " +
        kContent + "/served " + kPki + "/localhost.pem " + kPki + "/localhost.key";
    ASSERT_EQ(std::system(("env -u KST_CONTENT_PORT " + start).c_str()), 0);
    upstream_ = std::atoi(read_text(kServer + "/port").c_str());
    start_command_ = start;
  }
  static void TearDownTestSuite() { content_fixture("restart"); }

  void SetUp() override {
    ASSERT_TRUE(content_fixture("reset"));
    home_ = dir_ / "home";
    stdfs::create_directories(home_);
    root_ = dir_ / "Games/KST";
  }
  void TearDown() override { stop_proxy(); }

  void start_proxy(const std::vector<std::string>& fault) {
    stop_proxy();
    ++proxy_runs_;
    proxy_log_ = dir_ / ("proxy-" + std::to_string(proxy_runs_) + ".log");
    std::vector<std::string> argv{fault_proxy_program(),
                                  "--listen",
                                  std::to_string(variant_port()),
                                  "--upstream",
                                  std::to_string(upstream_),
                                  "--cert",
                                  kPki + "/localhost.pem",
                                  "--key",
                                  kPki + "/localhost.key",
                                  "--ca",
                                  kPki + "/ca.pem"};
    argv.insert(argv.end(), fault.begin(), fault.end());
    // The port may stay taken for a while after nginx has left it: try again until it is free.
    for (int attempt = 0; attempt < 40; ++attempt) {
      proxy_ = std::make_unique<RunningChild>(
          argv, ChildOptions().streams(Stream::File, Stream::Inherit, proxy_log_));
      ASSERT_TRUE(proxy_->started());
      bool ended = false;
      for (int i = 0; i < 100 && !port_open(variant_port()) && !ended; ++i) {
        std::this_thread::sleep_for(50ms);
        ended = !proxy_->running();
      }
      if (!ended) break;
      proxy_.reset();
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(proxy_) << "the proxy could not take the port";
    ASSERT_TRUE(port_open(variant_port())) << "the proxy did not start";
  }

  void stop_proxy() { proxy_.reset(); }

  int install() { return run_program({setup_e2e_program(), "--quiet", "--root", root_}, home_); }

  // Runs the installer; returns its exit code and how long it took.
  std::pair<int, double> timed_install() {
    const auto begin = Clock::now();
    const int code = install();
    return {code, std::chrono::duration<double>(Clock::now() - begin).count()};
  }

  void expect_installed() {
    EXPECT_EQ(file_digests(root_ + "/packages/launcher/1"), file_digests(kContent + "/launcher-1"));
    EXPECT_EQ(file_digests(root_ + "/packages/game/1"), file_digests(kContent + "/game-1"));
    for (const auto& [path, what] : snapshot(root_)) {
      EXPECT_EQ(path.find(".stage-"), std::string::npos) << path;
      EXPECT_EQ(path.find(".trash-"), std::string::npos) << path;
      EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
    }
  }

  static inline int upstream_ = 0;
  static inline std::string start_command_;
  TempDir dir_;
  std::string home_, root_, proxy_log_;
  std::unique_ptr<RunningChild> proxy_;
  int proxy_runs_ = 0;
};

TEST_F(NetworkFaults, SpoiledRangesAreRetriedToACorrectInstallation) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;
  };
  for (const Case& c : std::vector<Case>{
           {"connection ends after the head", {"--fault", "reset", "--every", "2", "--first", "1"}},
           {"a burst of 503", {"--fault", "503", "--first", "3"}},
           {"truncated bodies", {"--fault", "truncate", "--first", "2"}},
       }) {
    remove_all(root_);
    start_proxy(c.fault);
    const auto [code, seconds] = timed_install();
    EXPECT_EQ(code, 0) << c.name;
    expect_installed();
    const ProxyLog log = read_proxy_log(proxy_log_);
    EXPECT_GT(log.spoiled, 0) << c.name;
    figure(c.name, "exit " + std::to_string(code) + ", " + std::to_string(log.spoiled) +
                       " spoiled and " + std::to_string(log.passed) + " passed ranges, " +
                       std::to_string(seconds) + " s");
  }
}

TEST_F(NetworkFaults, AServerThatDiesMidInstallFailsAndTheNextRunResumes) {
  start_proxy({"--fault", "none"});
  ASSERT_EQ(install(), 0);
  const std::uint64_t full = read_proxy_log(proxy_log_).bytes_passed;
  remove_all(root_);

  // After the first range (the launcher's) every pack request fails, as from a server going down.
  start_proxy({"--fault", "503", "--after", "1"});
  EXPECT_EQ(install(), 226);
  const std::uint64_t before = read_proxy_log(proxy_log_).bytes_passed;
  start_proxy({"--fault", "none"});
  EXPECT_EQ(install(), 0);
  expect_installed();
  const std::uint64_t after = read_proxy_log(proxy_log_).bytes_passed;
  EXPECT_LT(after, full);
  figure("server down mid-install", "full install " + std::to_string(full) + " B; failed run got " +
                                        std::to_string(before) + " B; the resumed run fetched " +
                                        std::to_string(after) + " B");
}

TEST_F(NetworkFaults, RangesAnsweredWrongAreRefused) {
  struct Case {
    const char* name;
    const char* fault;
    int exit;
  };
  for (const Case& c : std::vector<Case>{
           {"200 with the whole pack", "whole", 226},
           {"a body without end", "endless", 207},
       }) {
    remove_all(root_);
    start_proxy({"--fault", c.fault});
    const auto [code, seconds] = timed_install();
    EXPECT_EQ(code, c.exit) << c.name;
    EXPECT_FALSE(stdfs::exists(root_ + "/packages/launcher/1")) << c.name;
    figure(c.name, "exit " + std::to_string(code) + ", " + std::to_string(seconds) + " s");
  }
}

TEST_F(NetworkFaults, ServerRestartsDuringTheInstall) {
  start_proxy({"--fault", "slow", "--rate", "400000"});
  int restarts = 0;
  std::thread restarter([&] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(1500ms);
      std::system(
          ("KST_CONTENT_PORT=" + std::to_string(upstream_) + " " + start_command_ + " > /dev/null")
              .c_str());
      ++restarts;
    }
  });
  const auto [code, seconds] = timed_install();
  restarter.join();
  EXPECT_TRUE(code == 0 || code == 226) << code;
  start_proxy({"--fault", "none"});
  const int second = code == 0 ? 0 : install();
  EXPECT_EQ(second, 0);
  expect_installed();
  figure("nginx restarted twice mid-install", "first run exit " + std::to_string(code) + " after " +
                                                  std::to_string(seconds) + " s, then exit " +
                                                  std::to_string(second));
}

TEST_F(NetworkFaults, AStalledBodyIsGivenUpAfterTheBodyLimitAndRetried) {
  start_proxy({"--fault", "stall", "--first", "1", "--stall", "90"});
  const auto [code, seconds] = timed_install();
  EXPECT_EQ(code, 0);
  expect_installed();
  figure("one stalled range",
         "exit " + std::to_string(code) + " after " + std::to_string(seconds) + " s");
}

// A range whose body never stalls but drips far below any useful rate is cut once its average
// over the rate window falls short of the floor, and the next attempt completes the install.
TEST_F(NetworkFaults, ADrippingRangeIsCutAndRetried) {
  // The launcher's one small range passes; the first of the game's drips.
  start_proxy({"--fault", "drip", "--after", "1", "--first", "1"});
  const auto [code, seconds] = timed_install();
  EXPECT_EQ(code, 0);
  expect_installed();
  const ProxyLog log = read_proxy_log(proxy_log_);
  EXPECT_EQ(log.spoiled, 1);
  // The dripped range was asked for again (path and range as logged, then "passed").
  const std::string text = read_text(proxy_log_);
  const std::size_t drip = text.find(" drip ");
  ASSERT_NE(drip, std::string::npos);
  const std::string request = text.substr(0, drip).substr(text.rfind('\n', drip) + 1);
  EXPECT_NE(text.find(request + " passed", drip), std::string::npos) << text;
  figure("one dripping range",
         "exit " + std::to_string(code) + " after " + std::to_string(seconds) + " s");
}

// Stop while the install waits on a server that took the connection or the request and never
// answers: the driver's cancel flag ends the install with the cancel code, wherever it waits.
TEST_F(NetworkFaults, StopEndsTheInstallWhereverItWaitsOnTheServer) {
  const std::string home = dir_ / "driver-home";
  stdfs::create_directories(home);
  test::ScopedEnv home_env("HOME", home.c_str());
  test::ScopedEnv xdg_env("XDG_DATA_HOME", nullptr);
  installer::DriverSettings settings = installer::default_settings();
  settings.trust_roots_text = read_text(kBuild + "/setup-e2e/trust-roots.txt");
  settings.root_store = std::make_shared<const RootStore>(RootStore{read_text(kPki + "/ca.pem")});
  settings.register_installation = [](const std::string&) {
    return installer::InstallResult::success();
  };

  // Runs the driver, raises the flag once `waiting` holds, and gives the driver's answer.
  auto stopped_install = [&](const std::string& url, const std::function<bool()>& waiting) {
    settings.content_url = url;
    CancelFlag cancel{false};
    auto run = std::async(std::launch::async,
                          [&] { return installer::run_install(settings, root_, {}, cancel); });
    while (!waiting() && run.wait_for(50ms) == std::future_status::timeout) {
    }
    const auto begin = Clock::now();
    cancel = true;
    const installer::InstallResult result = run.get();
    figure("stopped", std::to_string(std::chrono::duration<double>(Clock::now() - begin).count()) +
                          " s from the flag to the end");
    return result;
  };

  {
    // Accepts the connection and never begins TLS.
    test::RawHttpsServer mute([](const std::string&) { return std::nullopt; }, /*tls=*/false);
    EXPECT_EQ(stopped_install(mute.base_url(), [&] { return mute.connection_count() > 0; }),
              installer::InstallResult(installer::codes::kCancelled))
        << "connecting";
  }
  const std::string url = read_text(kBuild + "/setup-e2e/content-url.txt");
  const std::string content_url = url.substr(0, url.find_last_not_of("\n") + 1);
  for (const char* kind : {"pointer", "manifest", "signature", "pack"}) {
    remove_all(root_);
    start_proxy({"--fault", "hang", "--hang", kind});
    const auto held = [&] { return read_text(proxy_log_).find(" hang ") != std::string::npos; };
    EXPECT_EQ(stopped_install(content_url, held),
              installer::InstallResult(installer::codes::kCancelled))
        << kind;
    EXPECT_TRUE(held()) << kind << ": the install ended before it reached the held request";
  }
}

TEST_F(NetworkFaults, SoakEveryBodyStallsAndTheInstallEnds) {
  if (std::getenv("KST_SOAK") == nullptr) GTEST_SKIP() << "waits out the body limit 4 times: soak";
  start_proxy({"--fault", "stall", "--stall", "600"});
  const auto [code, seconds] = timed_install();
  EXPECT_EQ(code, 226);
  figure("every range stalls",
         "exit " + std::to_string(code) + " after " + std::to_string(seconds) + " s");
  start_proxy({"--fault", "none"});
  EXPECT_EQ(install(), 0);
  expect_installed();
}

TEST_F(NetworkFaults, SoakASlowButSteadyServerCompletes) {
  if (std::getenv("KST_SOAK") == nullptr) GTEST_SKIP() << "takes minutes at 50 KB/s: soak";
  start_proxy({"--fault", "slow", "--rate", "51200"});
  const auto [code, seconds] = timed_install();
  EXPECT_EQ(code, 0);
  expect_installed();
  const ProxyLog log = read_proxy_log(proxy_log_);
  figure("50 KB/s per connection", "exit " + std::to_string(code) + " after " +
                                       std::to_string(seconds) + " s, " +
                                       std::to_string(log.bytes) + " B");
}

}  // namespace
}  // namespace kvn::test
