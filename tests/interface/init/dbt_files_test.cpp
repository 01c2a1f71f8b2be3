/*
 * Checks write_init_dbt_files, which writes a connection.yaml and an origin.yaml under
 * base/resources from dbt project entries, and read_dbt_project_entries, which reads those entries
 * from JSON. An entry's Connection is named by its profile, joined to its target by a hyphen when
 * there is one. Its Origin is named by the string `name` in dbt_project.yml, or else
 * my-dbt-project. The tests show that every entry is read and every name checked before anything
 * is written: against the other entries, the resource loader's rules, and names existing resource
 * files define. So a failure leaves both files absent, and an existing file, even a link, is left
 * alone.
 */
#include "interface/init/dbt_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json/write.h"
#include "base/quote.h"
#include "base/yaml/parser.h"
#include "support/hostile_paths.h"
#include "support/temp_dir.h"

namespace vrel::interface::init {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The documents as the templates spell them for ordinary names.
std::string connection_doc(const std::string& name, const std::string& profile,
                           const std::string& target_line = "") {
  // Builds a Connection document as written for names needing no quotes. target_line is appended
  // as given, so callers pass the whole "  target: ..." line or nothing.
  return "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: " + name +
         "\nspec:\n  type: dbt\n  profile: " + profile + "\n" + target_line;
}
std::string origin_doc(const std::string& name, const std::string& connection,
                       const std::string& project_dir) {
  // Builds an Origin document the same way. project_dir goes in unquoted, so it matches the
  // writer's output only for directories that need no quoting.
  return "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: " + name +
         "\nspec:\n  type: DBT\n  connection: " + connection + "\n  projectDir: " + project_dir +
         "\n";
}

// Each test gets a fresh directory with base/resources already made. The writer does not create
// that directory, as the last step of AFailingEntryWritesNothing shows.
class WriteInitDbtFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "base/resources"); }

  // A dbt project directory below the temporary directory holding `project_file`.
  std::string project(const std::string& rel, const std::string& project_file) {
    // Writes dbt_project.yml into dir_/rel and returns that directory for use as an entry's
    // project_dir.
    write_file(dir_ / rel / "dbt_project.yml", project_file);
    return (dir_ / rel).string();
  }
  fs::path base() const { return dir_ / "base"; }
  fs::path connection_file() const { return dir_ / "base/resources/connection.yaml"; }
  fs::path origin_file() const { return dir_ / "base/resources/origin.yaml"; }

  std::string run(const std::vector<DbtProjectEntry>& entries) {
    // Gives the error text, or the result as compact JSON. Tests can then compare which paths were
    // written, with null for a file left alone.
    auto result = write_init_dbt_files(base(), entries);
    if (!result.ok()) return "error: " + result.error().to_string();
    return base::json::dump_compact(to_json(*result));
  }
  std::string written_both() const {
    // The expected result when both files were written.
    return R"({"connectionPath":")" + connection_file().string() + R"(","originPath":")" +
           origin_file().string() + R"("})";
  }

  TempDir dir_;
};

TEST_F(WriteInitDbtFilesTest, WritesTheTemplatesForOrdinaryNames) {
  const std::string shop = project("shop", "name: shop\nversion: '1.0'\n");
  const std::string finance = project("finance", "name: 'finance'\n");
  const std::string plain = project("plain", "version: 2\n");
  // shop and finance share analytics and prod, so they yield the single Connection analytics-prod.
  // plain has no target, giving a second Connection named just analytics, and has no name, so its
  // Origin is my-dbt-project. The quoted 'finance' still reads as the name finance.
  EXPECT_EQ(run({{shop, "analytics", "prod"},
                 {finance, "analytics", "prod"},
                 {plain, "analytics", std::nullopt}}),
            written_both());
  // One Connection per distinct profile and target; every entry gets its Origin.
  EXPECT_EQ(read_file(connection_file()),
            connection_doc("analytics-prod", "analytics", "  target: prod\n") + "---\n" +
                connection_doc("analytics", "analytics"));
  EXPECT_EQ(read_file(origin_file()), origin_doc("shop", "analytics-prod", shop) + "---\n" +
                                          origin_doc("finance", "analytics-prod", finance) +
                                          "---\n" +
                                          origin_doc("my-dbt-project", "analytics", plain));

  // A second run finds origin.yaml and touches nothing.
  EXPECT_EQ(run({{shop, "other", std::nullopt}}), R"({"connectionPath":null,"originPath":null})");
  // The second run's profile "other" is absent, showing that connection.yaml is still as the first
  // run wrote it.
  EXPECT_EQ(read_file(connection_file()).find("other"), std::string::npos);
}

TEST_F(WriteInitDbtFilesTest, QuotesValuesThatWouldReadBackAsSomethingElse) {
  // !!str makes 123 a string name, and 'null' is a string too. Written bare, both would read back
  // as a number or null, so the writer must quote them.
  const std::string numeric = project("numeric", "name: !!str 123\n");
  const std::string odd = project("odd dir: #1", "name: 'null'\n");
  // Profile "true" and target "null" likewise need quotes: the Connection true is written 'true',
  // while p-null is plain because the hyphenated name no longer reads as null. The directory "odd
  // dir: #1" contains a colon and a hash, so its projectDir is quoted as well.
  ASSERT_EQ(run({{numeric, "true", std::nullopt}, {odd, "p", "null"}}), written_both());
  EXPECT_EQ(read_file(connection_file()),
            "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: 'true'\n"
            "spec:\n  type: dbt\n  profile: 'true'\n---\n" +
                connection_doc("p-null", "p", "  target: 'null'\n"));
  EXPECT_EQ(read_file(origin_file()),
            "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: '123'\nspec:\n"
            "  type: DBT\n  connection: 'true'\n  projectDir: " +
                numeric +
                "\n---\napiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: 'null'\n"
                "spec:\n  type: DBT\n  connection: p-null\n  projectDir: '" +
                odd + "'\n");
  // Every value reads back as the text that was given.
  const std::string origins = read_file(origin_file());
  // Reads origin.yaml back with the project's own YAML reader to show that the quoting
  // round-trips: both projectDir values equal the given paths, and the quoted 'null' name is a
  // string node.
  base::yaml::DocumentStream stream(origins);
  auto first = stream.next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->root().find("spec").find("projectDir").text(), numeric);
  auto second = stream.next();
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->root().find("spec").find("projectDir").text(), odd);
  EXPECT_EQ((*second)->root().find("metadata").find("name").kind(), base::yaml::NodeKind::kString);
}

TEST_F(WriteInitDbtFilesTest, ProjectNames) {
  // A name that is not a string, an empty value, a file that is a list and an empty file all give
  // my-dbt-project. Of two name keys the last wins, and the match is case-sensitive, so Name is
  // ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name: 42\n", "my-dbt-project"},       {"name: true\n", "my-dbt-project"},
      {"name:\n", "my-dbt-project"},          {"name: [a]\n", "my-dbt-project"},
      {"- name: listed\n", "my-dbt-project"}, {"", "my-dbt-project"},
      {"name: first\nname: last\n", "last"},  {"Name: other\nname: \"quoted\"\n", "quoted"},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    // Both files are removed each round; otherwise the existing origin.yaml would make the next
    // run write nothing.
    fs::remove(origin_file());
    fs::remove(connection_file());
    const std::string dir = project("p", file);
    ASSERT_EQ(run({{dir, "p", std::nullopt}}), written_both());
    // With no target, the Connection is named by profile p alone, and the Origin refers to it.
    EXPECT_EQ(read_file(origin_file()), origin_doc(expected, "p", dir));
  }
}

TEST_F(WriteInitDbtFilesTest, ExistingFiles) {
  const std::string shop = project("shop", "name: shop\n");
  // An existing origin.yaml: nothing is read, not even the projects that do not exist.
  write_file(origin_file(), "mine");
  // The missing project would be an error if it were read, so the null result shows that an
  // existing origin.yaml ends the call before any project is opened.
  EXPECT_EQ(run({{(dir_ / "missing").string(), "p", std::nullopt}}),
            R"({"connectionPath":null,"originPath":null})");
  EXPECT_EQ(read_file(origin_file()), "mine");
  // connection.yaml is not written either, even though it was absent.
  EXPECT_FALSE(fs::exists(connection_file()));

  // An existing connection.yaml: only origin.yaml is written.
  fs::remove(origin_file());
  write_file(connection_file(), "mine");
  // With only connection.yaml in place, origin.yaml is still written and connectionPath is null.
  EXPECT_EQ(run({{shop, "p", std::nullopt}}),
            R"({"connectionPath":null,"originPath":")" + origin_file().string() + R"("})");
  EXPECT_EQ(read_file(connection_file()), "mine");
  EXPECT_EQ(read_file(origin_file()), origin_doc("shop", "p", shop));
}

TEST_F(WriteInitDbtFilesTest, NoEntriesWriteNothing) {
  EXPECT_EQ(run({}), R"({"connectionPath":null,"originPath":null})");
  EXPECT_FALSE(fs::exists(connection_file()));
  EXPECT_FALSE(fs::exists(origin_file()));
}

TEST_F(WriteInitDbtFilesTest, AFailingEntryWritesNothing) {
  const std::string shop = project("shop", "name: shop\n");
  const std::string broken = project("broken", "name: [\n");
  const std::string missing = (dir_ / "missing").string();
  // The valid shop entry comes first, so a later entry's failure must still leave nothing written.
  EXPECT_EQ(run({{shop, "p", std::nullopt}, {missing, "q", std::nullopt}}),
            "error: dbt_project.yml not found in " + missing);
  // Only "no such file" is a missing project file; one that cannot be reached says why.
  for (const auto& hostile : vrel::testing::make_hostile_dirs(dir_ / "hostile")) {
    SCOPED_TRACE(hostile.what);
    // Each directory comes with the error number that reading its dbt_project.yml yields. The
    // message names the path as base::shown_path writes it, followed by the system text for that
    // number, rather than the not-found message.
    EXPECT_EQ(run({{shop, "p", std::nullopt}, {hostile.dir.string(), "q", std::nullopt}}),
              "error: I/O error: " + base::shown_path(hostile.dir / "dbt_project.yml") + ": " +
                  base::os_error_text(hostile.error_number));
  }
  // A parse failure reports the YAML reader's message with its positions.
  EXPECT_EQ(run({{shop, "p", std::nullopt}, {broken, "q", std::nullopt}}),
            "error: failed to parse dbt_project.yml: did not find expected node content at line 2 "
            "column 1, while parsing a flow node at line 2 column 1");
  EXPECT_FALSE(fs::exists(connection_file()));
  EXPECT_FALSE(fs::exists(origin_file()));

  // Without the resources directory, the write of connection.yaml fails with an I/O error naming
  // that path.
  fs::remove_all(dir_ / "base/resources");
  EXPECT_EQ(run({{shop, "p", std::nullopt}}),
            "error: I/O error: " + connection_file().string() + ": No such file or directory");
}

// Names that the resource loader refuses would make every later load of the resources fail:
// they are refused before anything is written.
TEST_F(WriteInitDbtFilesTest, RefusesNamesTheLoaderRefuses) {
  struct Case {
    std::string project_file;
    std::string profile;
    std::optional<std::string> target;
    std::string error;  // after "error: invalid dbt project entry: project <dir>: "
  };
  const std::string empty = "metadata.name must not be empty";
  const std::string quotes =
      "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)";
  const std::string control = "metadata.name must not contain control characters";
  // The first three cases give bad Origin names from dbt_project.yml, and the last three give bad
  // Connection names from profile and target. A target of "dev\r\n" gives a Connection name ending
  // in a carriage return and line feed, hence the control-character error.
  const std::vector<Case> cases = {
      {"name: ''\n", "p", std::nullopt, "invalid spec for kind Origin: " + empty},
      {"name: \"it's\"\n", "p", std::nullopt, "invalid spec for kind Origin: " + quotes},
      {"name: \"a\\nb\"\n", "p", std::nullopt, "invalid spec for kind Origin: " + control},
      {"name: shop\n", "", std::nullopt, "invalid spec for kind Connection: " + empty},
      {"name: shop\n", "p`q", std::nullopt, "invalid spec for kind Connection: " + quotes},
      {"name: shop\n", "p", "dev\r\n", "invalid spec for kind Connection: " + control},
  };
  // An acceptable entry precedes each bad one, so the absent files show that every entry is
  // checked before anything is written.
  const std::string ok = project("ok", "name: ok\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project_file + " " + c.profile);
    const std::string dir = project("p", c.project_file);
    EXPECT_EQ(run({{ok, "ok", std::nullopt}, {dir, c.profile, c.target}}),
              "error: invalid dbt project entry: project " + dir + ": " + c.error);
    EXPECT_FALSE(fs::exists(connection_file()));
    EXPECT_FALSE(fs::exists(origin_file()));
  }
}

TEST_F(WriteInitDbtFilesTest, RefusesTwoProfilesOfOneConnectionName) {
  const std::string shop = project("shop", "name: shop\n");
  const std::string finance = project("finance", "name: finance\n");
  // Names join profile and target with a hyphen, so profile a-b alone and profile a with target b
  // both give a-b. Likewise, a with b-c and a-b with c both give a-b-c.
  EXPECT_EQ(run({{shop, "a-b", std::nullopt}, {finance, "a", "b"}}),
            "error: invalid dbt project entry: profile 'a-b' without a target and profile 'a' "
            "with target 'b' both give the connection name 'a-b'");
  EXPECT_EQ(run({{shop, "a", "b-c"}, {finance, "a-b", "c"}}),
            "error: invalid dbt project entry: profile 'a' with target 'b-c' and profile 'a-b' "
            "with target 'c' both give the connection name 'a-b-c'");
  EXPECT_FALSE(fs::exists(connection_file()));
  EXPECT_FALSE(fs::exists(origin_file()));
}

// Every later compile would fail on two Origins of one name ("defined more than once"), and the
// second manifest would be lost: refused before anything is written, naming both projects.
TEST_F(WriteInitDbtFilesTest, RefusesTwoOriginsOfOneName) {
  const std::string shop = project("shop", "name: shop\n");
  const std::string checkout = project("checkout", "name: shop\n");
  const std::string plain = project("plain", "version: 2\n");
  const std::string other = project("other", "name: 7\n");
  struct Case {
    std::vector<DbtProjectEntry> entries;
    std::string first;
    std::string second;
    std::string name;
  };
  // Origin names clash for two directories with one name, for one directory entered twice with
  // different targets, and for two projects that both fall back to my-dbt-project. The error names
  // both directories in entry order.
  const Case cases[] = {
      // Two checkouts of one project.
      {{{shop, "p", std::nullopt}, {checkout, "p", std::nullopt}}, shop, checkout, "shop"},
      // One project entered for two targets.
      {{{shop, "p", "dev"}, {shop, "p", "prod"}}, shop, shop, "shop"},
      // Two projects without a string `name`.
      {{{plain, "p", std::nullopt}, {other, "q", std::nullopt}}, plain, other, "my-dbt-project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    EXPECT_EQ(run(c.entries), "error: invalid dbt project entry: projects " + c.first + " and " +
                                  c.second + " both give the Origin name '" + c.name + "'");
    EXPECT_FALSE(fs::exists(connection_file()));
    EXPECT_FALSE(fs::exists(origin_file()));
  }
}

// A name that a resource file already defines would be there twice once written, and every
// later compile would fail on the duplicate: refused before anything is written. Connections
// count only when connection.yaml is to be written. A resource file that does not load neither
// stops the call nor hides the names of the others.
TEST_F(WriteInitDbtFilesTest, RefusesNamesTheResourceFilesAlreadyDefine) {
  const std::string shop = project("shop", "name: shop\n");
  const std::string resources = (dir_ / "base/resources").string();
  // A file that does not parse must neither stop the call nor hide the names in team/mine.yml,
  // which sits in a subdirectory and uses the .yml suffix.
  write_file(dir_ / "base/resources/a_broken.yaml", "kind: [");
  write_file(dir_ / "base/resources/team/mine.yml", R"(apiVersion: vrel.dev/v1alpha1
kind: Origin
metadata: {name: shop}
spec: {type: DBT, connection: wh, projectDir: elsewhere}
---
apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: wh}
spec: {type: dbt, profile: wh}
)");
  // The Origin shop clashes with the one mine.yml defines. The message names the resources
  // directory, not the file.
  EXPECT_EQ(run({{shop, "p", std::nullopt}}), "error: invalid dbt project entry: project " + shop +
                                                  " gives the Origin name 'shop', which " +
                                                  resources + " already defines");
  const std::string finance = project("finance", "name: finance\n");
  // The connection name wh clashes with mine.yml's Connection, because connection.yaml is still to
  // be written.
  EXPECT_EQ(run({{finance, "wh", std::nullopt}}),
            "error: invalid dbt project entry: profile 'wh' without a target gives the connection "
            "name 'wh', which " +
                resources + " already defines");
  EXPECT_FALSE(fs::exists(connection_file()));
  EXPECT_FALSE(fs::exists(origin_file()));

  // With connection.yaml there, no Connection is written and the existing one stands.
  write_file(connection_file(), "# kept\n");
  // Once connection.yaml exists, no Connection is written, so wh no longer clashes, and the new
  // Origin refers to the existing Connection wh.
  EXPECT_EQ(run({{finance, "wh", std::nullopt}}),
            R"({"connectionPath":null,"originPath":")" + origin_file().string() + R"("})");
  EXPECT_EQ(read_file(connection_file()), "# kept\n");
  EXPECT_EQ(read_file(origin_file()), origin_doc("finance", "wh", finance));
}

// A resource file that cannot be read is passed over like one that does not parse: the files
// after it still count.
TEST_F(WriteInitDbtFilesTest, AnUnreadableResourceFileHidesNoLaterName) {
  const std::string shop = project("shop", "name: shop\n");
  const fs::path resources = dir_ / "base/resources";
  // b_shop.yaml defines the Origin shop. a.yaml, made unreadable in three ways below, comes before
  // it by name.
  write_file(resources / "b_shop.yaml", R"(apiVersion: vrel.dev/v1alpha1
kind: Origin
metadata: {name: shop}
spec: {type: DBT, connection: wh, projectDir: elsewhere}
)");
  // Invalid UTF-8, a link to a path that does not exist, and a link whose target is its own
  // filename, so it resolves to itself.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> unreadable = {
      {"not UTF-8", [](const fs::path& p) { write_file(p, "kind: \xff\n"); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "none.yaml", p); }},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
  };
  for (const auto& [name, make] : unreadable) {
    SCOPED_TRACE(name);
    // a.yaml is removed before each round. fs::remove deletes a link itself, not its target.
    fs::remove(resources / "a.yaml");
    fs::remove(connection_file());
    fs::remove(origin_file());
    make(resources / "a.yaml");
    // The clash with b_shop.yaml is found whatever made a.yaml unreadable.
    EXPECT_EQ(run({{shop, "p", std::nullopt}}), "error: invalid dbt project entry: project " +
                                                    shop + " gives the Origin name 'shop', which " +
                                                    resources.string() + " already defines");
    EXPECT_FALSE(fs::exists(origin_file()));
  }
}

// A symbolic link is something there, even when it points nowhere: nothing is written through
// it to a place outside the resources directory.
TEST_F(WriteInitDbtFilesTest, ALinkCountsAsAFile) {
  const std::string shop = project("shop", "name: shop\n");
  const fs::path outside = dir_ / "outside.yaml";
  // origin.yaml becomes a dangling link to a file outside the resources directory.
  fs::create_symlink(outside, origin_file());
  // The link counts as an existing origin.yaml, so nothing is written and no file appears at its
  // target.
  EXPECT_EQ(run({{shop, "p", std::nullopt}}), R"({"connectionPath":null,"originPath":null})");
  EXPECT_FALSE(fs::exists(connection_file()));
  EXPECT_FALSE(fs::exists(outside));

  fs::remove(origin_file());
  fs::remove(connection_file());
  // A dangling link at connection.yaml likewise counts as present, so only origin.yaml is written.
  fs::create_symlink(outside, connection_file());
  EXPECT_EQ(run({{shop, "p", std::nullopt}}),
            R"({"connectionPath":null,"originPath":")" + origin_file().string() + R"("})");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(read_file(origin_file()), origin_doc("shop", "p", shop));
}

TEST(ReadDbtProjectEntriesTest, ReadsStrictly) {
  // Unknown keys such as extra are ignored. A target that is null and one that is missing both
  // give std::nullopt.
  auto entries = read_dbt_project_entries(
      R"([{"projectDir":"a","profile":"p","target":"t","extra":1},)"
      R"({"projectDir":"b","profile":"q","target":null},{"projectDir":"c","profile":"r"}])");
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].target, "t");
  EXPECT_EQ((*entries)[1].target, std::nullopt);
  EXPECT_EQ((*entries)[2].project_dir, "c");

  // Missing and repeated fields, a value of the wrong type, an object in place of the array and
  // empty input are each refused, with the reader's position in the message.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"([{"projectDir":"a"}])", "missing field `profile` at line 1 column 19"},
      {R"([{"projectDir":"a","profile":"p","profile":"q"}])",
       "duplicate field `profile` at line 1 column 42"},
      {R"([{"projectDir":1,"profile":"p"}])",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"projectDir":"a","profile":"p"})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [json, expected] : failures) {
    SCOPED_TRACE(json);
    auto read = read_dbt_project_entries(json);
    // ASSERT ends the round before error() is called on a result that holds entries.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::init
