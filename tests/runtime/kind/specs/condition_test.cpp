/*
 * Tests how condition specs are read, validated and written. A spec is a sequence of
 * DesiredCondition entries, and the `type` key picks the variant: Freshness, SQL or Command. Read
 * tests go through the shared helpers, which indent the body under `spec`, read it in tagged mode
 * and return "ok" or the reader's message. Validation tests first require a clean read, then
 * compare the outcome() text. Write tests serialize one condition under `c` and read the text back
 * in both modes. The last test reads compiled-asset text in direct mode, where each message also
 * carries the key path and a line and column.
 */
#include "runtime/kind/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/cron/cron_schedule.h"
#include "section_yaml.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

using testing::outcome;
using testing::read_spec;
using testing::read_value;
using testing::write_under;

// Unwraps a parsed duration; it is only given texts that parse, so a test never depends on a parse
// error here.
Duration dur(std::string_view text) { return Duration::parse(text).value(); }

// One YAML body and the exact text expected: "ok" on success, otherwise the reader's or
// validator's message.
struct Case {
  std::string body;
  std::string expected;
};

// One list holds every variant. The Command entry shows that an unknown key like description is
// skipped, a repeated env key keeps its last value, and "${HOME}" stays as written.
TEST(ConditionsReadTest, ReadsEveryVariantWithItsKeys) {
  ConditionsSpec spec;
  ASSERT_EQ(read_spec(R"(- type: Freshness
  name: fresh
  maxAge: 1h 30m
  interval: 5m
  checkAt: "*/5 * * * *"
  column: updated_at
  evaluateCacheTtl: 10m
  timeout: 30s
- type: SQL
  name: rows
  query: select count(*) > 0 from t
- type: Command
  description: ignored
  name: probe
  run: [test, -f, "5"]
  env: {A: x, A: y, B: "${HOME}"}
  identity: reader
)",
                      spec),
            "ok");
  ASSERT_EQ(spec.conditions.size(), 3u);
  const auto& f = std::get<DesiredCondition::Freshness>(spec.conditions[0].value);
  EXPECT_EQ(f.name, "fresh");
  // maxAge keeps its source text and its seconds: 1h 30m is 3600 + 1800 = 5400.
  EXPECT_EQ(f.max_age.text(), "1h 30m");
  EXPECT_EQ(f.max_age.secs(), 5400u);
  EXPECT_EQ(f.check_at->text(), "*/5 * * * *");
  EXPECT_EQ(f.column, "updated_at");
  EXPECT_EQ(f.evaluate_cache_ttl->text(), "10m");
  EXPECT_EQ(f.timeout->text(), "30s");
  const auto& s = std::get<DesiredCondition::Sql>(spec.conditions[1].value);
  EXPECT_EQ(s.query, "select count(*) > 0 from t");
  EXPECT_FALSE(s.interval);
  // interval() gives a pointer, null when no interval was given (this SQL entry), and the
  // Freshness entry's 5m otherwise.
  EXPECT_EQ(spec.conditions[1].interval(), nullptr);
  const auto& c = std::get<DesiredCondition::Command>(spec.conditions[2].value);
  EXPECT_EQ(c.run, (std::vector<std::string>{"test", "-f", "5"}));
  // The repeated A collapses to its last value, y.
  EXPECT_EQ(c.env, (subprocess::EnvMap{{"A", "y"}, {"B", "${HOME}"}}));
  EXPECT_EQ(c.identity, "reader");
  EXPECT_EQ(spec.conditions[2].type_text(), "Command");
  EXPECT_EQ(spec.conditions[0].interval()->text(), "5m");
}

TEST(ConditionsReadTest, ReportsTheReadersMessages) {
  // These expected messages come from the parsers themselves, so the cases follow whatever text
  // those parsers produce.
  const std::string bad_duration = Duration::parse("1x").error();
  const std::string bad_cron = cron::CronSchedule::parse("61 * * * *").error();
  // Tagged-mode messages carry no position. The type name is case-sensitive, and a repeated key
  // fails. Keys that belong to no field (maxAge on SQL, description) are ignored, and null
  // optionals read fine, but `env: ~` fails because env needs a map.
  const std::vector<Case> cases = {
      {"[]", "ok"},
      {"{type: SQL}", "invalid type: map, expected a sequence"},
      {"- 5", "invalid type: integer `5`, expected internally tagged enum DesiredCondition"},
      {"- {name: x, query: q}", "missing field `type`"},
      {"- {type: sql, name: x, query: q}",
       "unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command`"},
      {"- {type: SQL, type: SQL, name: x, query: q}", "duplicate field `type`"},
      {"- {type: Freshness}", "missing field `name`"},
      {"- {type: Freshness, name: a}", "missing field `maxAge`"},
      {"- {type: Freshness, name: a, maxAge: 1h}", "missing field `interval`"},
      {"- {type: SQL, name: a}", "missing field `query`"},
      {"- {type: Command, name: a}", "missing field `run`"},
      // A value that cannot be read fails before any missing key is looked for.
      {"- {type: Freshness, maxAge: 30, interval: 1m}",
       "invalid type: integer `30`, expected a string"},
      {"- {type: SQL, name: a, name: b, query: q}", "duplicate field `name`"},
      {"- {type: SQL, name: 1, query: q}", "invalid type: integer `1`, expected a string"},
      {"- {type: SQL, name: a, query: q, maxAge: 1, description: [x]}", "ok"},
      {"- {type: SQL, name: a, query: q, timeout: ~, interval: null}", "ok"},
      {"- {type: Command, name: a, run: [x], env: ~}", "invalid type: unit value, expected a map"},
      {"- {type: Command, name: a, run: [x], env: {A: 5}}",
       "invalid type: integer `5`, expected a string"},
      {"- {type: Command, name: a, run: x}", "invalid type: string \"x\", expected a sequence"},
      {"- {type: Command, name: a, run: [x, true]}",
       "invalid type: boolean `true`, expected a string"},
      {"- {type: Command, name: a, run: [x], identity: 5}",
       "invalid type: integer `5`, expected a string"},
      {"- {type: Freshness, name: a, maxAge: 1x, interval: 1m}", bad_duration},
      {"- {type: Freshness, name: a, maxAge: 1h, interval: 1m, checkAt: 61 * * * *}", bad_cron},
      // The first failing element ends the read.
      {"- {type: SQL, name: a, query: q}\n- {type: Nope}\n- 5",
       "unknown variant `Nope`, expected one of `Freshness`, `SQL`, `Command`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is read into a fresh ConditionsSpec each time; SCOPED_TRACE names the body when a
    // case fails.
    EXPECT_EQ(read_spec<ConditionsSpec>(c.body), c.expected);
  }
}

TEST(ConditionsValidateTest, ReportsTheFirstBrokenRule) {
  // Zero durations pass validation, so zero is accepted for both maxAge and interval.
  const std::string fresh = "- {type: Freshness, name: f, maxAge: 0s, interval: 0s}\n";
  // Validation tests emptiness, not blankness: a name of two spaces passes. Only run[0] must be
  // non-empty. Env values are not resolved ('${' passes), but keys must match the pattern.
  // Conditions are checked in order, and the first broken rule is the one reported.
  const std::vector<Case> cases = {
      {fresh, "ok"},
      {"[]", "invalid spec for kind Conditions: spec must contain at least one condition"},
      {"- {type: Freshness, name: '', maxAge: 1h, interval: 1m}",
       "invalid spec for kind Conditions: condition name must not be empty"},
      {"- {type: SQL, name: '  ', query: q}", "ok"},
      {"- {type: SQL, name: a, query: ''}",
       "invalid spec for kind Conditions: SQL.query must not be empty"},
      {"- {type: Command, name: a, run: []}",
       "invalid spec for kind Conditions: Command.run must not be empty"},
      {"- {type: Command, name: a, run: ['']}",
       "invalid spec for kind Conditions: Command.run[0] must not be empty"},
      {"- {type: Command, name: a, run: [x, '']}", "ok"},
      {"- {type: Command, name: a, run: [x], env: {MY-VAR: x, OK: '${'}}",
       "invalid spec for kind Conditions: Command.env: invalid environment variable name "
       "'MY-VAR': must match [A-Za-z_][A-Za-z0-9_]*"},
      {fresh + "- {type: SQL, name: a, query: ''}",
       "invalid spec for kind Conditions: SQL.query must not be empty"},
      {"- {type: Command, name: a, run: []}\n- {type: SQL, name: '', query: ''}",
       "invalid spec for kind Conditions: Command.run must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ConditionsSpec spec;
    // Each body must read cleanly, so only validate() decides the case.
    ASSERT_EQ(read_spec(c.body, spec), "ok");
    EXPECT_EQ(outcome(spec.validate()), c.expected);
  }
}

TEST(ConditionsWriteTest, WritesNullsAndOmissionsAndReadsBack) {
  // Positional fields: name, maxAge, interval, then checkAt, column, evaluateCacheTtl and timeout,
  // here all left unset.
  DesiredCondition::Freshness fresh{"fresh", dur("1h 30m"), dur("5m"), {}, {}, {}, {}};
  // Texts that look like other YAML scalars ("true", "null", "0") show that the writer quotes them
  // so they read back as strings; the cron text keeps its double space.
  DesiredCondition::Freshness full_fresh{
      "true", dur("1.5h"), dur("0"),  cron::CronSchedule::parse("0  3 * * 1").value(),
      "null", dur("1d"),   dur("90s")};
  DesiredCondition::Sql sql{"rows", "select 1", {}, {}, {}};
  DesiredCondition::Command command{"probe", {"run", "1"}, {}, {}, {}, {}, {}};
  DesiredCondition::Command full_command{
      "probe", {"a\nb"}, dur("1m"), {{"A", "${X}"}, {"B", "~"}}, dur("2m"), dur("3m"), "reader"};
  struct WriteCase {
    DesiredCondition condition;
    std::string written;
  };
  // Unset optionals are written differently: checkAt, column and evaluateCacheTtl become null
  // while timeout is left out. For Command, identity is left out, and an empty env is written as
  // {}.
  const std::vector<WriteCase> cases = {
      {{fresh},
       "c:\n  type: Freshness\n  name: fresh\n  maxAge: 1h 30m\n  interval: 5m\n  checkAt: null\n"
       "  column: null\n  evaluateCacheTtl: null\n"},
      {{full_fresh},
       "c:\n  type: Freshness\n  name: 'true'\n  maxAge: 1.5h\n  interval: '0'\n"
       "  checkAt: 0  3 * * 1\n  column: 'null'\n  evaluateCacheTtl: 1d\n  timeout: 90s\n"},
      {{sql},
       "c:\n  type: SQL\n  name: rows\n  query: select 1\n  interval: null\n"
       "  evaluateCacheTtl: null\n"},
      {{command},
       "c:\n  type: Command\n  name: probe\n  run:\n  - run\n  - '1'\n  interval: null\n"
       "  env: {}\n  evaluateCacheTtl: null\n"},
      {{full_command},
       "c:\n  type: Command\n  name: probe\n  run:\n  - |-\n    a\n    b\n  interval: 1m\n"
       "  env:\n    A: ${X}\n    B: '~'\n  evaluateCacheTtl: 2m\n  timeout: 3m\n"
       "  identity: reader\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.written);
    // The condition is written as the only key, `c`, of a one-key mapping.
    std::string text = write_under("c", c.condition);
    EXPECT_EQ(text, c.written);
    // Compiled assets are read back directly; resource files (tagged) read the same text too.
    for (auto mode : {base::yaml::Mode::kDirect, base::yaml::Mode::kTagged}) {
      DesiredCondition back;
      // Both modes must read the text back into a value equal to the original, so the null and
      // omitted keys come back as unset optionals.
      ASSERT_EQ(read_value(mode, "c", text, back), "ok");
      EXPECT_EQ(back, c.condition);
    }
  }
}

// Compiled assets are read in direct mode, but a condition there keeps the types of a resource
// file; its failures name the key path and position.
TEST(ConditionsWriteTest, CompiledReaderKeepsStrictTypesAndLocatesFailures) {
  // One vector is reused for every case; only the returned message is compared.
  std::vector<DesiredCondition> conditions;
  const std::vector<Case> cases = {
      {"conditions:\n- {type: Command, name: 1, run: [\"true\"]}\n",
       "conditions[0]: invalid type: integer `1`, expected a string at line 2 column 3"},
      {"conditions:\n- {type: Command, name: c, run: [\"true\", 2]}\n",
       "conditions[0]: invalid type: integer `2`, expected a string at line 2 column 3"},
      {"conditions:\n- {type: Command, name: c, run: [\"true\"], env: {A: 3}}\n",
       "conditions[0]: invalid type: integer `3`, expected a string at line 2 column 3"},
      {"conditions:\n- {type: Freshness, name: f, maxAge: 30, interval: 1m}\n",
       "conditions[0]: invalid type: integer `30`, expected a string at line 2 column 3"},
      {"conditions:\n- type: Nope\n",
       "conditions[0].type: unknown variant `Nope`, expected one of `Freshness`, `SQL`, "
       "`Command` at line 2 column 9"},
      {"conditions:\n- name: a\n", "conditions[0]: missing field `type` at line 2 column 3"},
      {"conditions:\n- type: SQL\n  name: a\n",
       "conditions[0]: missing field `query` at line 2 column 3"},
      {"conditions:\n- type: SQL\n  name: a\n  query: q\n  timeout: soon\n",
       "conditions[0]: " + Duration::parse("soon").error() + " at line 2 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_value(base::yaml::Mode::kDirect, "conditions", c.body, conditions), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
