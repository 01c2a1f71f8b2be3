/*
 * Checks inspect_to_text, which turns a JSON list of sync inspections into text, and
 * value_to_cell, which writes one before or after value as a table cell. Each table-driven test
 * passes JSON through the function and compares the whole text, or the error message through
 * outcome, with an expected string built by lines(). A record is written as a header line and an
 * empty line. A comparison table follows when the record has comparisons, and a "Sync executed"
 * block when it has jobs. The last test bounds the output size so that one oversized name cannot
 * widen every row.
 */
#include "interface/format/inspect_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interface/format/table.h"
#include "interface/format/text_lines.h"

namespace vrel::interface::format {
namespace {
namespace VREL_UNITY_ID {

// Folds success and failure into one string, so one table can hold both rendered texts and error
// messages prefixed with "error: ".
std::string outcome(const base::Result<std::string, FormatError>& result) {
  return result.ok() ? *result : "error: " + result.error().to_string();
}

// One record in the list form, with `comparisons` and `jobs` given as JSON texts.
std::string record(const std::string& asset, const std::string& execution_id,
                   const std::string& comparisons, const std::string& jobs) {
  // Fills in a fixed schema_version and finished_at. The caller's comparisons and jobs are spliced
  // in unquoted, so they must already be valid JSON.
  return R"({"schema_version":2,"execution_id":")" + execution_id + R"(","asset_name":")" + asset +
         R"(","finished_at":"2025-03-01T12:00:00+00:00","comparisons":)" + comparisons +
         R"(,"jobs":)" + jobs + "}";
}

TEST(InspectToTextTest, RendersRecords) {
  const std::string row_count =
      R"([{"type":"table row count","name":"orders","before":10,"after":12}])";
  const std::string insert_job = R"([{"job_id":"job_1","statement_type":"INSERT","details":{}}])";
  // Each pair is the input JSON and the full expected text. A record with neither comparisons nor
  // jobs still gives its header and one empty line. In the multibyte case the Name column is six
  // wide, the byte size of "注文", but "注文" is only two characters, so four pad spaces and the
  // two-space gap follow it. "é" in a nine-wide Type column gets eight pad spaces and the gap.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "No inspections found."},
      {"[" + record("orders", "e1", row_count, insert_job) + "]",
       lines({"=== orders  execution_id: e1 ===", "", "  Type             Name    Before  After  ",
              "  table row count  orders  10      12     ", "", "Sync executed", "  job_1  INSERT",
              ""})},
      {"[" + record("a", "e1", "[]", "[]") + "]", lines({"=== a  execution_id: e1 ===", ""})},
      {"[" + record("a", "e1", row_count, "[]") + "]",
       lines({"=== a  execution_id: e1 ===", "", "  Type             Name    Before  After  ",
              "  table row count  orders  10      12     ", ""})},
      // A job without a statement type, and one whose type is null, end in two spaces.
      {"[" +
           record("a", "e2", "[]",
                  R"([{"job_id":"job_2","details":{"x":1}},)"
                  R"({"job_id":"job_3","statement_type":null,"details":{}}])") +
           "]",
       lines({"=== a  execution_id: e2 ===", "", "Sync executed", "  job_2  ", "  job_3  ", ""})},
      // Widths count bytes ("注文" is six), padding counts characters.
      {"[" +
           record("注文", "e3",
                  R"([{"type":"row count","name":"注文",)"
                  R"("before":{"state":"drifted","reason":"too old"},"after":null},)"
                  R"({"type":"é","name":"n","before":[1,2],"after":{"b":1,"a":2}}])",
                  "[]") +
           "]",
       lines({"=== 注文  execution_id: e3 ===", "",
              "  Type       Name    Before             After          ",
              "  row count  注文      drifted (too old)  -              ",
              "  é          n       [1,2]              {\"a\":2,\"b\":1}  ", ""})},
      // Records follow each other with no separator beyond their empty lines.
      {"[" + record("a", "e1", "[]", "[]") + "," + record("a", "e2", "[]", insert_job) + "]",
       lines({"=== a  execution_id: e1 ===", "", "=== a  execution_id: e2 ===", "", "Sync executed",
              "  job_1  INSERT", ""})},
  };
  for (const auto& [json, expected] : cases) {
    // SCOPED_TRACE adds the input to any failure message, since one test loops over many cases.
    SCOPED_TRACE(json);
    EXPECT_EQ(outcome(inspect_to_text(json)), expected);
  }
}

TEST(InspectToTextTest, FailsWithTheReadersMessage) {
  // The expected messages carry the reader's position; a type mismatch at the top level reports
  // column 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "error: expected ident at line 1 column 2"},
      {R"({"asset_name":"a"})", "error: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"schema_version":2,"execution_id":"e","asset_name":"a","finished_at":"t",)"
       R"("comparisons":[]}])",
       "error: missing field `jobs` at line 1 column 92"},
      {"[1]",
       "error: invalid type: integer `1`, expected struct SyncInspection at line 1 column 2"},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(outcome(inspect_to_text(json)), expected);
  }
}

TEST(InspectToTextTest, CellsOfBeforeAndAfter) {
  // Null becomes "-" and scalars and strings are written bare. An object with a string state shows
  // that state, adding the reason in parentheses only when the reason is a non-empty string. Any
  // other object or array is written as compact JSON with its keys sorted, as the case with a
  // numeric state shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "-"},
      {"true", "true"},
      {"10", "10"},
      {"1.5", "1.5"},
      {R"("text")", "text"},
      {"[1,2]", "[1,2]"},
      {R"(["a",{"k":null}])", R"(["a",{"k":null}])"},
      {R"({"state":"drifted","reason":"too old"})", "drifted (too old)"},
      {R"({"state":"drifted","reason":""})", "drifted"},
      {R"({"state":"drifted","reason":5})", "drifted"},
      {R"({"state":"ready"})", "ready"},
      {R"({"state":1,"reason":"r"})", R"({"reason":"r","state":1})"},
      {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {"{}", "{}"},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    // value_to_cell takes a parsed nlohmann::json value rather than text, so each case is parsed
    // first.
    EXPECT_EQ(value_to_cell(nlohmann::json::parse(json)), expected);
  }
}

// One comparison with a name far wider than a terminal, among many: the name is written whole,
// followed by the usual gap, and no other row is padded to it.
TEST(InspectToTextTest, OneLongNameDoesNotPadEveryComparisonToItsSize) {
  // Three hundred short rows after the long one mean that padding each row to the long name's size
  // would break the size bound below.
  constexpr std::size_t kComparisons = 300;
  // One size just past kMaxSizingCellBytes and one far beyond it, so both the edge and the extreme
  // are checked.
  const std::size_t name_sizes[] = {kMaxSizingCellBytes + 1, 20'000};
  for (std::size_t size : name_sizes) {
    SCOPED_TRACE(size);
    const std::string long_name(size, 'n');
    std::string comparisons = R"([{"type":"t","name":")" + long_name + R"(","before":1,"after":2})";
    for (std::size_t i = 0; i < kComparisons; ++i) {
      comparisons += R"(,{"type":"t","name":"n","before":1,"after":2})";
    }
    comparisons += "]";
    auto text = inspect_to_text("[" + record("a", "e1", comparisons, "[]") + "]");
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    // The bound allows the long name once, plus kMaxSizingCellBytes and 32 bytes per line, with
    // four spare lines for the header and the record's other lines. Padding every row to a
    // 20,000-byte name would exceed it.
    EXPECT_LT(text->size(), size + (kComparisons + 4) * (kMaxSizingCellBytes + 32));
    // Type is four wide from its header, so "t" gets three pad spaces and the gap. The long name
    // is followed by the gap alone, and Before and After are padded to their header widths, six
    // and five, plus two spaces.
    EXPECT_NE(text->find("  t     " + long_name + "  1       2      \n"), std::string::npos);
    // A short row whose "n" is padded only to the header's four shows that the long name set no
    // width.
    EXPECT_NE(text->find("\n  t     n     1       2      \n"), std::string::npos);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::format
