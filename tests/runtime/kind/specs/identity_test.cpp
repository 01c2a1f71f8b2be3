/*
 * Tests how IdentitySpec is read and validated; `env` is its only accepted type. Each case gives
 * the reader's expected message and, when that read succeeds, the validator's. A final check reads
 * a map with a repeated key and compares env() with the collapsed map.
 */
#include "runtime/kind/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "section_yaml.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

using testing::outcome;
using testing::read_spec;

// validate is left empty where the read fails, because it is then never compared.
struct Case {
  std::string body;
  std::string read;      // the reader's outcome
  std::string validate;  // the validation's, when the read succeeds
};

TEST(IdentityTest, ReadsAndValidatesTheEnvVariant) {
  // The first case shows that validation does not check the key pattern (MY-VAR passes) and that a
  // repeated key is allowed. Type errors name the kind of value and never print the value itself.
  const std::vector<Case> cases = {
      {"type: env\nenv: {GOOGLE_APPLICATION_CREDENTIALS: /k.json, MY-VAR: x, K: x, K: y}", "ok",
       "ok"},
      {"{env: {A: b}}", "missing field `type`", ""},
      {"{type: Env, env: {A: b}}", "unknown variant `Env`, expected `env`", ""},
      {"{type: env}", "missing field `env`", ""},
      {"{type: env, type: env, env: {A: b}}", "duplicate field `type`", ""},
      {"{type: env, env: {A: b}, env: {A: c}}", "duplicate field `env`", ""},
      {"[env]", "invalid type: sequence, expected internally tagged enum IdentitySpec", ""},
      {"{type: env, env: ~}", "invalid type: unit value, expected a map", ""},
      // Identity values are credentials: a wrong type is named, the value never shown.
      {"{type: env, env: {A: 90210}}", "invalid type: integer, expected a string", ""},
      {"{type: env, env: {A: true}}", "invalid type: boolean, expected a string", ""},
      {"{type: env, env: {A: [hunter2]}}", "invalid type: sequence, expected a string", ""},
      {"{type: env, env: {}, other: 1}", "ok",
       "invalid spec for kind Identity: spec.env must not be empty"},
      {"{type: env, env: {'': x, A: y}}", "ok",
       "invalid spec for kind Identity: spec.env keys must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    IdentitySpec spec;
    ASSERT_EQ(read_spec(c.body, spec), c.read);
    if (c.read == "ok") {
      EXPECT_EQ(outcome(spec.validate()), c.validate);
    }
  }
  IdentitySpec spec;
  // The repeated K keeps its last value, y, and the quoted '5' stays a string, "5".
  ASSERT_EQ(read_spec("{type: env, env: {K: x, K: y, B: '5'}}", spec), "ok");
  EXPECT_EQ(spec.env(), (subprocess::EnvMap{{"B", "5"}, {"K", "y"}}));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
