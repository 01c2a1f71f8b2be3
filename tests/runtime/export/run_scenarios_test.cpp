// Data-driven export runs against the recording warehouse client: every folder under
// tests/fixtures/export/run starts from the log rows of `rows.sql`, with the watermark files of
// its `watermarks/` folder and the settings of `scenario.json` (`dataset`, `tables`,
// `failing_loads`, `failing_statements`, `failing_drops`). `expected.json` holds the per-table
// results, every warehouse call in order (loads with the rows the file held), the watermark files
// afterwards, the staging tables dropped, the temporary files left behind (with their line counts:
// there should be none) and the warnings. VREL_UPDATE_FIXTURES=1 rewrites the expectations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording_connection.h"
#include "runtime/export/export_run.h"
#include "runtime/export/jsonl_file.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::runtime::exporting {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vrel::testing::read_file;
using vrel::testing::RecordingConnection;
using vrel::testing::TempDir;
using vrel::testing::write_file;

const fs::path kScenarios = fs::path(VREL_FIXTURES_DIR) / "export" / "run";

std::vector<std::string> scenario_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kScenarios)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The text with every run-unique staging table name "_staging_<table>_<16 hex digits>" written
// "_staging_<table>_{run}", once its form is checked.
std::string staging_pattern(const std::string& text) {
  static const std::regex kStaging("(_staging_[a-z_]+?)_[0-9a-f]{16}");
  return std::regex_replace(text, kStaging, "$1_{run}");
}

// A line as the JSON it holds (keys in the order written), or as a string when it is not JSON.
ordered_json line_value(const std::string& line) {
  ordered_json value = ordered_json::parse(line, nullptr, false);
  return value.is_discarded() ? ordered_json(line) : value;
}

class ExportRunScenario : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { tmpdir_.emplace("TMPDIR", tmp_.path().string()); }

  // A loaded file's path with its run-unique part as "XXXXXX" once its form is checked:
  // "vrel-export-{uid}/{table}.XXXXXX.jsonl" below the temporary directory.
  std::string file_pattern(const fs::path& path) const {
    const std::string relative = fs::relative(path, tmp_.path()).string();
    const std::string dir = private_dir_name() + "/";
    const std::string name = relative.substr(std::min(dir.size(), relative.size()));
    const bool formed = relative.starts_with(dir) && name.size() > 13 && name.ends_with(".jsonl") &&
                        name[name.size() - 13] == '.';
    EXPECT_TRUE(formed) << relative;
    if (!formed) return relative;
    return "vrel-export-{uid}/" + name.substr(0, name.size() - 12) + "XXXXXX.jsonl";
  }

  TempDir tmp_;
  std::optional<vrel::testing::ScopedEnv> tmpdir_;
  TempDir state_;
};

TEST_P(ExportRunScenario, MatchesExpectation) {
  const fs::path dir = kScenarios / GetParam();
  const ordered_json scenario = ordered_json::parse(read_file(dir / "scenario.json"));

  auto opened = log::LogStore::open(state_ / "logs.db", state_ / "logs");
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  log::LogStore store = std::move(opened).value();
  const std::string rows = read_file(kScenarios / "rows.sql");
  auto inserted = store.connection().exec(rows.c_str());
  ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  const fs::path watermarks = state_ / "watermarks";
  if (fs::exists(dir / "watermarks")) fs::copy(dir / "watermarks", watermarks);

  RecordingConnection warehouse;
  for (const auto& name : scenario.value("failing_loads", ordered_json::array())) {
    warehouse.failing_loads.insert(name.get<std::string>());
  }
  for (const auto& text : scenario.value("failing_statements", ordered_json::array())) {
    warehouse.failing_statements.push_back(text.get<std::string>());
  }
  warehouse.failing_drops = scenario.value("failing_drops", false);
  std::vector<ExportTable> tables;
  for (const auto& name : scenario.value("tables", ordered_json::array())) {
    tables.push_back(*ExportTable::from_name(name.get<std::string>()));
  }
  config::ExportConfig settings;
  settings.dataset = scenario.at("dataset").get<std::string>();

  vrel::testing::LogCapture::installed().take();
  const ExportContext context{warehouse, store, watermarks, nullptr, settings, {}};
  const std::vector<ExportResult> results = export_all(context, tables);

  // One staging table per table of the run, each dropped after its load was tried.
  std::vector<std::string> loaded;
  std::vector<std::string> dropped;
  for (const auto& call : warehouse.calls) {
    if (call.kind == "load") loaded.push_back(call.table);
    if (call.kind == "drop") dropped.push_back(call.table);
  }
  EXPECT_EQ(dropped, loaded);
  EXPECT_EQ(std::set<std::string>(loaded.begin(), loaded.end()).size(), loaded.size());

  ordered_json actual = ordered_json::object();
  actual["results"] = ordered_json::array();
  for (const auto& result : results) actual["results"].push_back(to_json(result));
  actual["calls"] = ordered_json::array();
  for (const auto& call : warehouse.calls) {
    ordered_json entry = ordered_json::object();
    if (call.kind == "load") {
      entry["load"] = staging_pattern(call.table);
      entry["dataset"] = call.dataset;
      entry["file"] = file_pattern(call.path);
      entry["rows"] = ordered_json::array();
      for (const auto& line : call.lines) entry["rows"].push_back(line_value(line));
    } else if (call.kind == "drop") {
      entry["drop"] = staging_pattern(call.table);
      entry["dataset"] = call.dataset;
    } else {
      entry["sql"] = staging_pattern(call.sql);
    }
    actual["calls"].push_back(std::move(entry));
  }
  actual["watermarks"] = ordered_json::object();
  for (ExportTable table : kAllTables) {
    const fs::path file = watermarks / (std::string(table.name()) + ".json");
    actual["watermarks"][std::string(table.name())] =
        fs::exists(file) ? ordered_json(read_file(file)) : ordered_json(nullptr);
  }
  actual["temp_files"] = ordered_json::object();
  const fs::path private_dir = tmp_ / private_dir_name();
  if (fs::exists(private_dir)) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(private_dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string text = read_file(private_dir / name);
      actual["temp_files"][name] = std::count(text.begin(), text.end(), '\n');
    }
  }
  actual["warnings"] = ordered_json::array();
  for (const auto& event : vrel::testing::LogCapture::installed().take()) {
    actual["warnings"].push_back(staging_pattern(event.message_with_fields()));
  }

  if (getenv("VREL_UPDATE_FIXTURES") != nullptr) {
    write_file(dir / "expected.json", actual.dump(2) + "\n");
    return;
  }
  const ordered_json expected = ordered_json::parse(read_file(dir / "expected.json"));
  EXPECT_EQ(actual, expected) << actual.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExportRunScenario, ::testing::ValuesIn(scenario_names()),
                         [](const auto& info) { return info.param; });

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::exporting
