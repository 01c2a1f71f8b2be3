// The export's small state: table names, watermark files in every accepted and refused form,
// the marker's text, and the interval gate on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/export/watermark.h"
#include "support/temp_dir.h"

namespace vrel::runtime::exporting {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// The table whose watermark lives in sync_logs.json, which is the file every watermark case below
// writes and reads.
const ExportTable kSyncLogs(ExportTable::Id::kSyncLogs);

// Dereferences the parse without checking it, so it is only given interval texts that the gate
// cases know will parse.
duration::Duration parse_duration(std::string_view text) {
  return *duration::Duration::parse(text);
}

// Names round-trip exactly and matching is case-sensitive: a different case, a trailing space, the
// empty string or a partial name are all refused with "unknown table: " followed by the name as
// given.
TEST(ExportTableTest, NamesAreExact) {
  for (ExportTable table : kAllTables) {
    auto found = ExportTable::from_name(table.name());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, table);
  }
  EXPECT_EQ(kAllTables[0].name(), "evaluate_logs");
  EXPECT_EQ(kAllTables[2].key_columns()[1], "evaluation_id");
  for (const char* name : {"Sync_logs", "SYNC_LOGS", "", "sync_logs ", "logs"}) {
    SCOPED_TRACE(name);
    auto found = ExportTable::from_name(name);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().to_string(), std::string("unknown table: ") + name);
  }
}

// A last_rowid key inside another object does not count, so 8 is read rather than 1. Extra keys
// are ignored, whitespace may surround the object, negatives are kept, and the largest int64 is
// read whole.
TEST(WatermarkTest, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {R"({"last_rowid":42})", 42},
      {R"({"last_rowid":7,"note":"x"})", 7},
      {R"({"note":{"last_rowid":1},"last_rowid":8})", 8},
      {" \n{ \"last_rowid\" : -5 }\n\t", -5},
      {R"({"last_rowid":9223372036854775807})", 9223372036854775807},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "sync_logs.json", c.text);
    auto read = read_watermark(dir.path(), kSyncLogs);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, c.expected);
  }
}

// Every refused form reports kJson. Cases with a null error check only the kind. A repeated key is
// refused rather than one value winning, text after the object is refused, and one past the
// largest int64 is refused.
TEST(WatermarkTest, RefusesEveryOtherForm) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "JSON error: EOF while parsing a value at line 1 column 0"},
      {"{}", "JSON error: missing field `last_rowid` at line 1 column 2"},
      {R"({"last_rowid":1.5})",
       "JSON error: invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {R"({"last_rowid":"7"})", nullptr},
      {R"({"last_rowid":null})", nullptr},
      {R"({"last_rowid":9223372036854775808})", nullptr},
      {R"({"last_rowid":1,"last_rowid":2})",
       "JSON error: duplicate field `last_rowid` at line 1 "
       "column 28"},
      {R"({"last_rowid":1} x)", "JSON error: trailing characters at line 1 column 18"},
      {"[", nullptr},
      {"7", nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "sync_logs.json", c.text);
    auto read = read_watermark(dir.path(), kSyncLogs);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ExportError::Kind::kJson);
    if (c.error != nullptr) {
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

TEST(WatermarkTest, MissingFileIsZeroAndOtherReadFailuresAreIo) {
  TempDir dir;
  // Neither the directory nor the file exists, and that still reads as watermark 0 rather than an
  // I/O error.
  EXPECT_EQ(*read_watermark(dir / "absent", kSyncLogs), 0);

  // The byte 0xff cannot appear in UTF-8, so the read fails as I/O on the path before any JSON
  // parsing happens.
  write_file(dir / "sync_logs.json", "{\"last_rowid\":\xff}");
  auto not_text = read_watermark(dir.path(), kSyncLogs);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().to_string(),
            "I/O error: " + (dir / "sync_logs.json").string() + ": file is not valid UTF-8");

  fs::remove(dir / "sync_logs.json");
  fs::create_directory(dir / "sync_logs.json");
  auto directory = read_watermark(dir.path(), kSyncLogs);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().to_string(),
            "I/O error: " + (dir / "sync_logs.json").string() + ": Is a directory");

  // A file where the directory should be.
  write_file(dir / "plain", "x");
  // The directory path is a regular file, so the read fails as kIo rather than reading as a
  // missing watermark.
  auto under_file = read_watermark(dir / "plain", kSyncLogs);
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().kind, ExportError::Kind::kIo);
}

// The write creates the missing state/watermarks parents and writes compact JSON with no trailing
// newline. The second write leaves only -3, with nothing of the 42 left behind.
TEST(WatermarkTest, WriteCreatesTheDirectoryAndReplacesTheFileWhole) {
  TempDir dir;
  const fs::path watermarks = dir / "state" / "watermarks";
  ASSERT_TRUE(write_watermark(watermarks, kSyncLogs, 42).ok());
  EXPECT_EQ(read_file(watermarks / "sync_logs.json"), R"({"last_rowid":42})");
  ASSERT_TRUE(write_watermark(watermarks, kSyncLogs, -3).ok());
  EXPECT_EQ(read_file(watermarks / "sync_logs.json"), R"({"last_rowid":-3})");
  EXPECT_EQ(*read_watermark(watermarks, kSyncLogs), -3);
  // Nothing but the watermark is left behind.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(watermarks)) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "sync_logs.json");
  }
  EXPECT_EQ(entries, 1);

  write_file(dir / "plain", "x");
  // The parent is a regular file, so the directory cannot be created and the write reports kIo.
  auto blocked = write_watermark(dir / "plain", kSyncLogs, 1);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, ExportError::Kind::kIo);
}

// Whole values carry no fraction ("0", not "0.0"). Very large and very small values are written
// out in full: 1e21 becomes 1 followed by 21 zeros, and 1e-7 becomes 0.0000001.
TEST(MarkerTest, TextIsTheShortestDecimalWithoutExponent) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},     {1700000000, "1700000000"},       {1700000000.125, "1700000000.125"},
      {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_marker(c.seconds), c.text);
  }
}

// The clock reads 1700000000 s plus 125000000 ns, which is 0.125 s, so the _last_export_time
// marker holds "1700000000.125".
TEST(MarkerTest, MarkWritesTheClockTime) {
  TempDir dir;
  const fs::path watermarks = dir / "watermarks";
  base::ManualClock clock(base::Clock::WallTime{seconds(1'700'000'000) + nanoseconds(125'000'000)});
  ASSERT_TRUE(mark_exported(watermarks, clock).ok());
  EXPECT_EQ(read_file(watermarks / "_last_export_time"), "1700000000.125");

  // A clock before the epoch counts as the epoch.
  clock.set_wall(base::Clock::WallTime{seconds(-10)});
  ASSERT_TRUE(mark_exported(watermarks, clock).ok());
  EXPECT_EQ(read_file(watermarks / "_last_export_time"), "0");

  write_file(dir / "plain", "x");
  // The marker's directory path is a file, so the mark cannot be written.
  EXPECT_FALSE(mark_exported(dir / "plain", clock).ok());
}

// The gate is due once now minus the marker is at least the interval. With now at 1700000000 and
// 30m being 1800 s, 1699998200 is exactly one interval ago and is due, while 1699998201 leaves
// 1799 s and is not. 1699998200.5 leaves 1799.5 s, which is not due at 30m but is due at 29m 59s
// 500ms. Surrounding whitespace, a leading plus and exponents are read: " +1.6999982e9 " is
// 1699998200. Markers that cannot be read, including nan, inf and the overflowing 1e400, count as
// due.
TEST(GateTest, DueAtTheIntervalAndWheneverTheMarkerCannotBeRead) {
  const base::Clock::WallTime now{seconds(1'700'000'000)};
  struct Case {
    const char* marker;  // nullptr: no marker file
    const char* interval;
    bool due;
  };
  const Case cases[] = {
      {nullptr, "30m", true},
      {"", "30m", true},
      {"  \n", "30m", true},
      {"soon", "30m", true},
      {"1699998200x", "30m", true},
      {"nan", "30m", true},
      {"inf", "30m", true},
      {"-inf", "30m", true},
      {"1e400", "30m", true},
      // Exactly one interval ago is due; a second less is not.
      {"1699998200", "30m", true},
      {"1699998201", "30m", false},
      {"1699998200.5", "30m", false},
      {"1699998200.5", "29m 59s 500ms", true},
      {"1699998201\n", "30m", false},
      {" +1.6999982e9 ", "30m", true},
      {"1.699998201e9", "30m", false},
      {"1700000000", "30m", false},
      // Interval 0: always due, unless the marker lies in the future.
      {"1700000000", "0s", true},
      {"1700000001", "0s", false},
      {"1800000000", "30m", false},
  };
  TempDir dir;
  base::ManualClock clock(now);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker ? c.marker : "(none)") + " / " + c.interval);
    // Each case starts with no marker, which the nullptr case depends on.
    fs::remove(dir / "_last_export_time");
    if (c.marker != nullptr) write_file(dir / "_last_export_time", c.marker);
    EXPECT_EQ(should_export(dir.path(), parse_duration(c.interval), clock), c.due);
  }

  // A marker written now closes the gate until the clock passes now plus the interval.
  fs::remove(dir / "_last_export_time");
  ASSERT_TRUE(mark_exported(dir.path(), clock).ok());
  EXPECT_FALSE(should_export(dir.path(), parse_duration("30m"), clock));
  // After 1799 s the gate is still closed. One more second makes exactly 1800 s, which counts as
  // due because the comparison includes the interval itself.
  clock.advance(std::chrono::minutes(30) - seconds(1));
  EXPECT_FALSE(should_export(dir.path(), parse_duration("30m"), clock));
  clock.advance(seconds(1));
  EXPECT_TRUE(should_export(dir.path(), parse_duration("30m"), clock));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::exporting
