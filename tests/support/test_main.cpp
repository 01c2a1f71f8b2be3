// Runs every test program inside a fresh temporary directory with HOME pointing below it, so no
// test touches the real home or the directory it was started from, and with loopback addresses
// kept clear of any proxy. A program that passes with tests skipped lists them with their reasons
// and exits with kSkipExitCode, which ctest reports as skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "support/skip_report.h"
#include "support/temp_dir.h"

namespace vrel::testing {
namespace {
std::filesystem::path g_root;
}

const std::filesystem::path& test_root() { return g_root; }

}  // namespace vrel::testing

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vrel-test.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return 2;
  vrel::testing::g_root = templ;
  std::filesystem::create_directories(vrel::testing::g_root / "home");
  std::filesystem::create_directories(vrel::testing::g_root / "work");
  setenv("HOME", (vrel::testing::g_root / "home").c_str(), 1);
  // Fake peers listen on loopback addresses; a proxy configured on the machine must never stand
  // between them and the client. Set before any thread starts, and for the whole program.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  if (chdir((vrel::testing::g_root / "work").c_str()) != 0) return 2;

  ::testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 &&
      vrel::testing::report_skipped_tests(*::testing::UnitTest::GetInstance(), std::cout)) {
    rc = vrel::testing::kSkipExitCode;
  }
  std::error_code ec;
  std::filesystem::remove_all(vrel::testing::g_root, ec);
  return rc;
}
