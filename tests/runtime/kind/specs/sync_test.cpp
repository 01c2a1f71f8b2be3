/*
 * Tests SyncSpec: an optional pre step, a required run step, an optional post step, and optional
 * identity and timeout. Each step is a Command SyncStep with args, env, identity and timeout. Read
 * and validate tests use tagged mode through read_spec. Write tests render the compiled form with
 * write_under and read it back in both modes. The last test shows that direct mode takes any
 * scalar as text, and that its failures name the key path and position.
 */
#include "runtime/kind/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "section_yaml.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

using testing::outcome;
using testing::read_spec;
using testing::read_value;
using testing::write_under;
namespace yaml = base::yaml;

// One body and the exact text expected: "ok" or a message.
struct Case {
  std::string body;
  std::string expected;
};

// The smallest valid run step. It is prepended to bodies that test other keys, and using it twice
// produces a repeated run key.
const std::string kRun = "run: {type: Command, args: [make]}\n";

// The pre step also carries retries: 3; the reader accepts it, and no field is checked for it.
TEST(SyncReadTest, ReadsStepsAndOptionalKeys) {
  SyncSpec spec;
  ASSERT_EQ(read_spec(R"(pre:
  type: Command
  args: [echo, "5", ""]
  env: {A: x, A: "${HOME}"}
  identity: deployer
  timeout: 90s
  retries: 3
run: {type: Command, args: [make]}
post: ~
identity: owner
timeout: 1h
)",
                      spec),
            "ok");
  ASSERT_TRUE(spec.pre);
  EXPECT_EQ(spec.pre->args, (std::vector<std::string>{"echo", "5", ""}));
  // The repeated A keeps its last value, and "${HOME}" stays unexpanded.
  EXPECT_EQ(spec.pre->env, (subprocess::EnvMap{{"A", "${HOME}"}}));
  EXPECT_EQ(spec.pre->identity, "deployer");
  EXPECT_EQ(spec.pre->timeout->text(), "90s");
  EXPECT_EQ(spec.run.args, (std::vector<std::string>{"make"}));
  EXPECT_TRUE(spec.run.env.empty());
  EXPECT_FALSE(spec.post);
  EXPECT_EQ(spec.identity, "owner");
  // 1h is read as 3600 seconds.
  EXPECT_EQ(spec.timeout->secs(), 3600u);
  EXPECT_EQ(outcome(spec.validate()), "ok");
}

TEST(SyncReadTest, ReportsTheReadersMessages) {
  // The type name is case-sensitive (command fails). A null args element fails in tagged mode.
  // identity must be a string, and a quoted '5' passes.
  const std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected struct SyncSpec"},
      {"{}", "missing field `run`"},
      {"pre: ~\npost: ~", "missing field `run`"},
      {"run: x", "invalid type: string \"x\", expected struct SyncStep"},
      {"run: {}", "missing field `type`"},
      {"run: {args: [a]}", "missing field `type`"},
      {"run: {type: Command}", "missing field `args`"},
      {"run: {type: command, args: [a]}", "unknown variant `command`, expected `Command`"},
      {"run: {type: 1, args: [a]}", "invalid type: integer `1`, expected string or map"},
      {"run: {type: Command, args: [5]}", "invalid type: integer `5`, expected a string"},
      {"run: {type: Command, args: [~]}", "invalid type: unit value, expected a string"},
      {"run: {type: Command, args: a}", "invalid type: string \"a\", expected a sequence"},
      {"run: {type: Command, args: [a], env: {A: 5}}",
       "invalid type: integer `5`, expected a string"},
      {"run: {type: Command, args: [a], env: [A]}", "invalid type: sequence, expected a map"},
      {"run: {type: Command, args: [a], env: ~}", "invalid type: unit value, expected a map"},
      {"run: {type: Command, args: [a], args: [b]}", "duplicate field `args`"},
      {kRun + kRun, "duplicate field `run`"},
      {kRun + "identity: 5", "invalid type: integer `5`, expected a string"},
      {kRun + "identity: true", "invalid type: boolean `true`, expected a string"},
      {kRun + "identity: '5'\npre: ~\npost: null\ntimeout: ~\nretries: 3", "ok"},
      {kRun + "timeout: 5", "invalid type: integer `5`, expected a string"},
      {kRun + "timeout: soon", Duration::parse("soon").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_spec<SyncSpec>(c.body), c.expected);
  }
}

TEST(SyncValidateTest, ChecksPresentStepsInStageOrder) {
  // Empty args read fine but fail validation.
  const std::string empty_args = "{type: Command, args: []}";
  // Only steps that are present are checked, in the order pre, run, post, and the first failure is
  // named with its stage. An empty argument string passes, because only an empty list is rejected.
  const std::vector<Case> cases = {
      {kRun, "ok"},
      {kRun + "pre: ~", "ok"},
      {"run: {type: Command, args: ['']}", "ok"},
      {kRun + "post: " + empty_args, "invalid spec for kind Sync: post.args must not be empty"},
      {"pre: " + empty_args + "\nrun: " + empty_args,
       "invalid spec for kind Sync: pre.args must not be empty"},
      {"run: {type: Command, args: [a], env: {MY-VAR: x}}",
       "invalid spec for kind Sync: run.env: invalid environment variable name 'MY-VAR': must "
       "match [A-Za-z_][A-Za-z0-9_]*"},
      // Values are resolved only when a child starts.
      {"run: {type: Command, args: [a], env: {A: '${'}}", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SyncSpec spec;
    ASSERT_EQ(read_spec(c.body, spec), "ok");
    EXPECT_EQ(outcome(spec.validate()), c.expected);
  }
  // The stage name passed in becomes the message prefix; a default SyncStep has no args, so it
  // fails.
  EXPECT_EQ(outcome(SyncStep{}.validate("post")),
            "invalid spec for kind Sync: post.args must not be empty");
}

TEST(SyncWriteTest, WritesTheCompiledFormAndReadsItBack) {
  SyncSpec only_run;
  only_run.run.args = {"make"};

  SyncSpec full;
  // Positional fields: type, args, env, identity, timeout. The args "5", "true" and "" test
  // quoting, and env is listed B before A.
  full.pre = SyncStep{StepType::kCommand,
                      {"echo", "5", "true", ""},
                      {{"B", "~"}, {"A", "x"}},
                      "deployer",
                      Duration::parse("90s").value()};
  full.run.args = {"run", "a\nb"};
  full.post = SyncStep{StepType::kCommand, {"cleanup"}, {}, {}, {}};
  // An identity of "null" must be quoted on write so it reads back as text.
  full.identity = "null";
  full.timeout = Duration::parse("1h 30m").value();

  struct WriteCase {
    SyncSpec spec;
    std::string written;
  };
  // pre and post are written as null when absent, while top-level identity and timeout are left
  // out. Env is written as {} when empty, and its keys come out as A then B.
  const std::vector<WriteCase> cases = {
      {only_run,
       "sync:\n  pre: null\n  run:\n    type: Command\n    args:\n    - make\n    env: {}\n"
       "  post: null\n"},
      {full,
       "sync:\n"
       "  pre:\n    type: Command\n    args:\n    - echo\n    - '5'\n    - 'true'\n    - ''\n"
       "    env:\n      A: x\n      B: '~'\n    identity: deployer\n    timeout: 90s\n"
       "  run:\n    type: Command\n    args:\n    - run\n    - |-\n      a\n      b\n    env: {}\n"
       "  post:\n    type: Command\n    args:\n    - cleanup\n    env: {}\n"
       "  identity: 'null'\n  timeout: 1h 30m\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.written);
    std::string text = write_under("sync", c.spec);
    EXPECT_EQ(text, c.written);
    for (auto mode : {yaml::Mode::kDirect, yaml::Mode::kTagged}) {
      SyncSpec back;
      // Both modes must read back a spec equal to the one written.
      ASSERT_EQ(read_value(mode, "sync", text, back), "ok");
      EXPECT_EQ(back, c.spec);
    }
  }
}

TEST(SyncWriteTest, CompiledReaderTakesScalarsAsTextAndLocatesFailures) {
  SyncSpec spec;
  // Direct mode takes integer and boolean scalars as text, 1 as "1" and true as "true", whereas
  // tagged mode rejected args: [5].
  ASSERT_EQ(read_value(yaml::Mode::kDirect, "sync",
                       "sync:\n  run: {type: Command, args: [1, true], env: {A: 2}}\n", spec),
            "ok");
  EXPECT_EQ(spec.run.args, (std::vector<std::string>{"1", "true"}));
  EXPECT_EQ(spec.run.env.at("A"), "2");

  const std::vector<Case> cases = {
      {"sync:\n  run: x\n",
       "sync.run: invalid type: string \"x\", expected struct SyncStep at line 2 column 8"},
      {"sync:\n  pre: null\n", "sync: missing field `run` at line 2 column 3"},
      {"sync:\n  run:\n    type: Command\n    args: [a]\n    args: [b]\n",
       "sync.run: duplicate field `args` at line 5 column 5"},
      {"sync:\n  run:\n    type: command\n",
       "sync.run.type: unknown variant `command`, expected `Command` at line 3 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // spec is reused; only the message is compared.
    EXPECT_EQ(read_value(yaml::Mode::kDirect, "sync", c.body, spec), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
