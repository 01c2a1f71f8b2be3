#include "base/home/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vrel::base::home {
namespace {

// Puts HOME back as the test main left it, whatever a test did to it.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = getenv("HOME"); }
  void TearDown() override { setenv("HOME", saved_.c_str(), 1); }
  std::string saved_;
};

TEST_F(HomeTest, TakesHomeAsWritten) {
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path("relative/home"));
}

TEST_F(HomeTest, EmptyHomeMeansNoHome) {
  setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), std::nullopt);
}

TEST_F(HomeTest, UnsetHomeFallsBackToThePasswordDatabase) {
  unsetenv("HOME");
  passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    EXPECT_EQ(home_dir(), std::nullopt);
  } else {
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir));
  }
}

}  // namespace
}  // namespace vrel::base::home
