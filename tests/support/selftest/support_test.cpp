#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process/child.h"
#include "support/eventually.h"
#include "support/loopback_http.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/skip_report.h"
#include "support/tether.h"

namespace vrel::testing {
namespace {

std::string env(const char* name) {
  const char* value = ::getenv(name);
  return value ? value : "(unset)";
}

void set_then_fail() {
  ScopedEnv set("VREL_SUPPORT_TEST_A", "changed");
  ScopedEnv removed("VREL_SUPPORT_TEST_B", std::nullopt);
  ASSERT_EQ(env("VREL_SUPPORT_TEST_A"), "nothing like it");
}

TEST(EventuallyTest, PollsUntilTheEffectHoldsAndNoLonger) {
  int looks = 0;
  EXPECT_TRUE(eventually([&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
}

TEST(ScopedEnvTest, PutsBackTheOldValueAfterAFailedAssertion) {
  ScopedEnv b("VREL_SUPPORT_TEST_B", "kept");
  EXPECT_FATAL_FAILURE(set_then_fail(), "nothing like it");
  EXPECT_EQ(env("VREL_SUPPORT_TEST_A"), "(unset)");
  EXPECT_EQ(env("VREL_SUPPORT_TEST_B"), "kept");
  {
    ScopedEnv path = ScopedEnv::path_with("/first");
    EXPECT_EQ(env("PATH").rfind("/first:", 0), 0u);
  }
  EXPECT_NE(env("PATH").rfind("/first:", 0), 0u);
}

TEST(LoopbackHttpServerTest, ServesAndStopsAndRefusesAFailedBind) {
  {
    LoopbackHttpServer server([](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.path, "text/plain");
    });
    httplib::Client client("127.0.0.1", server.port());
    auto got = client.Put("/x", "", "text/plain");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "PUT /x");
    EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a");
  }
  // A server dropped at once still stops.
  {
    LoopbackHttpServer quick([](const httplib::Request&, httplib::Response&) {});
  }
  try {
    LoopbackHttpServer bad([](const httplib::Request&, httplib::Response&) {}, "192.0.2.300");
    ADD_FAILURE() << "bound to an address that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "loopback HTTP server: cannot bind to 192.0.2.300");
  }
}

TEST(ChildTetherTest, TheChildEndsWhenTheTetherGoes) {
  auto tether = std::make_unique<ChildTether>();
  base::process::Command loop;
  loop.program = "sh";
  loop.args = {"-c", tether->shell_loop()};
  auto child = base::process::spawn(loop);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  tether.reset();
  base::process::WaitOptions wait;
  wait.bound.deadline = base::system_clock().monotonic() + std::chrono::minutes(1);
  auto ended = child->wait(wait);
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  EXPECT_TRUE(ended->status.success());
}

void require_missing_peer() { VREL_REQUIRE_PEER("no such peer"); }

TEST(PeerTest, AMissingPeerFailsUnderCi) {
  ScopedEnv ci("VREL_CI", "1");
  EXPECT_TRUE(in_ci());
  EXPECT_FATAL_FAILURE(require_missing_peer(),
                       "a peer is missing, which fails under CI: no such peer");
  ScopedEnv off("VREL_CI", "0");
  EXPECT_FALSE(in_ci());
}

// ctest counts a program with skipped tests as passed unless the program says otherwise: it
// exits kSkipExitCode and lists each skipped test with its reason, but only when nothing failed.
TEST(SkipReportTest, AProgramWithSkippedTestsSaysSoUnlessOneFailed) {
  struct Case {
    const char* filter;
    int exit_code;
    const char* listed;
  };
  const Case cases[] = {
      {"Probe.Passes", 0, ""},
      {"Probe.Passes:Probe.Skips", kSkipExitCode,
       "vrel-skip: Probe.Skips: no such peer | second line\n"},
      {"Probe.Skips:Probe.Fails", 1, "vrel-skip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    base::process::Command probe;
    probe.program = VREL_SKIP_PROBE;
    probe.args = {std::string("--gtest_filter=") + c.filter};
    base::process::WaitOptions wait;
    wait.bound.deadline = base::system_clock().monotonic() + std::chrono::minutes(1);
    auto ran = base::process::run(probe, wait);
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    EXPECT_EQ(ran->status.code(), c.exit_code) << ran->out;
    if (c.exit_code == kSkipExitCode) {
      EXPECT_NE(ran->out.find(c.listed), std::string::npos) << ran->out;
    } else {
      EXPECT_EQ(ran->out.find("vrel-skip"), std::string::npos) << ran->out;
    }
  }
}

}  // namespace
}  // namespace vrel::testing
