/*
 * Checks where home_dir() finds the home directory. A set HOME is returned exactly as written,
 * even when relative, and an empty HOME gives no directory. An unset HOME falls back to the
 * current user's password-database entry. ScopedEnv sets or clears HOME for the length of each
 * test.
 */
#include "base/home/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace vrel::base::home {
namespace {
namespace VREL_UNITY_ID {

using vrel::testing::ScopedEnv;

TEST(HomeTest, TakesHomeAsWritten) {
  ScopedEnv home("HOME", "relative/home");
  EXPECT_EQ(home_dir(), std::filesystem::path("relative/home"));
}

TEST(HomeTest, EmptyHomeMeansNoHome) {
  ScopedEnv home("HOME", "");
  EXPECT_EQ(home_dir(), std::nullopt);
}

TEST(HomeTest, UnsetHomeFallsBackToThePasswordDatabase) {
  ScopedEnv home("HOME", std::nullopt);
  passwd* entry = getpwuid(getuid());
  // The expectation follows the same rule as the code under test: a missing entry, a missing
  // directory or an empty one all yield nullopt.
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    EXPECT_EQ(home_dir(), std::nullopt);
  } else {
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir));
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::home
