/*
 * Tests load_resources, which walks a resources directory into parsed resources, and the readers
 * of a compiled target: resolve_compiled_asset_names, load_compiled_assets and load_graph. Helpers
 * render an outcome as space-separated asset names or as the error text, so each case compares one
 * string. TargetReaderTest compiles a three-asset project in SetUp, and each of its tests then
 * reads or tampers with that target.
 */
#include "runtime/compile/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/compile/compile.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// A minimal Asset document with the given name and an empty spec; several can be joined with "---"
// into one file.
std::string asset(std::string_view name) {
  return "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: " + std::string(name) +
         "\nspec: {}\n";
}

// The asset names in load order, or the error text.
std::string load_outcome(const fs::path& dir) {
  // Names in the order returned, each followed by a space, so "a b " means two resources.
  auto loaded = load_resources(dir);
  if (!loaded.ok()) return loaded.error().to_string();
  std::string names;
  for (const auto& resource : *loaded) names += resource.metadata.name + " ";
  return names;
}

TEST(LoadResourcesTest, WalksInByteOrderWithSubdirectoriesInPlace) {
  TempDir dir;
  write_file(dir / "l.yaml", asset("l"));
  write_file(dir / "m" / "inner.yml", asset("m_inner"));
  write_file(dir / "n.yaml", asset("n") + "---\n" + asset("n2"));
  write_file(dir / "Z.yaml", asset("Z"));
  write_file(dir / "a.yaml", asset("a"));
  write_file(dir / ".hidden" / "x.yml", asset("hidden"));
  write_file(dir / ".rules.yaml", asset("rules"));
  for (const char* ignored : {"assets.YAML", "notes.txt", ".yaml", "b.yaml.bak"}) {
    write_file(dir / ignored, "not: [a resource");
  }
  // Entries starting with '.' sort first and are loaded, not skipped; "Z" precedes lower case;
  // folder m is walked in its place between l.yaml and n.yaml; n.yaml's two documents keep file
  // order. Only lower-case .yaml and .yml files are read: the ignored names hold broken YAML, so
  // reading any of them would fail the load.
  EXPECT_EQ(load_outcome(dir.path()), "hidden rules Z a l m_inner n n2 ");
}

TEST(LoadResourcesTest, SymbolicLinksNeitherLoopNorRepeat) {
  TempDir dir;
  write_file(dir / "tree" / "a.yaml", asset("a"));
  write_file(dir / "shared" / "s.yaml", asset("s"));
  // One link points back at its own tree, and two links point at one shared folder.
  fs::create_directory_symlink(dir / "tree", dir / "tree" / "loop");
  fs::create_directory_symlink(dir / "shared", dir / "tree" / "link1");
  fs::create_directory_symlink(dir / "shared", dir / "tree" / "link2");
  // s appears once although two links reach its folder, and the loop link is not walked again.
  EXPECT_EQ(load_outcome(dir / "tree"), "a s ");
}

TEST(LoadResourcesTest, Failures) {
  TempDir dir;
  write_file(dir / "file", asset("f"));
  write_file(dir / "bad" / "a.yaml", "kind: [");
  write_file(dir / "bad" / "b" / "c.yml", "kind: Widget\n");
  write_file(dir / "io" / "a.yaml", "kind: [");
  // A directory named b.yaml is walked as an empty folder, not read as a file.
  fs::create_directory(dir / "io" / "b.yaml");  // a directory named like a file is walked
  // Bytes that are not valid UTF-8, so reading this file fails rather than parsing it.
  write_file(dir / "io" / "c.yaml", "\xff\xfe");
  write_file(dir / "io" / "d.yaml", "kind: [");
  // A relative link named "loop" that points to itself, so following it fails.
  fs::create_symlink("loop", dir / "loop");
  const std::string parse_a =
      "failed to parse YAML: did not find expected node content at line 2 column 1, while "
      "parsing a flow node at line 2 column 1";
  // Parse errors are collected across the walk and joined with newlines in walk order (bad/a.yaml,
  // then bad/b/c.yml); a missing directory gets its own message, while other failures carry the OS
  // text.
  struct Case {
    fs::path dir;
    std::string expected;
  } cases[] = {
      {"missing/dir", "failed to read assets directory: assets directory not found: missing/dir"},
      {dir / "file", "failed to read assets directory: " + (dir / "file").string() +
                         ": Not a directory (os error 20)"},
      // Only "no such file" is a missing directory.
      {dir / "loop", "failed to read assets directory: " + (dir / "loop").string() +
                         ": Too many levels of symbolic links (os error 40)"},
      {dir / "bad", parse_a + "\n" +
                        "failed to parse YAML: kind: unknown variant `Widget`, "
                        "expected one of `Connection`, `Asset`, `Conditions`, "
                        "`Sync`, `Origin`, `Identity` at line 1 column 7"},
      // An unreadable file ends the walk; the parse errors found before are dropped.
      {dir / "io", "failed to read assets directory: " + (dir / "io" / "c.yaml").string() +
                       ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    EXPECT_EQ(load_outcome(c.dir), c.expected);
  }
}

// A link whose kind cannot be learned may lead to a folder of resources: the walk fails naming it
// rather than compile without them. Only a dangling link is passed over, as no folder.
TEST(LoadResourcesTest, ALinkThatCannotBeFollowedFailsNamingIt) {
  // A dangling link is passed over: only a.yaml is loaded.
  TempDir dir;
  write_file(dir / "res" / "a.yaml", asset("a"));
  fs::create_symlink("nowhere", dir / "res" / "dangling");
  EXPECT_EQ(load_outcome(dir / "res"), "a ");
  struct Case {
    const char* what;
    std::string target;
    std::string os_text;
  } cases[] = {
      {"a link loop", "link", "Too many levels of symbolic links (os error 40)"},
      {"a name too long", std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    write_file(tree / "a.yaml", asset("a"));
    // Each case gets its own tree holding one asset and one link.
    fs::create_symlink(c.target, tree / "link");
    EXPECT_EQ(load_outcome(tree.path()),
              "failed to read assets directory: " + (tree / "link").string() + ": " + c.os_text);
  }
}

// A user who may not search a linked folder's target: the link's assets are not dropped.
TEST(LoadResourcesTest, ALinkToAFolderNobodyMaySearchFailsForNobody) {
  TempDir dir;
  write_file(dir / "res" / "a.yaml", asset("a"));
  write_file(dir / "private" / "shared" / "s.yaml", asset("s"));
  fs::create_directory_symlink(dir / "private" / "shared", dir / "res" / "linked");
  // Only the owner may now enter private, so another user cannot reach the link's target.
  fs::permissions(dir / "private", fs::perms::owner_all);
  // open_to_nobody returns a reason when the test directory cannot be prepared for that user; the
  // test is then skipped with it.
  if (std::string why = vrel::testing::open_to_nobody(dir.path()); !why.empty())
    GTEST_SKIP() << why;
  // The load runs as that other user, and its outcome string is returned here for comparison.
  const std::string got = vrel::testing::run_as_nobody([&] { return load_outcome(dir / "res"); });
  EXPECT_EQ(got, "failed to read assets directory: " + (dir / "res" / "linked").string() +
                     ": Permission denied (os error 13)");
  // Root, who may search it, loads both.
  EXPECT_EQ(load_outcome(dir / "res"), "a s ");
}

// A compiled target written by hand: three assets, a -> b -> c, b labelled.
class TargetReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "res" / "all.yaml",
               "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: a}\nspec: {}\n"
               "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: b\n"
               "  labels: {team: data}\nspec: {upstreams: [a]}\n"
               "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: c}\n"
               "spec: {upstreams: [b]}\n");
    // The later tests read this target; a failed compile stops the test here.
    ASSERT_TRUE(compile(dir_ / "res", target(), std::nullopt).ok());
  }
  fs::path target() const { return dir_ / "target"; }

  // Selectors and excludes go straight to resolve_compiled_asset_names; names are joined with
  // spaces, or the error text is returned.
  std::string names(std::vector<std::string> selectors, std::vector<std::string> excludes = {}) {
    auto r = resolve_compiled_asset_names(target(), selectors, excludes);
    if (!r.ok()) return r.error().to_string();
    std::string out;
    for (const auto& n : *r) out += n + " ";
    return out;
  }

  TempDir dir_;
};

TEST_F(TargetReaderTest, SelectsThroughTheGraph) {
  // "b+" gives b and what is below it, excluding label:team drops the labelled b, and "+c" gives c
  // and everything above it; results are in name order.
  EXPECT_EQ(names({"b+"}), "b c ");
  EXPECT_EQ(names({}, {"label:team"}), "a c ");
  EXPECT_EQ(names({"+c"}), "a b c ");
}

// A selection failure is selection's own text, once: wrapped as an unresolved reference it would
// name the selector inside a sentence that names it again.
TEST_F(TargetReaderTest, SelectionFailuresAreShownOnce) {
  const struct {
    std::vector<std::string> selectors;
    std::vector<std::string> excludes;
    std::string error;
  } cases[] = {
      {{"zz"}, {}, "asset 'zz' not found in graph"},
      // The trailing marker leaves the pattern "a+", which names no asset.
      {{"a++"}, {}, "asset 'a+' not found in graph"},
      {{"label:nobody"}, {}, "asset 'label:nobody' not found in graph"},
      {{"b"}, {"zz"}, "asset 'zz' not found in graph"},
      {{","}, {}, "invalid selector: selector must not contain empty parts"},
      {{""}, {}, "invalid selector: selector must not be empty"},
  };
  // Both readers must give the same single text for each failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selectors.front());
    EXPECT_EQ(names(c.selectors, c.excludes), c.error);
    auto loaded = load_compiled_assets(target(), c.selectors, c.excludes);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().to_string(), c.error);
  }
}

TEST_F(TargetReaderTest, WithoutSelectorsListsTheAssetFilesStaleOnesIncluded) {
  // old.yaml is in no graph but is listed because no selector was given; the .yml file and README
  // are not listed, as only .yaml names count here, unlike the resources loader.
  write_file(target() / "assets" / "old.yaml", "stale");
  write_file(target() / "assets" / "other.yml", "ignored");
  write_file(target() / "assets" / "README", "ignored");
  EXPECT_EQ(names({}), "a b c old ");
  // The graph is not parsed on this path, but it must be there.
  write_file(target() / "graph.json", "not json");
  // A broken graph.json does not matter without selectors, but a selector parses it; the prefix
  // "manifest.json parse error: " is 27 characters.
  EXPECT_EQ(names({}), "a b c old ");
  EXPECT_EQ(names({"a"}).substr(0, 27), "manifest.json parse error: ");
  fs::remove(target() / "graph.json");
  // With graph.json removed, even the selector-free listing fails.
  EXPECT_EQ(names({}), "failed to read assets directory: " + (target() / "graph.json").string() +
                           ": No such file or directory (os error 2)");
}

TEST_F(TargetReaderTest, LoadsTextsInNameOrder) {
  // The union of c and +b is a, b, c; it comes back in name order whatever the order of the
  // selectors.
  const std::vector<std::string> selectors = {"c", "+b"};
  auto loaded = load_compiled_assets(target(), selectors, {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].first, "a");
  EXPECT_EQ((*loaded)[2].first, "c");
  // Each pair holds the asset name and the text of its file.
  EXPECT_NE((*loaded)[1].second.find("name: b"), std::string::npos);

  // A selected asset whose file is gone fails the whole load with the OS error.
  fs::remove(target() / "assets" / "b.yaml");
  auto missing = load_compiled_assets(target(), selectors, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "failed to read assets directory: " + (target() / "assets" / "b.yaml").string() +
                ": No such file or directory (os error 2)");
}

// A name from a hand-edited graph that would lead outside the assets directory is refused, and
// quoted like any found text however long it is.
TEST_F(TargetReaderTest, AGraphNameThatLeadsOutsideIsRefusedAndCut) {
  // The name is 1003 characters; the error quotes its first 256, "../" and 253 x's, then "...".
  const std::string name = "../" + std::string(1000, 'x');
  write_file(target() / "graph.json", R"({"nodes": [{"name": "c", "kind": "Asset"}, {"name": ")" +
                                          name + R"(", "kind": "Asset"}], "edges": [{"from": ")" +
                                          name + R"(", "to": "c"}]})");
  // "+c" reaches the outside name through the edge that makes it c's upstream.
  const std::vector<std::string> selectors = {"+c"};
  auto loaded = load_compiled_assets(target(), selectors, {});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(
      loaded.error().to_string(),
      "failed to read assets directory: invalid asset file name '" + name.substr(0, 256) + "'...");
}

TEST_F(TargetReaderTest, LoadGraph) {
  auto graph = load_graph(target());
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(graph->nodes.size(), 3u);
  // The target's graph has a->b and b->c, so 2 edges.
  EXPECT_EQ(graph->edges.size(), 2u);
  // A graph file read by load_graph reports its errors under the same manifest.json prefix as the
  // selecting readers.
  write_file(target() / "graph.json", "{\"nodes\": []}");
  EXPECT_EQ(load_graph(target()).error().to_string(),
            "manifest.json parse error: missing field `edges` at line 1 column 13");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
