/*
 * Tests the compile step's template helpers: expand_template_string fills `{{ asset.name }}`, `{{
 * asset.modelName }}` and `{{ sync.<key> }}` one pass after another under a cap on the expanded
 * length, and expand_sync_templates and expand_condition_templates apply it to some fields of a
 * sync or condition and leave others alone. Further tests cover detect_multi_asset_step's reading
 * of step arguments, warnings that shorten long asset names, and require_sync_ref's lookup of a
 * sync by name.
 */
#include "runtime/compile/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

TEST(TemplateTest, ExpandsExactPlaceholdersOnly) {
  struct Case {
    std::string text;
    std::string asset;
    std::string model;
    WithMap with;
    std::string expected;
  } cases[] = {
      {"{{ asset.name }}-{{ asset.modelName }}", "shop.orders", "orders", {}, "shop.orders-orders"},
      {"{{ asset.name }}-{{ asset.modelName }}",
       "shop.orders",
       "shop.orders",
       {},
       "shop.orders-shop.orders"},
      {"{{asset.name}} {{ sync.table}} {{ sync.other }}",
       "a",
       "m",
       {{"table", "t1"}},
       "{{asset.name}} {{ sync.table}} {{ sync.other }}"},
      {"--select {{ sync.table }},{{ sync.table }}", "a", "m", {{"table", "t1"}}, "--select t1,t1"},
      // A name holding the next placeholder is filled by the next pass; no pass rescans itself.
      {"{{ asset.name }}", "{{ asset.modelName }}", "m", {}, "m"},
      {"{{ asset.modelName }}", "a", "{{ asset.modelName }}", {}, "{{ asset.modelName }}"},
      {"{{ asset.name }}", "{{ asset.name }}", "m", {}, "{{ asset.name }}"},
      {"{{ {{ asset.name }} }}", "x", "m", {}, "{{ x }}"},
  };
  // Only the exact spaced form is a placeholder: `{{asset.name}}` and `{{ sync.table}}` stay as
  // written, and so does a sync key missing from `with`, such as `other`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_template_string(c.text, c.asset, c.model, c.with).value(), c.expected);
  }
}

// Values that each name the next key twice double the text at every step: the expansion stops
// at the cap instead of exhausting memory, also for a chain long enough to need terabytes.
TEST(TemplateTest, GrowthIsCapped) {
  // Key k100+i maps to two copies of the next key's placeholder and the last key maps to `last`,
  // so each level doubles the text.
  auto chain = [](int keys, std::string_view last) {
    WithMap with;
    for (int i = 0; i < keys; ++i) {
      std::string next = "{{ sync.k" + std::to_string(100 + i + 1) + " }}";
      with["k" + std::to_string(100 + i)] = i + 1 < keys ? next + next : std::string(last);
    }
    return with;
  };
  // With 10 keys, k100 through k108 each double and k109 is "x", so the result is 2^9 = 512 copies
  // of "x".
  auto small = expand_template_string("{{ sync.k100 }}", "a", "m", chain(10, "x"));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, std::string(512, 'x'));
  // With 40 keys the chain would need 2^39 copies of "x", so only a check made during growth can
  // stop it.
  for (int keys : {20, 40}) {
    SCOPED_TRACE(keys);
    EXPECT_FALSE(expand_template_string("{{ sync.k100 }}", "a", "m", chain(keys, "x")).ok());
  }
  // At the cap exactly is fine; one byte more is not.
  const std::string filler(kMaxExpandedText - 1, 'f');
  EXPECT_TRUE(expand_template_string("{{ asset.name }}", filler + "x", "m", {}).ok());
  EXPECT_FALSE(expand_template_string("{{ asset.name }}", filler + "xy", "m", {}).ok());
  // Shrinking never fails, whatever the length.
  EXPECT_TRUE(expand_template_string(filler + filler + "{{ sync.t }}", "a", "m", {{"t", ""}}).ok());
}

TEST(TemplateTest, ExpandsArgumentsButNotEnvIdentityOrQueries) {
  kind::SyncSpec sync;
  sync.run.args = {"run", "{{ sync.t }}"};
  sync.run.env = {{"E", "{{ sync.t }}"}};
  sync.run.identity = "{{ sync.t }}";
  sync.post = kind::SyncStep{};
  sync.post->args = {"{{ asset.name }}"};
  // Only step arguments are expanded: env and identity are compared unchanged, and the absent pre
  // step stays absent.
  kind::SyncSpec expanded = expand_sync_templates(sync, "a", "m", {{"t", "T"}}).value();
  EXPECT_EQ(expanded.run.args, (std::vector<std::string>{"run", "T"}));
  EXPECT_EQ(expanded.run.env, sync.run.env);
  EXPECT_EQ(expanded.run.identity, sync.run.identity);
  EXPECT_EQ(expanded.post->args, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(expanded.pre);

  kind::DesiredCondition sql{kind::DesiredCondition::Sql{"q", "select '{{ sync.t }}'", {}, {}, {}}};
  // A SQL condition comes back equal to its input, so its query is not expanded.
  EXPECT_EQ(expand_condition_templates(sql, "a", "m", {{"t", "T"}}).value(), sql);
  kind::DesiredCondition command{kind::DesiredCondition::Command{}};
  std::get<kind::DesiredCondition::Command>(command.value).run = {"{{ asset.modelName }}"};
  std::get<kind::DesiredCondition::Command>(command.value).env = {{"X", "{{ asset.name }}"}};
  auto done = expand_condition_templates(command, "a", "m", {}).value();
  // A command condition's run list is expanded, but its env is not.
  EXPECT_EQ(std::get<kind::DesiredCondition::Command>(done.value).run,
            (std::vector<std::string>{"m"}));
  EXPECT_EQ(std::get<kind::DesiredCondition::Command>(done.value).env.at("X"), "{{ asset.name }}");
}

TEST(TemplateTest, DetectsStepsThatUpdateManyModels) {
  // "dbt" and "build" count as separate arguments in any order, but not joined in one argument; a
  // build outweighs a tag selector.
  const std::string build = "uses `dbt build` which updates multiple models in a single execution";
  auto tag = [](std::string arg) {
    return "uses tag-based selector '" + arg +
           "' which may update multiple models in a single execution";
  };
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"dbt", "build"}, build},
      {{"build", "--flag", "dbt"}, build},
      {{"sh", "-c", "dbt build"}, ""},
      {{"dbt", "run", "--select", "tag:daily"}, tag("tag:daily")},
      {{"x", "tag:"}, tag("tag:")},
      {{"x", "Tag:a", "tags:a"}, ""},
      {{"dbt", "build", "tag:a"}, build},
      {{}, ""},
  };
  // The prefix "tag:" matches case-sensitively and "tags:" does not; no match gives an empty
  // optional.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(detect_multi_asset_step(c.args).value_or(""), c.expected);
  }
}

// A name of megabytes gives a warning line of a few hundred bytes: the name is cut in the message
// and in the field alike, and a short name stays whole.
TEST(TemplateTest, WarningsCutTheNamesTheyCarry) {
  // Clears earlier captured lines so the three counted below come only from these calls.
  vrel::testing::LogCapture::installed().take();
  // The name is 10 MiB, all 'n'.
  const std::string huge(10 << 20, 'n');
  ResolvedAsset asset;
  asset.metadata.name = huge;
  ResolvedAsset short_named;
  short_named.metadata.name = "orders";
  const ResolvedAsset assets[] = {asset, short_named};
  warn_asset_readiness(assets);
  kind::SyncSpec sync;
  sync.run.args = {"dbt", "build"};
  warn_multi_asset_sync(huge, sync);
  const std::vector<std::string> lines = vrel::testing::take_warning_lines();
  // One readiness line per asset, in order, then one line for the multi-asset sync.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 300));
    EXPECT_LT(line.size(), 1024u);
  }
  // The long name ends cut to its first 256 bytes followed by "...".
  EXPECT_TRUE(lines[0].ends_with(" asset=" + std::string(256, 'n') + "...")) << lines[0].size();
  EXPECT_TRUE(lines[1].ends_with(" asset=orders")) << lines[1];
}

TEST(TemplateTest, RequireSyncRef) {
  SyncMap syncs = {{"s", kind::SyncSpec{}}};
  EXPECT_TRUE(require_sync_ref(syncs, "s").ok());
  // The lookup is case-sensitive, so "S" does not find "s".
  EXPECT_EQ(require_sync_ref(syncs, "S").error().to_string(),
            "unresolved reference: Sync 'S' not found");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
