/*
 * Checks the generic table writer and two tables built on it: format_evaluate_text with ASSET and
 * READY columns, and format_status_text with ASSET, READY and SUSPENDED. A column pairs a header
 * with a dotted key path. extract_cell follows the path in a row, value_to_display turns the value
 * found into cell text, and format_table or json_to_text pads each column to its widest cell, with
 * two spaces between columns. Widths count bytes and padding counts characters, and a cell over
 * kMaxSizingCellBytes is written whole without setting its column's width.
 */
#include "interface/format/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/format/result_text.h"
#include "interface/format/text_lines.h"

namespace vrel::interface::format {
namespace {
namespace VREL_UNITY_ID {

// One row of a table-driven test: a name for the trace, the input JSON and the full expected
// output.
struct Case {
  std::string name;
  std::string json;
  std::string expected;  // the text, or the error message
};

// Resizes by bytes, so it matches visual width only for ASCII text, which is all it is given here.
std::string padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// Members in key order, whatever their order in the input.
const std::string kSuspendedCell =
    "asset_name=orders, execution_id=e1, reason=failed, suspended_at=2025-03-01T12:00:00+00:00";

// Lets a single expected string stand for either the rendered table or the error text.
std::string outcome(const base::Result<std::string, FormatError>& result) {
  return result.ok() ? *result : "error: " + result.error().to_string();
}

TEST(FormatEvaluateTextTest, RendersRows) {
  // A string cell is written bare: "x\"y\nz" is five bytes, exactly the ASSET header width, so it
  // gets no padding, and its line feed splits the row so that the READY cell lands after "z". Rows
  // keep input order, and an element that is not an object fails with its index and kind.
  const std::vector<Case> cases = {
      {"the example row", R"([{"assetName":"a","ready":true}])",
       lines({"ASSET  READY", "a      true "})},
      {"empty array: the header alone", "[]", lines({"ASSET  READY"})},
      {"a dry run entry has no ready", R"([{"assetName":"orders","conditions":[]}])",
       lines({"ASSET   READY", "orders  null "})},
      {"rows keep their order; a long name widens the column",
       R"([{"assetName":"b","ready":false},{"assetName":"a_much_longer_name","ready":true}])",
       lines({"ASSET               READY", "b                   false",
              "a_much_longer_name  true "})},
      {"rows that are no objects", "[1,2]",
       "error: expected JSON array of objects: element 0 is a number"},
      {"one row that is no object", R"([{"assetName":"a"},[],{}])",
       "error: expected JSON array of objects: element 1 is an array"},
      {"an empty object is a row of null cells", "[{}]", lines({"ASSET  READY", "null   null "})},
      {"a string cell is bare and a line feed in it breaks the line",
       R"([{"assetName":"x\"y\nz","ready":"maybe"}])", lines({"ASSET  READY", "x\"y", "z  maybe"})},
      // Widths count bytes and padding counts characters: "é" is one character of two bytes.
      {"two-byte characters", R"([{"assetName":"ééé","ready":true}])",
       lines({"ASSET   READY", "ééé     true "})},
      {"three-byte characters", R"([{"assetName":"注文","ready":null}])",
       lines({"ASSET   READY", "注文      null "})},
      {"four-byte characters", R"([{"assetName":"😀","ready":1}])",
       lines({"ASSET  READY", "😀      1    "})},
      {"not JSON", "[{]", "error: invalid JSON: key must be a string at line 1 column 3"},
      {"trailing content", "[] x", "error: invalid JSON: trailing characters at line 1 column 4"},
      {"an object", R"({"assetName":"a"})", "error: expected JSON array"},
      {"null", "null", "error: expected JSON array"},
      {"a string", R"("[]")", "error: expected JSON array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(format_evaluate_text(c.json)), c.expected);
  }
}

TEST(FormatStatusTextTest, RendersRows) {
  // The status row takes READY from the cached evaluation and fills SUSPENDED with the suspension
  // record's members. An evaluation that is not an object leaves READY null, and the whole status
  // object, rather than its array, is refused.
  const std::vector<Case> cases = {
      {"empty array", "[]", lines({"ASSET  READY  SUSPENDED"})},
      {"an asset with nothing known", R"([{"asset":"x"}])",
       lines({"ASSET  READY  SUSPENDED", "x      null   null     "})},
      {"a cached evaluation and a suspension record",
       R"([{"asset":"orders","evaluation":{"assetName":"orders","ready":false,"conditions":[]},
            "suspended":{"asset_name":"orders","reason":"failed",
                         "suspended_at":"2025-03-01T12:00:00+00:00","execution_id":"e1"}}])",
       lines({"ASSET   READY  " + padded("SUSPENDED", kSuspendedCell.size()),
              "orders  false  " + kSuspendedCell})},
      {"an evaluation that is no object", R"([{"asset":"a","evaluation":"ready"}])",
       lines({"ASSET  READY  SUSPENDED", "a      null   null     "})},
      {"the whole status result", R"({"assets":[]})", "error: expected JSON array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(format_status_text(c.json)), c.expected);
  }
}

TEST(FormatTableTest, CellsOfEveryValueKind) {
  // Arrays are flattened and joined with ", ". Objects become key=value pairs in key order, joined
  // the same way, and an empty string value shows the key alone. An empty array or object gives an
  // empty cell, and 1.0 keeps its decimal point.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"12", "12"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {R"("text")", "text"},
      {R"("")", ""},
      {"[]", ""},
      {R"([1,"a",null,[2,3]])", "1, a, null, 2, 3"},
      {"{}", ""},
      {R"({"tier":"","team":"core"})", "team=core, tier"},
      {R"({"b":{"y":"","x":1},"a":[1,2],"c":null})", "a=1, 2, b=x=1, y, c=null"},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(value_to_display(nlohmann::json::parse(json)), expected);
  }
}

TEST(FormatTableTest, KeyPaths) {
  // The row has an empty key under "a" and an array under "list", so both path edge cases can be
  // reached.
  const nlohmann::json row = nlohmann::json::parse(
      R"({"a":{"b":{"c":7},"":{"d":"empty key"}},"list":[{"x":1}],"s":"text"})");
  // Paths split on dots, so "a..d" passes through the empty key. Arrays are not indexed, neither
  // by name nor by number. Any missing step, a step into a scalar or an empty path gives "null".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b.c", "7"},      {"a.b", "c=7"},        {"a..d", "empty key"}, {"a.missing", "null"},
      {"list.x", "null"},  {"list.0", "null"},    {"s.length", "null"},  {"", "null"},
      {"a.b.c.d", "null"}, {"missing.b", "null"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(extract_cell(row, path), expected);
  }
}

TEST(FormatTableTest, EveryColumnIsPaddedAndTwoSpacesApart) {
  // Column A is ten wide from "wide value" and LONG HEADER is eleven. C is four wide from "null",
  // and "é", two bytes but one character, is padded with three spaces to match.
  const ColumnSpec columns[] = {{"A", "a"}, {"LONG HEADER", "b"}, {"C", "c"}};
  auto text = json_to_text(R"([{"a":"wide value","b":1,"c":"é"},{"a":"x"}])", columns);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, lines({"A           LONG HEADER  C   ", "wide value  1            é   ",
                          "x           null         null"}));
}

// One huge cell must not pad every other row to its size.
TEST(FormatTableTest, ACellOverTheSizingLimitIsWrittenWholeAndSetsNoWidth) {
  const ColumnSpec columns[] = {{"A", "a"}, {"B", "b"}};
  const std::string at_limit(kMaxSizingCellBytes, 'x');
  const std::string over_limit(kMaxSizingCellBytes + 1, 'y');
  struct SizeCase {
    std::string name;
    std::string cell;
    std::size_t width;  // of column A
  };
  // At the limit, the cell sets column A's width to its own size. One byte over, A is only as wide
  // as "short", five bytes.
  const SizeCase cases[] = {
      {"a cell at the limit widens its column", at_limit, at_limit.size()},
      {"a cell over it does not", over_limit, 5},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json rows = nlohmann::json::array();
    rows.push_back({{"a", c.cell}, {"b", 1}});
    // Three short rows follow, so any padding of other rows to the huge cell would show in the
    // expected text.
    for (int i = 0; i < 3; ++i) rows.push_back({{"a", "short"}, {"b", i}});
    auto text = format_table(rows, columns);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    // The huge cell itself is never cut.
    auto pad = [&](std::string cell) {
      // Cells already at or past the width stay as they are, so the huge cell appears uncut.
      return cell.size() < c.width ? padded(cell, c.width) : cell;
    };
    EXPECT_EQ(*text, lines({pad("A") + "  B", pad(c.cell) + "  1", pad("short") + "  0",
                            pad("short") + "  1", pad("short") + "  2"}));
  }
}

// A cell far over what a terminal shows, repeated in a column of many rows, costs its own bytes
// once and at most kMaxSizingCellBytes of padding per row: the text stays linear in the input.
TEST(FormatTableTest, OneLongCellDoesNotPadEveryRowToItsSize) {
  const ColumnSpec columns[] = {{"ASSET", "a"}, {"REASON", "r"}, {"READY", "b"}};
  // Four hundred rows mean that padding each row to the long cell would break the size bound
  // below.
  constexpr std::size_t kRows = 400;
  const std::size_t cell_sizes[] = {kMaxSizingCellBytes + 1, 4'096, 65'000};
  for (std::size_t size : cell_sizes) {
    SCOPED_TRACE(size);
    nlohmann::json rows = nlohmann::json::array();
    rows.push_back({{"a", "o"}, {"r", std::string(size, 'r')}, {"b", true}});
    for (std::size_t i = 0; i < kRows; ++i) rows.push_back({{"a", "a"}, {"r", "x"}, {"b", false}});
    auto text = format_table(rows, columns);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    // A linear bound: the long cell once, plus kMaxSizingCellBytes and 32 bytes for each row, with
    // two spare lines.
    EXPECT_LT(text->size(), size + (kRows + 2) * (kMaxSizingCellBytes + 32));
    // Every short row is as wide as the header: the long cell sets no width.
    const std::string short_row = padded("a", 5) + "  " + padded("x", 6) + "  false";
    EXPECT_NE(text->find("\n" + short_row + "\n"), std::string::npos);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::format
