/*
 * Checks the display text of each CompileError variant and how collect_errors folds a list: an
 * empty list gives no error, one error comes back as itself, and several become a Multiple.
 */
#include "runtime/compile/error/error.h"

#include <gtest/gtest.h>

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

// Some variants add a prefix (io adds "failed to read assets directory: "), while write, lock and
// Selection show their message unchanged.
TEST(CompileErrorTest, DisplayTexts) {
  const std::vector<std::pair<CompileError, std::string>> cases = {
      {CompileError::io("assets directory not found: res"),
       "failed to read assets directory: assets directory not found: res"},
      {CompileError::write("failed to write t/graph.json: x"), "failed to write t/graph.json: x"},
      {CompileError::lock("failed to lock t: a compile held it for 5 minutes"),
       "failed to lock t: a compile held it for 5 minutes"},
      {CompileError::parse(kind::KindError::invalid_spec("Asset", "x")),
       "invalid spec for kind Asset: x"},
      {CompileError::unresolved("Connection", "wh"),
       "unresolved reference: Connection 'wh' not found"},
      {CompileError::duplicate("Sync", "s"), "duplicate resource: Sync 's' defined more than once"},
      {CompileError(Cycle{"a"}), "dependency cycle detected involving 'a'"},
      {CompileError(OriginExpansion{"m"}), "origin expansion failed: m"},
      {CompileError(ManifestParse{"m"}), "manifest.json parse error: m"},
      {CompileError(InvalidKindFilter{"Foo"}),
       "invalid kind filter: 'Foo'. Valid values: Asset, Connection, Conditions, Sync"},
      {CompileError(DbtCloudApi{"m"}), "dbt Cloud API error: m"},
      {CompileError(AsyncRuntime{"m"}), "failed to create async runtime: m"},
      {CompileError(Selection{"asset 'x' not found in graph"}), "asset 'x' not found in graph"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(CompileErrorTest, CollectionRule) {
  EXPECT_FALSE(collect_errors({}));
  // A single error is not wrapped: the result is still the Cycle.
  auto one = collect_errors({CompileError(Cycle{"a"})});
  ASSERT_TRUE(one);
  EXPECT_NE(one->get_if<Cycle>(), nullptr);

  auto inner = collect_errors({CompileError::unresolved("Asset", "a"), CompileError(Cycle{"b"})});
  // The Multiple inside the list is kept as one element, so outer holds 2 errors, yet its text
  // joins all three messages, one per line.
  auto outer = collect_errors({CompileError::io("x"), *inner});
  ASSERT_TRUE(outer);
  ASSERT_NE(outer->get_if<Multiple>(), nullptr);
  EXPECT_EQ(outer->get_if<Multiple>()->errors.size(), 2u);
  EXPECT_EQ(outer->to_string(),
            "failed to read assets directory: x\nunresolved reference: Asset 'a' not found\n"
            "dependency cycle detected involving 'b'");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
