/*
 * Checks the time_text formatting and parsing functions against nanosecond time points. Each case
 * pairs a count of nanoseconds since the epoch with its expected texts, and every formatted RFC
 * 3339 text is read back with parse_rfc3339 to the same count. Further tables cover looser inputs:
 * lower-case letters, a space separator, non-zero offsets, long fractions and second 60. Others
 * list refused inputs with their exact messages. A last table covers parse_rfc3339_seconds, which
 * floors to whole seconds and accepts years that the nanosecond parser refuses.
 */
#include "base/time_text/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrel::base::time_text {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::nanoseconds;

// Wraps a raw nanosecond count as a TimePoint, so a negative count is an instant before the epoch;
// -1 is one nanosecond before 1970.
TimePoint at(std::int64_t ns) { return TimePoint{nanoseconds{ns}}; }

// kBase is 1'704'164'645 s times 10^9, about 1.7e18 ns, inside the int64 range of about 9.2e18.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-01-02T03:04:05Z
constexpr std::int64_t kBase = 1'704'164'645 * kSecond;

// The RFC 3339 text drops a zero fraction and otherwise writes 3, 6 or 9 digits as needed: 120 ms
// gives .120, 100 µs gives .000100, and 999999999 ns gives nine digits. The log time always has
// six digits and the file stamp three, both cut rather than rounded, so .999999999 gives .999. At
// -1 ns the second is floored and the fraction counts up from 23:59:59 of the day before.
TEST(TimeTextTest, WritesEachFormWithTheFewestExactDigits) {
  struct Case {
    std::int64_t ns;
    std::string rfc3339;
    std::string log_time;
    std::string file_stamp;
  };
  const std::vector<Case> cases = {
      {kBase, "2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05.000000Z", "20240102T030405.000Z"},
      {kBase + 120'000'000, "2024-01-02T03:04:05.120+00:00", "2024-01-02T03:04:05.120000Z",
       "20240102T030405.120Z"},
      {kBase + 123'456'000, "2024-01-02T03:04:05.123456+00:00", "2024-01-02T03:04:05.123456Z",
       "20240102T030405.123Z"},
      {kBase + 100'000, "2024-01-02T03:04:05.000100+00:00", "2024-01-02T03:04:05.000100Z",
       "20240102T030405.000Z"},
      {kBase + 999'999'999, "2024-01-02T03:04:05.999999999+00:00", "2024-01-02T03:04:05.999999Z",
       "20240102T030405.999Z"},
      {0, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000000Z", "19700101T000000.000Z"},
      {-1, "1969-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.999999Z",
       "19691231T235959.999Z"},
      {951'782'400 * kSecond, "2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00.000000Z",
       "20000229T000000.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(format_rfc3339(at(c.ns)), c.rfc3339);
    EXPECT_EQ(format_log_time(at(c.ns)), c.log_time);
    EXPECT_EQ(format_file_stamp(at(c.ns)), c.file_stamp);
    // The date form must equal the first ten characters of the RFC 3339 text, its YYYY-MM-DD part.
    EXPECT_EQ(format_date(at(c.ns)), c.rfc3339.substr(0, 10));
    auto back = parse_rfc3339(c.rfc3339);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Reading back to the exact count shows that no written digit is lost, the negative case
    // included.
    EXPECT_EQ(back->time_since_epoch().count(), c.ns);
  }
  // A whole-second clock reading converts without a cast.
  EXPECT_EQ(format_rfc3339(std::chrono::sys_seconds{std::chrono::seconds{0}}),
            "1970-01-01T00:00:00+00:00");
}

// Offsets are subtracted to reach UTC, so 05:04:05+02:00 and 02:34:05-00:30 both land on kBase.
// Fraction digits past the ninth are dropped rather than rounded: .1234567891234 gives 123456789
// ns. Second 60 reads as 59, and 03:04:59 is 54 s after kBase's 03:04:05.
TEST(TimeTextTest, ReadsAnyOffsetAndFractionLength) {
  struct Case {
    std::string text;
    std::int64_t ns;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", kBase},
      {"2024-01-02t03:04:05z", kBase},
      {"2024-01-02 03:04:05+00:00", kBase},
      {"2024-01-02T05:04:05+02:00", kBase},
      {"2024-01-02T02:34:05-00:30", kBase},
      {"2024-01-02T03:04:05.9Z", kBase + 900'000'000},
      {"2024-01-02T03:04:05.1234567891234Z", kBase + 123'456'789},
      {"2024-01-02T03:04:60Z", kBase + 54 * kSecond},
      {"1969-12-31T23:59:59.5+00:00", -500'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->time_since_epoch().count(), c.ns);
  }
  auto stamp = parse_rfc3339("2025-03-01T12:34:56.789012+02:00");
  ASSERT_TRUE(stamp.ok());
  // The file stamp of a +02:00 reading is written in UTC, 12:34 becoming 10:34, with the fraction
  // cut to milliseconds.
  EXPECT_EQ(format_file_stamp(*stamp), "20250301T103456.789Z");
}

// Each message names one class of fault. Text that ends before the offset is a premature end, even
// if the date and time are complete. A wrong or missing character, such as a one-digit month, an
// empty fraction, +0200 or " UTC", is an invalid character. Calendar and clock limits are range
// errors: month 13, 29 February in a non-leap year, hour 24 and offset hour 24. So is year 1600
// for this parser. Anything after a complete stamp is trailing input.
TEST(TimeTextTest, RefusesWhatIsNotRfc3339) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "premature end of input"},
      {"2024-05-01 10:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"yesterday", "input contains invalid characters"},
      {"2024-5-01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+0200", "input contains invalid characters"},
      {"2024-05-01T10:00:00 UTC", "input contains invalid characters"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"1600-01-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:00Zjunk", "trailing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// The seconds parser floors the fraction, so 1969-12-31T23:59:59.5Z gives -1, not 0. It spans
// years 0000 to 9999. The +01:00 case lands one hour, 3600 s, before 1600-01-01T00:00:00Z at
// -11676096000. Its errors use the same texts as the nanosecond parser.
TEST(TimeTextTest, ReadsWholeSecondsOverEveryYearTheFormHolds) {
  struct Case {
    std::string text;
    std::int64_t secs;  // or the error below
    std::string message;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05.999+00:00", kBase / kSecond, ""},
      {"1969-12-31T23:59:59.5Z", -1, ""},
      {"9999-12-31T23:59:59Z", 253402300799, ""},
      {"0000-01-01T00:00:00Z", -62167219200, ""},
      {"1600-01-01T00:00:00+01:00", -11676099600, ""},
      {"2023-02-29T10:00:00Z", 0, "input is out of range"},
      {"2024-05-01 10:00:00", 0, "premature end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339_seconds(c.text);
    // An empty message marks a case that must succeed; for the others secs is not checked.
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->time_since_epoch().count(), c.secs);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::time_text
