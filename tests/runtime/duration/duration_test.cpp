/*
 * Checks Duration::parse, format_duration and the Duration value type. A Duration carries whole
 * seconds, sub-second nanoseconds and a text. parse keeps the caller's text, from_secs takes
 * format_duration's text, and equality compares the text as well. The tests pin the unit words,
 * the exact refusal messages with byte offsets, round trips from format_duration back through
 * parse, and saturation when converting to std::chrono::nanoseconds.
 */
#include "runtime/duration/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vrel::runtime::duration {
namespace {
namespace VREL_UNITY_ID {

constexpr uint64_t kMaxU64 = UINT64_MAX;
// The same message covers overflow of the u64 seconds and fractions the parser will not accept,
// such as 1.5ns or 0.0001h.
const std::string kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

// The caller passes the word already quoted; the list of supported units is fixed text.
std::string unknown_unit(const std::string& quoted_word) {
  return "unknown time unit " + quoted_word +
         ", supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, years "
         "(and few variations)";
}

// An expected parse result: whole seconds plus the nanosecond remainder, which stays below one
// second.
struct Reads {
  std::string text;
  uint64_t secs;
  uint32_t nanos;
};

// Units may be glued or spaced, and several components add up. Bare digit runs separated by spaces
// join into one number before a unit: "1 5m" is 15 minutes = 900 s, and "1.2 5s" is 1.25 s. "M" is
// a month of 2,630,016 s, while "m" is a minute.
TEST(DurationParseTest, ReadsTheNotationAndKeepsTheText) {
  const std::vector<Reads> cases = {
      {"0", 0, 0},
      {"0s", 0, 0},
      {"30m", 1800, 0},
      {"1h", 3600, 0},
      {"1h30m", 5400, 0},
      {"1h 30m", 5400, 0},
      {"90m", 5400, 0},
      {"90s", 90, 0},
      {"2days", 172800, 0},
      {"2 days", 172800, 0},
      {"1week", 604800, 0},
      {"1.5h", 5400, 0},
      {"250ms", 0, 250'000'000},
      {"0.5s", 0, 500'000'000},
      {"0.001ms", 0, 1'000},
      {"0.25m", 15, 0},
      {"1.0s", 1, 0},
      {"1.50000000000000000000000000000s", 1, 500'000'000},
      {"1 5m", 900, 0},
      {"1.2 5s", 1, 250'000'000},
      {"5 m", 300, 0},
      {"1M", 2'630'016, 0},
      {"1m", 60, 0},
      {"3us 2ns", 0, 3'002},
      {"  1h  ", 3600, 0},
      {"1h\t30m\n", 5400, 0},
      // No-break space, em space and ideographic space are white space too.
      {"\u00a01h\u2003"
       "30m\u3000",
       5400, 0},
      {"18446744073709551615s", kMaxU64, 0},
      {"18446744073709551615s 999999999ns", kMaxU64, 999'999'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Duration::parse(c.text);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->text(), c.text);
    EXPECT_EQ(d->secs(), c.secs);
    EXPECT_EQ(d->subsec_nanos(), c.nanos);
  }
}

// Each word is tried after "1". Month and year are fixed counts: 2,630,016 s (30.44 days) and
// 31,557,600 s (365.25 days). Capitalized spellings other than "M" are unknown units.
TEST(DurationParseTest, KnowsEveryUnitWordCaseSensitively) {
  struct Word {
    std::string word;
    uint64_t secs;
    uint32_t nanos;
  };
  const std::vector<Word> words = {
      {"ns", 0, 1},
      {"nsec", 0, 1},
      {"nanos", 0, 1},
      {"us", 0, 1'000},
      {"\u00b5s", 0, 1'000},
      {"usec", 0, 1'000},
      {"ms", 0, 1'000'000},
      {"msec", 0, 1'000'000},
      {"millis", 0, 1'000'000},
      {"s", 1, 0},
      {"sec", 1, 0},
      {"secs", 1, 0},
      {"second", 1, 0},
      {"seconds", 1, 0},
      {"m", 60, 0},
      {"min", 60, 0},
      {"mins", 60, 0},
      {"minute", 60, 0},
      {"minutes", 60, 0},
      {"h", 3600, 0},
      {"hr", 3600, 0},
      {"hrs", 3600, 0},
      {"hour", 3600, 0},
      {"hours", 3600, 0},
      {"d", 86400, 0},
      {"day", 86400, 0},
      {"days", 86400, 0},
      {"w", 604800, 0},
      {"wk", 604800, 0},
      {"wks", 604800, 0},
      {"week", 604800, 0},
      {"weeks", 604800, 0},
      {"M", 2'630'016, 0},
      {"month", 2'630'016, 0},
      {"months", 2'630'016, 0},
      {"y", 31'557'600, 0},
      {"yr", 31'557'600, 0},
      {"yrs", 31'557'600, 0},
      {"year", 31'557'600, 0},
      {"years", 31'557'600, 0},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.word);
    auto d = Duration::parse("1" + w.word);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->secs(), w.secs);
    EXPECT_EQ(d->subsec_nanos(), w.nanos);
  }
}

// Offsets are byte positions. A number with no unit after it asks for one, quoting the number with
// spaces removed and the fraction dropped: "1 5 " gives 15 and "1.5" gives 1. A missing number, a
// sign, or a comma after white space is "expected number"; a comma or a second dot inside a
// component is "invalid character".
TEST(DurationParseTest, RefusesWithTheExactMessage) {
  struct Fails {
    std::string text;
    std::string message;
  };
  const std::vector<Fails> cases = {
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"\u3000\u00a0", "value was empty"},
      {" 0", "time unit needed, for example 0sec or 0ms"},
      {"00", "time unit needed, for example 0sec or 0ms"},
      {"90", "time unit needed, for example 90sec or 90ms"},
      {"3600", "time unit needed, for example 3600sec or 3600ms"},
      {"1 5 ", "time unit needed, for example 15sec or 15ms"},
      {"1.5", "time unit needed, for example 1sec or 1ms"},
      {"1h 30", "time unit needed, for example 30sec or 30ms"},
      {"-5m", "expected number at 0"},
      {"h", "expected number at 0"},
      {"true", "expected number at 0"},
      {"1h ,30m", "expected number at 3"},
      {"5m x", "expected number at 3"},
      {"\u00a0-1s", "expected number at 2"},  // byte offset: the space is two bytes
      {"1h,30m", "invalid character at 2"},
      {"1h, 30m", "invalid character at 2"},
      {"1.h", "invalid character at 1"},
      {"1.", "invalid character at 1"},
      {"1.5.5h", "invalid character at 3"},
      {"1 .5h", "invalid character at 2"},
      {"1\u00e9", "invalid character at 1"},
      {"1h\u00e9", "invalid character at 2"},
      {"1\u03bcs", "invalid character at 1"},  // Greek mu is not the micro sign
      {"2Days", unknown_unit("\"Days\"")},
      {"1H", unknown_unit("\"H\"")},
      {"1Sec", unknown_unit("\"Sec\"")},
      {"1h 2x", unknown_unit("\"x\"")},
      {"1.5ns", kTooLarge},
      {"1.0ns", kTooLarge},
      {"1.0000000001s", kTooLarge},
      {"0.0000000001ms", kTooLarge},
      {"0.0001h", kTooLarge},  // 0.36s: fractions of hours must be whole seconds
      {"0.123456789012345678901s", kTooLarge},
      {"18446744073709551616s", kTooLarge},
      {"99999999999999999999999", kTooLarge},
      {"18446744073709551615m", kTooLarge},
      {"18446744073709551615s 1s", kTooLarge},
      {"18446744073709551615s 999999999ns 1ns", kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Duration::parse(c.text);
    // On an unexpected success, the failure message shows the seconds that were parsed.
    ASSERT_FALSE(d.ok()) << d->secs();
    EXPECT_EQ(d.error(), c.message);
  }
}

// format_duration writes nonzero components from the largest unit down, and zero as "0s". Days are
// not rolled into weeks: 604800 s gives "7days". Each output must parse back to the same seconds
// and nanoseconds.
TEST(DurationFormatTest, WritesComponentsAndReadsBack) {
  struct Formats {
    uint64_t secs;
    uint32_t nanos;
    std::string text;
  };
  const std::vector<Formats> cases = {
      {0, 0, "0s"},
      {3600, 0, "1h"},
      {5400, 0, "1h 30m"},
      {90, 0, "1m 30s"},
      {1800, 0, "30m"},
      {86400, 0, "1day"},
      {172800, 0, "2days"},
      {604800, 0, "7days"},
      {90061, 0, "1day 1h 1m 1s"},
      {2630016, 0, "1month"},
      {2 * 2630016, 0, "2months"},
      {31557600, 0, "1year"},
      {2 * 31557600 + 86400 + 1, 0, "2years 1day 1s"},
      {0, 1'002'003, "1ms 2us 3ns"},
      {1, 500'000'000, "1s 500ms"},
      {kMaxU64, 999'999'999, "584542046090years 7months 15days 17h 5m 3s 999ms 999us 999ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_duration(c.secs, c.nanos), c.text);
    auto back = Duration::parse(c.text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->secs(), c.secs);
    EXPECT_EQ(back->subsec_nanos(), c.nanos);
  }
}

// A default-constructed Duration compares equal to from_secs(0).
TEST(DurationTest, FromSecsUsesTheFormatterButParseKeepsTheUsersText) {
  const Duration made = Duration::from_secs(90);
  EXPECT_EQ(made.text(), "1m 30s");
  EXPECT_EQ(made.secs(), 90u);
  EXPECT_EQ(made.subsec_nanos(), 0u);
  EXPECT_EQ(Duration::from_secs(3600).text(), "1h");
  EXPECT_EQ(Duration::from_secs(0).text(), "0s");
  EXPECT_EQ(Duration(), Duration::from_secs(0));

  const Duration read = Duration::parse("90s").value();
  EXPECT_EQ(read.text(), "90s");
  EXPECT_EQ(read.secs(), made.secs());
  // Both are 90 seconds long, but their texts differ: "90s" against "1m 30s".
  EXPECT_NE(read, made);  // equal length, different text: the text is part of the value
}

// to_nanos_saturating clamps at nanoseconds::max(), which is INT64_MAX ns or 9223372036 s
// 854775807 ns, instead of wrapping.
TEST(DurationTest, TimersSaturateInsteadOfWrapping) {
  EXPECT_EQ(Duration::parse("1.5s")->to_nanos_saturating(),
            std::chrono::nanoseconds(1'500'000'000));
  EXPECT_EQ(Duration::parse("1h")->to_nanos_saturating(), std::chrono::hours(1));
  // The largest u64 count of seconds is far beyond the int64 nanosecond range, so it clamps.
  EXPECT_EQ(Duration::from_secs(kMaxU64).to_nanos_saturating(), std::chrono::nanoseconds::max());
  // The largest length that still fits, and one nanosecond more.
  EXPECT_EQ(Duration::parse("9223372036s 854775807ns")->to_nanos_saturating(),
            std::chrono::nanoseconds::max());
  // One nanosecond below the limit converts exactly.
  EXPECT_EQ(Duration::parse("9223372036s 854775806ns")->to_nanos_saturating().count(),
            INT64_MAX - 1);
  // One nanosecond past the limit clamps to the maximum rather than wrapping negative.
  EXPECT_EQ(Duration::parse("9223372036s 854775808ns")->to_nanos_saturating(),
            std::chrono::nanoseconds::max());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::duration
