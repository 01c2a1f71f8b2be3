/*
 * Tests how a child process's environment is built. Only a fixed set of variables is copied from
 * the parent. An optional base map is laid over them unexpanded, and an env map goes over that
 * with ${NAME} references expanded against the parent alone. Most cases pass a fixed parent map to
 * build_subprocess_env_from, so results are deterministic. One test uses build_subprocess_env to
 * show that the live process environment is read at each build.
 */
#include "runtime/subprocess/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace vrel::runtime::subprocess {
namespace {
namespace VREL_UNITY_ID {

// The outcome of a build: the map as "k=v" lines, or "error: <display text>".
std::string outcome(const base::Result<EnvMap, SubprocessEnvError>& built) {
  // A failed build is rendered with its error text, so success and failure both compare as single
  // strings.
  if (!built.ok()) return "error: " + built.error().to_string();
  std::string out;
  // Expected strings list keys in sorted order (B, C, HOME, LANG, PATH, USER), so this loop
  // depends on the map iterating by key.
  for (const auto& [k, v] : *built) out += k + "=" + v + "\n";
  return out;
}

// Lowercase "home" beside HOME shows that lookup is case-sensitive. A's value looks like a
// reference, to show that expanded text is not rescanned. SECRET is never inherited but can still
// be referenced.
const EnvMap kParent = {
    {"PATH", "/usr/bin"}, {"HOME", "/home/u"}, {"USER", "u"},     {"LANG", ""},
    {"SECRET", "s3"},     {"EMPTY", ""},       {"home", "lower"}, {"A", "${B}"},
};

TEST(BuildSubprocessEnvTest, InheritsOnlyTheListedVariables) {
  // TZ is absent from the parent, so from the result; LANG is held although empty; SECRET and
  // the other parent variables never reach the child on their own.
  EXPECT_EQ(outcome(build_subprocess_env_from(kParent, nullptr, nullptr)),
            "HOME=/home/u\nLANG=\nPATH=/usr/bin\nUSER=u\n");
  // An empty env map must give exactly the same result as passing no map.
  EnvMap empty;
  EXPECT_EQ(outcome(build_subprocess_env_from(kParent, nullptr, &empty)),
            outcome(build_subprocess_env_from(kParent, nullptr, nullptr)));
  // Every inherited variable, and nothing else.
  EnvMap full;
  for (std::string_view name : kInheritedVariables) full[std::string(name)] = "v";
  full["OTHER"] = "x";
  auto built = build_subprocess_env_from(full, nullptr, nullptr);
  ASSERT_TRUE(built.ok());
  // Nine is the count of distinct names in kInheritedVariables; OTHER, though present in the
  // parent, is dropped.
  EXPECT_EQ(built->size(), 9u);
  EXPECT_FALSE(built->contains("OTHER"));
}

TEST(BuildSubprocessEnvTest, ExpandsReferencesFromTheParentOnly) {
  struct Case {
    std::string value;
    std::string expected;  // the value of X, or the error
  };
  // Only the ${...} form is a reference; a lone $ or bare braces pass through. In "$${HOME}" the
  // first $ stays literal and the rest expands, giving "$/home/u". A name runs to the first }, so
  // "${A${B}}" yields the name "A${B", which fails the name rule.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"$HOME", "$HOME"},
      {"a$$b", "a$$b"},
      {"cost $5", "cost $5"},
      {"}", "}"},
      {"{x}", "{x}"},
      {"$${HOME}", "$/home/u"},
      {"${HOME}/${USER}", "/home/u/u"},
      {"${home}", "lower"},
      {"<${EMPTY}>", "<>"},
      // An expanded value is not scanned again.
      {"${A}", "${B}"},
      {"${}", "error: invalid ${...} template: invalid variable name '' in ${...} template"},
      {"${ HOME }",
       "error: invalid ${...} template: invalid variable name ' HOME ' in ${...} template"},
      {"${A${B}}",
       "error: invalid ${...} template: invalid variable name 'A${B' in ${...} template"},
      {"${1A}", "error: invalid ${...} template: invalid variable name '1A' in ${...} template"},
      {"${HOME", "error: invalid ${...} template: unclosed '${' template"},
      {"x${", "error: invalid ${...} template: unclosed '${' template"},
      {"${NOPE}", "error: undefined environment variable 'NOPE' referenced in ${...} template"},
      // Inherited names are looked up case-sensitively in the full parent environment.
      {"${SECRET}", "s3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EnvMap env = {{"X", c.value}};
    auto built = build_subprocess_env_from(kParent, nullptr, &env);
    // On failure the error text is compared instead, so at("X") is never reached for a missing
    // entry.
    std::string got = built.ok() ? built->at("X") : "error: " + built.error().to_string();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(BuildSubprocessEnvTest, MapEntriesReplaceInheritedOnesButAreNotVisibleToReferences) {
  // ${PATH} resolves to the parent's /usr/bin even though this map replaces PATH.
  EnvMap path = {{"PATH", "/opt/bin:${PATH}"}};
  auto built = build_subprocess_env_from(kParent, nullptr, &path);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->at("PATH"), "/opt/bin:/usr/bin");

  // Z2 cannot see Z1 from the same map, because references resolve only against the parent.
  EnvMap own = {{"Z1", "x"}, {"Z2", "${Z1}"}};
  EXPECT_EQ(outcome(build_subprocess_env_from(kParent, nullptr, &own)),
            "error: undefined environment variable 'Z1' referenced in ${...} template");

  EnvMap bad_key = {{"MY-VAR", "x"}};
  EXPECT_EQ(outcome(build_subprocess_env_from(kParent, nullptr, &bad_key)),
            "error: invalid environment variable name 'MY-VAR': must match "
            "[A-Za-z_][A-Za-z0-9_]*");
}

TEST(BuildSubprocessEnvTest, BaseMapGoesBetweenInheritedAndEnvUnexpanded) {
  // Base replaces the inherited HOME and keeps its own ${HOME} literal. The env entry C overrides
  // base C and expands to the parent's USER "u".
  EnvMap base = {{"HOME", "/base"}, {"B", "${HOME}"}, {"C", "base"}};
  EnvMap env = {{"C", "${USER}"}};
  EXPECT_EQ(outcome(build_subprocess_env_from(kParent, &base, &env)),
            "B=${HOME}\nC=u\nHOME=/base\nLANG=\nPATH=/usr/bin\nUSER=u\n");
  // Base keys go through the same name check as env keys.
  EnvMap bad_base = {{"A=B", "x"}};
  EXPECT_EQ(outcome(build_subprocess_env_from(kParent, &bad_base, nullptr)),
            "error: invalid environment variable name 'A=B': must match "
            "[A-Za-z_][A-Za-z0-9_]*");
}

TEST(BuildSubprocessEnvTest, ReadsTheProcessEnvironmentAtEveryBuild) {
  EnvMap env = {{"X", "${VREL_ENV_TEST_VALUE}"}};
  // Holding ScopedEnv in an optional lets the variable be set, restored and unset between builds.
  std::optional<vrel::testing::ScopedEnv> value;
  value.emplace("VREL_ENV_TEST_VALUE", "one");
  auto first = build_subprocess_env(&env);
  value.reset();
  value.emplace("VREL_ENV_TEST_VALUE", "two");
  // The two-argument form takes the base map first; here there is none.
  auto second = build_subprocess_env(nullptr, &env);
  value.reset();
  value.emplace("VREL_ENV_TEST_VALUE", std::nullopt);
  auto third = build_subprocess_env(&env);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->at("X"), "one");
  EXPECT_EQ(second->at("X"), "two");
  // A variable that is only referenced is not copied into the child.
  EXPECT_FALSE(second->contains("VREL_ENV_TEST_VALUE"));
  // The test main points HOME at its own directory; the build sees it.
  EXPECT_EQ(second->at("HOME"), getenv("HOME"));
  EXPECT_EQ(outcome(third),
            "error: undefined environment variable 'VREL_ENV_TEST_VALUE' referenced in ${...} "
            "template");
}

TEST(EnvNameTest, FollowsTheAsciiIdentifierRule) {
  for (std::string_view name : {"_", "a1", "X_Y", "PATH", "__x9"}) {
    EXPECT_TRUE(is_valid_env_name(name)) << name;
  }
  // Non-ASCII bytes fail even when they spell a valid UTF-8 letter.
  for (std::string_view name : {"", "1A", "MY-VAR", "A.B", "\xC3\x89", "A B", "A=B", "a\xC3\xA9"}) {
    EXPECT_FALSE(is_valid_env_name(name)) << name;
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::subprocess
