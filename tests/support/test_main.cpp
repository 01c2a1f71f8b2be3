// Runs every test program inside a fresh temporary directory with HOME pointing below it, so no
// test touches the real home or the directory it was started from, and with loopback addresses
// kept clear of any proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
  std::error_code ec;
  std::filesystem::remove_all(vrel::testing::g_root, ec);
  return rc;
}
