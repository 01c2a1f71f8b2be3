/*
 * Checks CronSchedule::parse on five-field cron expressions. Accepted texts must keep their
 * original text exactly, and refused texts must produce one exact message. The field count is
 * checked before any item. Fields are then checked in the order minute, hour, day, month, weekday,
 * and the first fault found is reported. with_item places a single item into an otherwise valid
 * expression, so each refusal comes from the field under test.
 */
#include "runtime/cron/cron_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrel::runtime::cron {
namespace {
namespace VREL_UNITY_ID {

// Puts `item` into the position of `field` (0 minute .. 4 weekday) of an otherwise valid
// expression, so each case exercises one field's bounds.
std::string with_item(int field, const std::string& item) {
  // Every field of "0 0 1 1 0" is valid; day and month use 1 because their lowest value is 1.
  std::vector<std::string> parts = {"0", "0", "1", "1", "0"};
  parts[field] = item;
  return parts[0] + " " + parts[1] + " " + parts[2] + " " + parts[3] + " " + parts[4];
}

// Positions in with_item's parts, in the field order the parser reports.
constexpr int kMinute = 0, kHour = 1, kDay = 2, kMonth = 3, kWeekday = 4;

// White space of any kind, Unicode spaces included, separates fields, and text() keeps the input
// byte for byte. A leading plus, leading zeros, lists and steps on ranges are accepted. A step
// larger than the field's maximum is refused after "*" but accepted after a value or a range, as
// "7/4294967295" and "1-5/10" show.
TEST(CronScheduleTest, AcceptsValidExpressionsAndKeepsTheirText) {
  const std::vector<std::string> valid = {
      "0 9 * * 1-5",
      "  0  9  *  *  1-5  ",
      "\t0\u00a09\u3000*\n*\u2003"
      "1-5",
      "*/15 * * * *",
      "1-5/2 * * * *",
      "1-5/10 * * * *",
      "0,30 * * * *",
      "+5 * * * *",
      "05 * * * *",
      "*/59 * * * *",
      "59 23 31 12 6",
      "0 0 */31 * *",
      "0 0 1 1-12 0-6",
      "0 0 1 1 +0-+6",
      "7/4294967295 * * * *",
  };
  for (const auto& text : valid) {
    SCOPED_TRACE(text);
    auto schedule = CronSchedule::parse(text);
    ASSERT_TRUE(schedule.ok()) << schedule.error();
    EXPECT_EQ(schedule->text(), text);
  }
}

// The field count comes from splitting on white space, U+3000 included. A wrong count is reported
// even when the items are also invalid, as "x x x x" shows.
TEST(CronScheduleTest, CountsFieldsFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 9 * *", "expected 5 fields, got 4"},  {"", "expected 5 fields, got 0"},
      {" \u3000 ", "expected 5 fields, got 0"}, {"0 9 * * 1-5 2024", "expected 5 fields, got 6"},
      {"x x x x", "expected 5 fields, got 4"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto schedule = CronSchedule::parse(text);
    ASSERT_FALSE(schedule.ok());
    EXPECT_EQ(schedule.error(), message);
  }
}

// As the rows show, a zero step is reported before the base is read ("x/0", "60/0"). A list is
// checked left to right, and each element is checked fully before the next ("1,x,99" against
// "1,99,x"). A leading "-" leaves an empty value, and a number past u32 is an invalid value rather
// than an out-of-range one.
TEST(CronScheduleTest, RefusesItemsWithTheExactMessage) {
  struct Case {
    int field;
    std::string item;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kMinute, "60", "value 60 out of range 0-59 for minute"},
      {kHour, "24", "value 24 out of range 0-23 for hour"},
      {kDay, "0", "value 0 out of range 1-31 for day"},
      {kDay, "32", "value 32 out of range 1-31 for day"},
      {kMonth, "13", "value 13 out of range 1-12 for month"},
      {kWeekday, "7", "value 7 out of range 0-6 for weekday"},
      {kMinute, "060", "value 60 out of range 0-59 for minute"},
      {kMinute, "5-1", "range 5-1 out of bounds 0-59 for minute"},
      {kHour, "0-24", "range 0-24 out of bounds 0-23 for hour"},
      {kMonth, "0-3", "range 0-3 out of bounds 1-12 for month"},
      {kMinute, "+05-+070", "range 5-70 out of bounds 0-59 for minute"},
      {kMinute, "*/0", "step must be > 0 in minute"},
      {kMinute, "60/0", "step must be > 0 in minute"},
      {kMinute, "x/0", "step must be > 0 in minute"},
      {kMinute, "1-5/0", "step must be > 0 in minute"},
      {kMinute, "*/x", "invalid step 'x' in minute"},
      {kMinute, "*/", "invalid step '' in minute"},
      {kMinute, "*/5/2", "invalid step '5/2' in minute"},
      {kMinute, "*/-1", "invalid step '-1' in minute"},
      {kMinute, "*/4294967296", "invalid step '4294967296' in minute"},
      {kMinute, "*/60", "step 60 exceeds max 59 for minute"},
      {kDay, "*/32", "step 32 exceeds max 31 for day"},
      {kWeekday, "*/+07", "step 7 exceeds max 6 for weekday"},
      {kMinute, "-5", "invalid value '' in minute"},
      {kMinute, "1-2-3", "invalid value '2-3' in minute"},
      {kMinute, "a-3", "invalid value 'a' in minute"},
      {kMinute, "*-3", "invalid value '*' in minute"},
      {kMinute, "1,,2", "invalid value '' in minute"},
      {kMinute, ",1", "invalid value '' in minute"},
      {kMinute, "1,", "invalid value '' in minute"},
      {kMinute, "1,x,99", "invalid value 'x' in minute"},
      {kMinute, "1,99,x", "value 99 out of range 0-59 for minute"},
      {kMinute, "-1", "invalid value '' in minute"},
      {kMinute, "+", "invalid value '+' in minute"},
      {kMinute, "++5", "invalid value '++5' in minute"},
      {kMinute, "1.5", "invalid value '1.5' in minute"},
      {kMinute, "**", "invalid value '**' in minute"},
      {kMinute, "4294967296", "invalid value '4294967296' in minute"},
      {kMonth, "JAN", "invalid value 'JAN' in month"},
      {kWeekday, "MON", "invalid value 'MON' in weekday"},
      {kWeekday, "\u00e9", "invalid value '\u00e9' in weekday"},
  };
  for (const auto& c : cases) {
    // The trace shows the whole expression, not just the item.
    const std::string text = with_item(c.field, c.item);
    SCOPED_TRACE(text);
    auto schedule = CronSchedule::parse(text);
    ASSERT_FALSE(schedule.ok());
    EXPECT_EQ(schedule.error(), c.message);
  }
}

// Every field is out of range, yet only the minute is reported. In the second text both hour 24
// and day 0 are wrong, and the hour wins because it comes first.
TEST(CronScheduleTest, ReportsTheFirstFaultInFieldOrder) {
  auto schedule = CronSchedule::parse("99 99 99 99 99");
  ASSERT_FALSE(schedule.ok());
  EXPECT_EQ(schedule.error(), "value 99 out of range 0-59 for minute");
  schedule = CronSchedule::parse("0 24 0 * *");
  ASSERT_FALSE(schedule.ok());
  EXPECT_EQ(schedule.error(), "value 24 out of range 0-23 for hour");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::cron
