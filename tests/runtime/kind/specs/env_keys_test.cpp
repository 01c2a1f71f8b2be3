// The resource-file check of env map keys: the first invalid key names the kind and the field.
#include "runtime/kind/env_keys.h"

#include <gtest/gtest.h>

#include <variant>

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

TEST(ValidateEnvKeysTest, NamesTheKindAndFieldOfTheFirstBadKey) {
  EXPECT_TRUE(validate_env_keys({{"OK", "${not checked"}}, "Sync", "run.env").ok());
  auto failed = validate_env_keys({{"OK", "1"}, {"MY-VAR", "x"}}, "Sync", "post.env");
  ASSERT_FALSE(failed.ok());
  const auto* spec = std::get_if<InvalidSpec>(&failed.error().cause());
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->kind, "Sync");
  EXPECT_EQ(spec->message,
            "post.env: invalid environment variable name 'MY-VAR': must match "
            "[A-Za-z_][A-Za-z0-9_]*");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
