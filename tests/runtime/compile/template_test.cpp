#include "runtime/compile/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrel::runtime::compile {
namespace {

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_template_string(c.text, c.asset, c.model, c.with), c.expected);
  }
}

TEST(TemplateTest, ExpandsArgumentsButNotEnvIdentityOrQueries) {
  kind::SyncSpec sync;
  sync.run.args = {"run", "{{ sync.t }}"};
  sync.run.env = {{"E", "{{ sync.t }}"}};
  sync.run.identity = "{{ sync.t }}";
  sync.post = kind::SyncStep{};
  sync.post->args = {"{{ asset.name }}"};
  kind::SyncSpec expanded = expand_sync_templates(sync, "a", "m", {{"t", "T"}});
  EXPECT_EQ(expanded.run.args, (std::vector<std::string>{"run", "T"}));
  EXPECT_EQ(expanded.run.env, sync.run.env);
  EXPECT_EQ(expanded.run.identity, sync.run.identity);
  EXPECT_EQ(expanded.post->args, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(expanded.pre);

  kind::DesiredCondition sql{kind::DesiredCondition::Sql{"q", "select '{{ sync.t }}'", {}, {}, {}}};
  EXPECT_EQ(expand_condition_templates(sql, "a", "m", {{"t", "T"}}), sql);
  kind::DesiredCondition command{kind::DesiredCondition::Command{}};
  std::get<kind::DesiredCondition::Command>(command.value).run = {"{{ asset.modelName }}"};
  std::get<kind::DesiredCondition::Command>(command.value).env = {{"X", "{{ asset.name }}"}};
  auto done = expand_condition_templates(command, "a", "m", {});
  EXPECT_EQ(std::get<kind::DesiredCondition::Command>(done.value).run,
            (std::vector<std::string>{"m"}));
  EXPECT_EQ(std::get<kind::DesiredCondition::Command>(done.value).env.at("X"), "{{ asset.name }}");
}

TEST(TemplateTest, DetectsStepsThatUpdateManyModels) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(detect_multi_asset_step(c.args).value_or(""), c.expected);
  }
}

TEST(TemplateTest, RequireSyncRef) {
  SyncMap syncs = {{"s", kind::SyncSpec{}}};
  EXPECT_TRUE(require_sync_ref(syncs, "s").ok());
  EXPECT_EQ(require_sync_ref(syncs, "S").error().to_string(),
            "unresolved reference: Sync 'S' not found");
}

}  // namespace
}  // namespace vrel::runtime::compile
