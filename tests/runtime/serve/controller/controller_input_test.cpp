/*
 * Checks how compiled assets are grouped into controller inputs and how one asset's entry is
 * parsed. SetUp compiles the fixture workspace into a temporary directory, keeps its dependency
 * graph, and loads every compiled asset's YAML into `selected_`. Each test then edits that
 * selection before calling the functions under test.
 */
#include "runtime/serve/controller/controller_input.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/compile/compile.h"
#include "runtime/compile/load.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::minutes;

class ControllerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto output = compile::compile(VREL_FIXTURES_DIR "/serve/resources", dir_.path(), std::nullopt);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    graph_ = output->graph;
    auto assets = compile::load_compiled_assets(dir_.path(), {}, {});
    ASSERT_TRUE(assets.ok()) << assets.error().to_string();
    // insert_or_assign lets a later entry with the same name replace an earlier one.
    for (auto& [name, yaml] : *assets) selected_.insert_or_assign(name, yaml);
  }

  testing::TempDir dir_;
  compile::DependencyGraph graph_;
  SelectedAssets selected_;
};

TEST_F(ControllerInputTest, OneInputPerGroupWithSelectedReadableAssets) {
  auto& capture = testing::LogCapture::installed();
  // Drains the events logged so far, so the single warning counted below comes only from this
  // build.
  capture.take();
  // `mid` is not selected but still joins `raw` and `mart`; `broken` cannot be read, and its
  // group gets no input.
  selected_.erase("mid");
  // An unterminated flow sequence, so parsing this YAML fails.
  selected_["broken"] = "spec: [";
  auto inputs = build_controller_inputs(graph_, selected_);

  ASSERT_EQ(inputs.size(), 2u);
  // The expectations fix an order by name: `lone` before the raw/mart group, and `mart` before
  // `raw` within it.
  EXPECT_EQ(
      inputs[0].assets,
      (std::vector<state::AssetEntry>{{"lone", selected_["lone"], std::nullopt, true, true}}));
  EXPECT_TRUE(inputs[0].edges.empty());
  EXPECT_EQ(inputs[1].assets,
            (std::vector<state::AssetEntry>{{"mart", selected_["mart"], minutes(10), false, true},
                                            {"raw", selected_["raw"], minutes(5), true, true}}));
  // Both edges run through `mid`, so the graph's edges are kept even though `mid` is unselected.
  EXPECT_EQ(inputs[1].edges, (std::vector<compile::GraphEdge>{{"mid", "mart"}, {"raw", "mid"}}));
  EXPECT_EQ(inputs[1].cache_dir, std::nullopt);

  auto events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(events[0].target, kLogTarget);
  EXPECT_TRUE(events[0].message_with_fields().starts_with("skipping asset asset=broken error="))
      << events[0].message_with_fields();
}

TEST_F(ControllerInputTest, AnAssetWithoutOnDriftHasNoIntervalAndIsNoneWhenNotSelected) {
  EXPECT_EQ(parse_asset_entry(selected_, "mid"),
            (state::AssetEntry{"mid", selected_["mid"], std::nullopt, true, false}));
  // A name absent from the selection yields no entry at all, not an error.
  EXPECT_EQ(parse_asset_entry(selected_, "ghost"), std::nullopt);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
