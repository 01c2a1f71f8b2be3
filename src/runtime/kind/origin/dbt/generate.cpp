#include "runtime/kind/origin/dbt/generate.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/digest.h"

namespace vrel::runtime::kind::origin::dbt {

namespace {

VrelKind make_resource(std::string name, VrelKind::Spec spec,
                       std::map<std::string, std::string> labels = {}) {
  return VrelKind{std::string(kApiVersion), Metadata{std::move(name), std::move(labels), {}},
                  std::move(spec)};
}

std::map<std::string, std::string> tag_labels(const std::vector<std::string>& tags) {
  std::map<std::string, std::string> labels;
  for (const std::string& tag : tags) labels.emplace(fmt::format("dbt/{}", tag), "");
  return labels;
}

// A Sync of one `run` step and nothing else.
VrelKind run_only_sync(std::string name, std::vector<std::string> args) {
  SyncSpec spec;
  spec.run.type = StepType::kCommand;
  spec.run.args = std::move(args);
  return make_resource(std::move(name), std::move(spec));
}

// Tests of one asset that share a name (a generic test of two packages, tests of two sources
// merged into one asset) each keep a condition of their own: every such name gets a suffix made
// from the test's unique_id, which is the same on every run.
std::string condition_name(const DbtNode& test, bool shared_name) {
  if (!shared_name) return fmt::format("dbt-test-{}", test.name);
  return fmt::format("dbt-test-{}-{}", test.name,
                     base::crypto::sha256_hex(test.unique_id).substr(0, 8));
}

}  // namespace

std::string source_asset_name(std::string_view origin_name, const DbtSource& source) {
  return fmt::format("{}.{}.{}", origin_name, source.source_name, source.name);
}

std::string model_asset_name(std::string_view origin_name, const DbtNode& model) {
  return fmt::format("{}.{}", origin_name, model.name);
}

std::vector<std::string> common_dbt_args(const OriginSpec::Dbt& origin,
                                         const DbtSettings& settings) {
  std::vector<std::string> args = {"--project-dir", origin.project_dir};
  const std::pair<const char*, const std::optional<std::string>*> optional_args[] = {
      {"--profiles-dir", &settings.profiles_dir},
      {"--profile", &settings.profile},
      {"--target", &settings.target}};
  for (const auto& [flag, value] : optional_args) {
    if (!*value) continue;
    args.emplace_back(flag);
    args.push_back(**value);
  }
  return args;
}

void build_asset_with_conditions(DbtAssetParams params, const AssetContext& context,
                                 std::vector<VrelKind>& out) {
  // Singular tests have no metadata and cannot be selected on their own as a condition. A test
  // met twice (listed twice in `depends_on`, or reaching two sources of one asset) is one
  // condition.
  std::vector<const DbtNode*> tests;
  std::set<std::string_view> seen_ids;
  std::map<std::string_view, std::size_t> name_uses;
  for (const DbtNode* test : params.tests) {
    if (!test->test_metadata || !seen_ids.insert(test->unique_id).second) continue;
    tests.push_back(test);
    ++name_uses[test->name];
  }
  ConditionsSpec conditions;
  for (const DbtNode* test : tests) {
    DesiredCondition::Command command;
    command.name = condition_name(*test, name_uses[test->name] > 1);
    command.run = {"dbt", "test", "--select", test->name};
    command.run.insert(command.run.end(), context.dbt_args.begin(), context.dbt_args.end());
    conditions.conditions.push_back(DesiredCondition{std::move(command)});
  }
  AssetSpec spec;
  spec.connection = context.connection;
  spec.upstreams = std::move(params.upstreams);
  spec.auto_sync = context.auto_sync;
  spec.model_name = std::move(params.model_name);
  if (!conditions.conditions.empty()) {
    std::string conditions_name = fmt::format("dbt-tests-{}", params.name);
    spec.on_drift.push_back(OnDriftEntry{conditions_name, std::move(params.sync.sync),
                                         std::move(params.sync.with),
                                         MergePosition::kBeforeOrigin});
    out.push_back(make_resource(std::move(conditions_name), std::move(conditions)));
  }
  out.push_back(make_resource(std::move(params.name), std::move(spec), std::move(params.labels)));
}

std::vector<VrelKind> manifest_to_resources(const DbtManifest& manifest, const OriginSpec& origin,
                                            std::string_view origin_name,
                                            const DbtSettings& settings) {
  const OriginSpec::Dbt& dbt = origin.dbt();
  const AssetContext context{dbt.connection, common_dbt_args(dbt, settings),
                             dbt.auto_sync.value_or(true)};

  // Sources: several of one asset name (from different packages) make one asset.
  std::map<std::string, std::string, std::less<>> source_assets;  // unique_id -> asset name
  // Asset name to the tags of its first source: its keys are the source assets in name order.
  std::map<std::string, const std::vector<std::string>*> source_tags;
  for (const DbtSource* source : by_unique_id(manifest.sources)) {
    std::string name = source_asset_name(origin_name, *source);
    source_tags.emplace(name, &source->tags);
    source_assets.insert_or_assign(source->unique_id, std::move(name));
  }

  std::map<std::string, std::string, std::less<>> model_assets;  // unique_id -> asset name
  std::vector<const DbtNode*> models;
  std::vector<const DbtNode*> tests;
  for (const DbtNode* node : by_unique_id(manifest.nodes)) {
    if (node->resource_type == "model") {
      model_assets.insert_or_assign(node->unique_id, model_asset_name(origin_name, *node));
      models.push_back(node);
    } else if (node->resource_type == "test") {
      tests.push_back(node);
    }
  }
  std::stable_sort(models.begin(), models.end(),
                   [](const DbtNode* a, const DbtNode* b) { return a->name < b->name; });

  std::map<std::string, std::vector<const DbtNode*>> source_tests;  // by asset name
  std::map<std::string, std::vector<const DbtNode*>> model_tests;   // by unique_id
  for (const DbtNode* test : tests) {
    for (const std::string& id : test->depends_on.nodes) {
      if (auto source = source_assets.find(id); source != source_assets.end()) {
        source_tests[source->second].push_back(test);
      }
      if (model_assets.contains(id)) model_tests[id].push_back(test);
    }
  }

  std::vector<VrelKind> out;
  for (const auto& [name, tags] : source_tags) {
    DbtAssetParams params;
    params.name = name;
    params.labels = tag_labels(*tags);
    params.sync = DefaultSync{std::string(kSkipSyncName), {}};
    if (auto found = source_tests.find(name); found != source_tests.end()) {
      params.tests = found->second;
    }
    build_asset_with_conditions(std::move(params), context, out);
  }
  // Singular tests count here too: they make no condition, yet the Sync is generated whenever any
  // test reaches a source.
  if (!source_tests.empty()) {
    out.push_back(run_only_sync(std::string(kSkipSyncName), {"true"}));
  }

  DefaultSync model_sync;
  if (dbt.default_sync) {
    model_sync = *dbt.default_sync;
  } else {
    model_sync.sync = fmt::format("{}-dbt-run", origin_name);
    std::vector<std::string> args = {"dbt", "run", "--select", "{{ asset.modelName }}"};
    args.insert(args.end(), context.dbt_args.begin(), context.dbt_args.end());
    out.push_back(run_only_sync(model_sync.sync, std::move(args)));
  }

  // The versions of one model share its name and so its asset, which stands for all of them:
  // the upstreams of every version (the first version's as listed, then what later ones add),
  // the tags of every version, and the tests of every version. Versions come in unique_id order.
  // A model of one version gets exactly what it lists.
  for (auto first = models.begin(); first != models.end();) {
    const auto last = std::find_if(
        first, models.end(), [&](const DbtNode* model) { return model->name != (*first)->name; });
    DbtAssetParams params;
    params.name = model_assets.at((*first)->unique_id);
    std::set<std::string> listed;
    for (auto version = first; version != last; ++version) {
      const DbtNode& model = **version;
      params.labels.merge(tag_labels(model.tags));
      // Seeds, snapshots and nodes of other projects are not assets here.
      for (const std::string& id : model.depends_on.nodes) {
        const std::string* upstream = nullptr;
        if (auto source = source_assets.find(id); source != source_assets.end()) {
          upstream = &source->second;
        } else if (auto found = model_assets.find(id); found != model_assets.end()) {
          upstream = &found->second;
        }
        // A version built from another version of the model is no edge: both are this asset.
        if (upstream == nullptr || *upstream == params.name) continue;
        if (version != first && listed.contains(*upstream)) continue;
        params.upstreams.push_back(*upstream);
        listed.insert(*upstream);
      }
      if (auto found = model_tests.find(model.unique_id); found != model_tests.end()) {
        params.tests.insert(params.tests.end(), found->second.begin(), found->second.end());
      }
    }
    std::sort(params.tests.begin(), params.tests.end(),
              [](const DbtNode* a, const DbtNode* b) { return a->unique_id < b->unique_id; });
    params.model_name = (*first)->name;
    params.sync = model_sync;
    build_asset_with_conditions(std::move(params), context, out);
    first = last;
  }
  return out;
}

}  // namespace vrel::runtime::kind::origin::dbt
