/*
 * Checks the store that writes one pretty-printed JSON record per sync execution into a folder per
 * asset and lists those records back, together with the record reader and the compact list form.
 * Each record's file name is built from a UTC stamp taken from finished_at, a changed or nochange
 * status taken from the comparisons, and the execution id. Writing an execution again replaces its
 * earlier file. Listing reads files in name order, keeps the newest ones and returns them oldest
 * first. Folders that cannot be read, broken files and bad names all surface as errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "runtime/inspect/inspection_store.h"
#include "support/hostile_paths.h"
#include "support/temp_dir.h"

namespace vrel::runtime::inspect {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds a version 2 record for asset orders with no jobs. Its default finish time has
// microseconds and a +02:00 offset, so stamp conversion is exercised.
SyncInspection record(std::string execution_id, std::vector<ComparisonItem> comparisons = {},
                      std::string finished_at = "2025-03-01T12:34:56.789012+02:00") {
  return SyncInspection{
      2, std::move(execution_id), "orders", std::move(finished_at), std::move(comparisons), {}};
}

// Builds a row-count comparison for orders; the status in the file name comes from comparing
// before and after.
ComparisonItem count(json before, json after) {
  return ComparisonItem{"table row count", "orders", std::move(before), std::move(after)};
}

std::vector<std::string> files(const fs::path& dir) {
  std::vector<std::string> names;
  // The names are sorted so comparisons do not depend on directory iteration order.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class InspectionStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The root is not created until a write succeeds. Records for the asset "orders" land in
  // asset_dir_.
  InspectionStore store_{dir_ / "inspections"};
  fs::path asset_dir_ = dir_ / "inspections" / "orders";
};

// 12:34:56.789012+02:00 becomes 10:34:56.789 UTC, with the microseconds cut to milliseconds. A
// record is changed when some comparison's before differs from its after. The integer 1 and the
// float 1.0 differ, while two nulls, or objects with the same keys in another order, are equal. No
// comparisons means nochange.
TEST_F(InspectionStoreTest, FileNameCarriesStampStatusAndId) {
  struct Case {
    const char* what;
    std::vector<ComparisonItem> comparisons;
    const char* name;
  };
  const Case cases[] = {
      {"grew", {count(10, 12)}, "20250301T103456.789Z_changed.e1.json"},
      {"same", {count(10, 10)}, "20250301T103456.789Z_nochange.e1.json"},
      {"none", {}, "20250301T103456.789Z_nochange.e1.json"},
      {"integer and float", {count(1, 1.0)}, "20250301T103456.789Z_changed.e1.json"},
      {"both null", {count(nullptr, nullptr)}, "20250301T103456.789Z_nochange.e1.json"},
      {"objects in another order",
       {count(json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})"))},
       "20250301T103456.789Z_nochange.e1.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(*record_file_name(record("e1", c.comparisons)), c.name);
  }
}

// The file uses two-space indentation and no trailing newline. Top-level and comparison fields are
// in declaration order, while keys inside before, after and details come out sorted (z then a
// becomes a then z). A missing statement_type is written as null. Reading the file back through
// list gives an equal record.
TEST_F(InspectionStoreTest, WritesThePrettyRecord) {
  SyncInspection rec = record("e1", {count(10, json::parse(R"({"z":1,"a":[]})"))});
  rec.jobs.push_back({"job-1", std::nullopt, {{"total_bytes", 5}, {"state", "DONE"}}});
  rec.jobs.push_back({"job-2", "INSERT", {}});
  auto path = store_.write(rec);
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  EXPECT_EQ(*path, asset_dir_ / "20250301T103456.789Z_changed.e1.json");
  EXPECT_EQ(read_file(*path),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"execution_id\": \"e1\",\n"
            "  \"asset_name\": \"orders\",\n"
            "  \"finished_at\": \"2025-03-01T12:34:56.789012+02:00\",\n"
            "  \"comparisons\": [\n"
            "    {\n"
            "      \"type\": \"table row count\",\n"
            "      \"name\": \"orders\",\n"
            "      \"before\": 10,\n"
            "      \"after\": {\n"
            "        \"a\": [],\n"
            "        \"z\": 1\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"job_id\": \"job-1\",\n"
            "      \"statement_type\": null,\n"
            "      \"details\": {\n"
            "        \"state\": \"DONE\",\n"
            "        \"total_bytes\": 5\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"job_id\": \"job-2\",\n"
            "      \"statement_type\": \"INSERT\",\n"
            "      \"details\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  auto listed = store_.list("orders", 5);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(dump_inspection_list(*listed), dump_inspection_list({rec}));
}

// The second write for id "1" replaces its 03-01 nochange file with a 03-03 changed file. The
// "run.1" file, whose name also ends in ".1.json", survives, so the old file is matched on the
// whole id. A stamp with no fraction is written with .000.
TEST_F(InspectionStoreTest, RewriteLeavesOneFilePerExecution) {
  ASSERT_TRUE(store_.write(record("1", {count(1, 1)})).ok());
  ASSERT_TRUE(store_.write(record("run.1", {count(1, 1)})).ok());  // shares the suffix ".1.json"
  ASSERT_TRUE(store_.write(record("e2", {}, "2025-03-02T00:00:00Z")).ok());
  SyncInspection again = record("1", {count(1, 2)}, "2025-03-03T00:00:00Z");
  again.jobs.push_back({"job", "SELECT", {}});
  ASSERT_TRUE(store_.write(again).ok());
  EXPECT_EQ(files(asset_dir_), (std::vector<std::string>{
                                   "20250301T103456.789Z_nochange.run.1.json",
                                   "20250302T000000.000Z_nochange.e2.json",
                                   "20250303T000000.000Z_changed.1.json",
                               }));
}

// Bad asset names, including ones with a slash, a backslash, a NUL, "." or "..", or containing
// "..", are refused before anything is created. An id of "../e1" fails as kIo, also without
// creating the root. An unparsable finish time names the text, and a root that is a regular file
// fails as kIo.
TEST_F(InspectionStoreTest, WriteFailures) {
  for (const std::string& name :
       std::vector<std::string>{"a/b", "..", "x..y", "", ".", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    SyncInspection rec = record("e1");
    rec.asset_name = name;
    auto written = store_.write(rec);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), "invalid asset name for path: " + name);
  }
  EXPECT_FALSE(fs::exists(dir_ / "inspections"));

  auto bad_id = store_.write(record("../e1"));
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().kind, InspectError::Kind::kIo);
  EXPECT_FALSE(fs::exists(dir_ / "inspections"));

  auto bad_time = store_.write(record("e1", {}, "yesterday"));
  ASSERT_FALSE(bad_time.ok());
  EXPECT_TRUE(bad_time.error().to_string().starts_with("invalid timestamp: yesterday: "))
      << bad_time.error().to_string();

  write_file(dir_ / "blocked", "a file where the root belongs");
  InspectionStore blocked(dir_ / "blocked");
  EXPECT_EQ(blocked.write(record("e1")).error().kind, InspectError::Kind::kIo);
}

// Seven daily records alternate after between 1 and 0: odd days (e1, e3, e5, e7) are changed and
// even days are nochange. A limit of 5 keeps e3 to e7 oldest first, changed-only with 2 keeps e5
// and e7, and a limit of 0 gives nothing. notes.txt is not counted, so 100 returns all 7. An asset
// never written lists as empty, but invalid names are refused here too.
TEST_F(InspectionStoreTest, ListKeepsTheNewestOldestFirst) {
  EXPECT_TRUE(store_.list("orders", 5)->empty());  // never synced
  for (int day = 1; day <= 7; ++day) {
    std::string when = "2025-03-0" + std::to_string(day) + "T00:00:00Z";
    ASSERT_TRUE(store_.write(record("e" + std::to_string(day), {count(0, day % 2)}, when)).ok());
  }
  write_file(asset_dir_ / "notes.txt", "ignored");

  auto ids = [](const std::vector<SyncInspection>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.execution_id);
    return out;
  };
  EXPECT_EQ(ids(*store_.list("orders", 5)),
            (std::vector<std::string>{"e3", "e4", "e5", "e6", "e7"}));
  EXPECT_EQ(ids(*store_.list_changed("orders", 2)), (std::vector<std::string>{"e5", "e7"}));
  EXPECT_EQ(ids(*store_.list("orders", 100)).size(), 7u);
  EXPECT_TRUE(store_.list("orders", 0)->empty());
  EXPECT_EQ(store_.list("a/b", 5).error().to_string(), "invalid asset name for path: a/b");

  // A broken file sorts after every stamped name, so any listing reads it, except the changed
  // one, whose pattern it does not match.
  write_file(asset_dir_ / "broken.json", "{");
  // "broken.json" sorts after the names starting with "2025", so even a limit of 1 reads it and
  // the parse error surfaces.
  auto broken = store_.list("orders", 1);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().to_string().starts_with("JSON serialization error: "));
  EXPECT_EQ(store_.list_changed("orders", 5)->size(), 4u);

  fs::remove(asset_dir_ / "broken.json");
  // A directory whose name ends in .json sorts last and is read as a record, which fails as kIo.
  fs::create_directories(asset_dir_ / "zz.json");  // a directory named like a record
  EXPECT_EQ(store_.list("orders", 1).error().kind, InspectError::Kind::kIo);
}

// Only "no such file" is an asset without records: a folder that cannot be reached is an error
// naming it.
TEST_F(InspectionStoreTest, AFolderThatCannotBeReachedIsAnErrorNamingIt) {
  // Each unreachable root is checked with both listings. The expected error names root/orders as
  // shown_path renders it, followed by the OS text for that directory's error number.
  for (const auto& hostile : testing::make_hostile_dirs(dir_ / "hostile")) {
    SCOPED_TRACE(hostile.what);
    for (const bool changed_only : {false, true}) {
      InspectionStore store(hostile.dir);
      auto listed = changed_only ? store.list_changed("orders", 5) : store.list("orders", 5);
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().to_string(),
                InspectError::io(base::shown_path(hostile.dir / "orders") + ": " +
                                 base::os_error_text(hostile.error_number))
                    .to_string());
    }
  }
}

// Unknown keys are ignored, but jobs, details and after are required, and a missing statement_type
// reads as none. Repeated keys and a negative version are refused. The six-element positional
// array form also reads. Errors are matched on the start of the message only.
TEST(SyncInspectionReaderTest, FieldRules) {
  const std::string job_base = R"({"job_id":"j")";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads; otherwise the start of the message
  };
  const Case cases[] = {
      {"complete",
       R"({"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"x",)"
       R"("comparisons":[],"jobs":[{"job_id":"j","details":{}}],"extra":true})",
       ""},
      {"no jobs",
       R"({"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"x",)"
       R"("comparisons":[]})",
       "missing field `jobs`"},
      {"job without details",
       R"({"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"x",)"
       R"("comparisons":[],"jobs":[{"job_id":"j"}]})",
       "missing field `details`"},
      {"comparison without after",
       R"({"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"x",)"
       R"("comparisons":[{"type":"t","name":"n","before":1}],"jobs":[]})",
       "missing field `after`"},
      {"repeated key",
       R"({"schema_version":2,"schema_version":2,"execution_id":"e","asset_name":"a",)"
       R"("finished_at":"x","comparisons":[],"jobs":[]})",
       "duplicate field `schema_version`"},
      {"negative version",
       R"({"schema_version":-2,"execution_id":"e","asset_name":"a","finished_at":"x",)"
       R"("comparisons":[],"jobs":[]})",
       "invalid value"},
      {"array form", R"([2,"e","a","x",[["t","n",null,null]],[["j",null,{}]]])", ""},
      {"short array", R"([2,"e"])",
       "invalid length 2, expected struct SyncInspection with 6 elements"},
      {"not a record", R"("text")",
       "invalid type: string \"text\", expected struct SyncInspection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_sync_inspection(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(read->jobs.size(), 1u);
      // Both readable texts hold one job with no statement_type, so one check covers them.
      EXPECT_FALSE(read->jobs[0].statement_type.has_value());
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
    }
  }
}

// The list is a JSON array with no whitespace and details keys sorted (b then a becomes a then b);
// an empty list is "[]". Reading the text back and writing it again gives the identical text.
TEST(SyncInspectionListTest, CompactListForm) {
  EXPECT_EQ(dump_inspection_list({}), "[]");
  SyncInspection rec = record("e1", {count(1, 2.5)});
  rec.jobs.push_back({"j", std::nullopt, {{"b", 1}, {"a", "x"}}});
  std::string text = dump_inspection_list({rec, rec});
  // The text up to the first "},{" plus the closing brace is exactly the first record.
  EXPECT_EQ(text.substr(0, text.find("},{") + 1),
            R"([{"schema_version":2,"execution_id":"e1","asset_name":"orders",)"
            R"("finished_at":"2025-03-01T12:34:56.789012+02:00","comparisons":[{"type":)"
            R"("table row count","name":"orders","before":1,"after":2.5}],"jobs":[{"job_id":)"
            R"("j","statement_type":null,"details":{"a":"x","b":1}}]})");
  auto back = read_inspection_list(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(dump_inspection_list(*back), text);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::inspect
