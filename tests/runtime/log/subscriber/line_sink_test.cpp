/*
 * Turns a log event into exactly one text line and checks the sink that filters and writes those
 * lines. format_line takes the event, a time and a colour flag. LineSink holds a LevelFilter, the
 * colour flag, a clock for the stamp and a callback that receives each finished line.
 */
#include "runtime/log/subscriber/line_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/subscriber/line_format.h"

namespace vrel::runtime::log::subscriber {
namespace {
namespace VREL_UNITY_ID {

using base::LogLevel;
using std::string_literals::operator""s;
using ::testing::HasSubstr;

// This formats as 2024-01-02T03:04:05.123456Z below, so the stamp keeps six fractional digits and
// drops the remaining 789 ns instead of rounding up to .123457.
const base::time_text::TimePoint kWhen =
    base::time_text::TimePoint{std::chrono::seconds{1'704'164'645}} +
    std::chrono::nanoseconds{123'456'789};

// The level is right-aligned to five characters, so WARN gets a leading space. Then come the
// target, a colon, the message and each field as key=value in the order given.
TEST(LineFormatTest, PlainLineCarriesStampLevelTargetMessageAndFields) {
  const base::LogFields fields = {{"asset", "orders"}, {"error", "timed out"}};
  struct Case {
    LogLevel level;
    std::string expected;
  };
  const Case cases[] = {
      {LogLevel::kWarn,
       "2024-01-02T03:04:05.123456Z  WARN vrel_core::runtime::sync: sync failed asset=orders "
       "error=timed out\n"},
      {LogLevel::kError,
       "2024-01-02T03:04:05.123456Z ERROR vrel_core::runtime::sync: sync failed asset=orders "
       "error=timed out\n"},
      {LogLevel::kTrace,
       "2024-01-02T03:04:05.123456Z TRACE vrel_core::runtime::sync: sync failed asset=orders "
       "error=timed out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(
        format_line({c.level, "vrel_core::runtime::sync", "sync failed", fields}, kWhen, false),
        c.expected);
  }
}

// With colour on, the level, the target with its colon, and each key are closed by a reset, and
// the `=` is dimmed, but the visible text and the single trailing newline stay the same.
TEST(LineFormatTest, ColouredLineKeepsTheSameTextBetweenEscapes) {
  const base::LogFields fields = {{"asset", "orders"}};
  const std::string line =
      format_line({LogLevel::kInfo, "vrel_core::x", "hello", fields}, kWhen, true);
  EXPECT_THAT(line, HasSubstr("\x1b[32m INFO\x1b[0m"));
  EXPECT_THAT(line, HasSubstr("vrel_core::x:\x1b[0m hello"));
  EXPECT_THAT(line, HasSubstr("asset\x1b[0m\x1b[2m=\x1b[0morders\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LineFormatTest, AnEventIsOneLineWhateverItsMessageAndFieldsHold) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // The `s` literal makes the third value a std::string that keeps its embedded NUL and the `d`
  // after it.
  const Case cases[] = {
      // A child's error of several lines; a value that would forge a second event.
      {"Error: line 1\nline 2\r\n", "Error: line 1\\nline 2\\r\\n"},
      {"x\n2024-01-02T03:04:05.000000Z ERROR vrel_core::forged: f",
       "x\\n2024-01-02T03:04:05.000000Z ERROR vrel_core::forged: f"},
      // Tabs, a terminal's escape, DEL, NUL, and the breaks of Unicode line readers.
      {"a\tb\x1b[31mc\x7f\0d"s, "a\\tb\\u{1b}[31mc\\u{7f}\\0d"},
      {"v\v\f\x1c\u0085\u2028\u2029", "v\\u{b}\\u{c}\\u{1c}\\u{85}\\u{2028}\\u{2029}"},
      // Quotes, backslashes and other text are kept as they are.
      {"\"q\" \\n caf\u00e9 \u65e5", "\"q\" \\n caf\u00e9 \u65e5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const base::LogFields fields = {{"error", c.value}};
    EXPECT_EQ(format_line({LogLevel::kError, "t", c.value, fields}, kWhen, false),
              "2024-01-02T03:04:05.123456Z ERROR t: " + c.shown + " error=" + c.shown + "\n");
    // Colouring must not undo the escaping: the escaped value still ends the line.
    const std::string coloured = format_line({LogLevel::kError, "t", c.value, fields}, kWhen, true);
    EXPECT_EQ(coloured.find('\n'), coloured.size() - 1);
    EXPECT_THAT(coloured, HasSubstr(c.shown + "\n"));
  }
}

TEST(LineSinkTest, FiltersAndWritesWholeLinesFromManyThreads) {
  base::ManualClock clock{kWhen};
  std::vector<std::string> lines;
  auto filter = LevelFilter::parse_strict("warn");
  ASSERT_TRUE(filter.ok());
  // The callback appends without a lock, so the expected count and whole lines hold only if the
  // sink hands lines to it one at a time.
  LineSink sink(std::move(filter).value(), false, clock,
                [&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_FALSE(sink.enabled(LogLevel::kInfo, "t"));
  EXPECT_TRUE(sink.enabled(LogLevel::kWarn, "t"));

  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      const base::LogFields fields = {{"thread", std::to_string(t)}};
      for (int i = 0; i < kEach; ++i) sink.write({LogLevel::kWarn, "t", "event", fields});
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& line : lines) {
    // Every line is complete and unmixed, stamped from the manual clock that never moves.
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "2024-01-02T03:04:05\\.123456Z  WARN t: event thread=[0-7]\n"));
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::log::subscriber
