/*
 * Converts time points to and from text, always in UTC. Each formatter splits a TimePoint into
 * calendar fields and nanoseconds with split(), then prints them with fmt. Parsing runs a Scanner
 * through parse_instant, which checks each field's range, the day against its month and the
 * offset, and yields whole seconds plus nanoseconds. parse_rfc3339 then bounds that pair to 64-bit
 * nanoseconds, while parse_rfc3339_seconds keeps whole seconds for every four-digit year.
 */
#include "base/time_text/time_text.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace vrel::base::time_text {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

constexpr char kShort[] = "premature end of input";
constexpr char kInvalid[] = "input contains invalid characters";
constexpr char kOutOfRange[] = "input is out of range";
constexpr char kTrailing[] = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date (valid for negative results too).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends the year; January and February belong to the
  // year before. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, so
  // 584388+135080-719468 gives 0.
  y -= m <= 2;
  // Floor division by 400, so a negative year still falls in the era below it rather than rounding
  // toward zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day of the March-based year. (153*mp+2)/5 is the number of days before month mp, so
  // January (mp=10) starts at day 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  // Shifts the count so that day 0 is 0000-03-01. Trace for z=0: doe=135080, yoe=369, doy=306,
  // mp=10, d=1, m=1, and the year is 369+1600+1=1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. The parser's range check and civil_from_days both keep it there.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A time point split into calendar fields (UTC) and nanoseconds of the second.
struct Fields {
  Civil date;
  unsigned hour, minute, second;
  std::int64_t nanos;
};

Fields split(TimePoint t) {
  const std::int64_t total = t.time_since_epoch().count();
  // Division truncates toward zero, so a negative remainder is moved into range. For total=-1 ns,
  // secs becomes -1 and nanos 999999999, which reads as 1969-12-31T23:59:59.999999999.
  std::int64_t secs = total / kNanosPerSecond;
  std::int64_t nanos = total % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  return Fields{civil_from_days(days), static_cast<unsigned>(sod / 3600),
                static_cast<unsigned>(sod / 60 % 60), static_cast<unsigned>(sod % 60), nanos};
}

std::string date_and_time(const Fields& f, char date_sep, char time_sep) {
  // A zero date_sep selects the compact form with no separators, as in the file stamp; time_sep is
  // then ignored.
  if (date_sep == 0) {
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", f.date.year, f.date.month, f.date.day,
                       f.hour, f.minute, f.second);
  }
  return fmt::format("{:04}{}{:02}{}{:02}T{:02}{}{:02}{}{:02}", f.date.year, date_sep, f.date.month,
                     date_sep, f.date.day, f.hour, time_sep, f.minute, time_sep, f.second);
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Valid only when at_end() is false, so every caller checks that first.
  char peek() const { return text_[pos_]; }

  // Exactly `width` digits.
  Result<unsigned, TimeTextError> digits(int width) {
    unsigned value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return Err{TimeTextError{kShort}};
      char c = text_[pos_];
      if (c < '0' || c > '9') return Err{TimeTextError{kInvalid}};
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  Result<void, TimeTextError> expect(char c) {
    if (at_end()) return Err{TimeTextError{kShort}};
    if (text_[pos_] != c) return Err{TimeTextError{kInvalid}};
    ++pos_;
    return {};
  }

  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// An error already in `r` passes through unchanged. Only a value that read cleanly is checked
// against lo..hi, both ends included.
Result<unsigned, TimeTextError> ranged(Result<unsigned, TimeTextError> r, unsigned lo,
                                       unsigned hi) {
  if (!r.ok()) return r;
  if (r.value() < lo || r.value() > hi) return Err{TimeTextError{kOutOfRange}};
  return r;
}

}  // namespace

std::string format_rfc3339(TimePoint t) {
  const Fields f = split(t);
  std::string out = date_and_time(f, '-', ':');
  if (f.nanos != 0) {
    // Picks the fewest digits that hold the fraction exactly. 120000000 ns prints as ".120", 1500
    // ns as ".000001500".
    if (f.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", f.nanos / 1'000'000);
    } else if (f.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", f.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", f.nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_log_time(TimePoint t) {
  const Fields f = split(t);
  return fmt::format("{}.{:06}Z", date_and_time(f, '-', ':'), f.nanos / 1'000);
}

std::string format_file_stamp(TimePoint t) {
  const Fields f = split(t);
  return fmt::format("{}.{:03}Z", date_and_time(f, 0, 0), f.nanos / 1'000'000);
}

std::string format_date(TimePoint t) {
  const Fields f = split(t);
  return fmt::format("{:04}-{:02}-{:02}", f.date.year, f.date.month, f.date.day);
}

namespace {

// An RFC 3339 instant as whole seconds since the epoch (any year 0000-9999 fits) and the
// nanoseconds of its second.
struct Instant {
  std::int64_t secs;
  std::int64_t nanos;
};

Result<Instant, TimeTextError> parse_instant(std::string_view text) {
  Scanner s(text);
  const unsigned year = VREL_TRY(s.digits(4));
  VREL_TRY_VOID(s.expect('-'));
  const unsigned month = VREL_TRY(ranged(s.digits(2), 1, 12));
  VREL_TRY_VOID(s.expect('-'));
  const unsigned day = VREL_TRY(ranged(s.digits(2), 1, 31));
  // The date and the time may be separated by "T", "t" or a space.
  if (s.at_end()) return Err{TimeTextError{kShort}};
  if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ') {
    return Err{TimeTextError{kInvalid}};
  }
  s.advance();
  const unsigned hour = VREL_TRY(ranged(s.digits(2), 0, 23));
  VREL_TRY_VOID(s.expect(':'));
  const unsigned minute = VREL_TRY(ranged(s.digits(2), 0, 59));
  VREL_TRY_VOID(s.expect(':'));
  unsigned second = VREL_TRY(ranged(s.digits(2), 0, 60));
  // A leap second is folded into the last second of its minute, because the epoch count has no
  // slot for it.
  if (second == 60) second = 59;

  std::int64_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.advance();
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      // Digits past the ninth are still consumed, so they are not reported as trailing input, but
      // they no longer change the value.
      if (count < 9) nanos = nanos * 10 + (s.peek() - '0');
      ++count;
      s.advance();
    }
    if (count == 0) return Err{TimeTextError{s.at_end() ? kShort : kInvalid}};
    // Pads the fraction to nine digits, so ".5" becomes 500000000 ns.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  if (s.at_end()) return Err{TimeTextError{kShort}};
  std::int64_t offset_seconds = 0;
  const char zone = s.peek();
  if (zone == 'Z' || zone == 'z') {
    s.advance();
  } else if (zone == '+' || zone == '-') {
    s.advance();
    const unsigned oh = VREL_TRY(ranged(s.digits(2), 0, 23));
    VREL_TRY_VOID(s.expect(':'));
    const unsigned om = VREL_TRY(ranged(s.digits(2), 0, 59));
    // The offset is subtracted below, so 10:00+02:00 becomes 08:00 UTC.
    offset_seconds = (zone == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return Err{TimeTextError{kInvalid}};
  }
  if (!s.at_end()) return Err{TimeTextError{kTrailing}};
  // The day is checked against its month only after the whole text has parsed. 2023-02-29 is out
  // of range, while 2024-02-29 is accepted.
  if (day > days_in_month(year, month)) return Err{TimeTextError{kOutOfRange}};

  const std::int64_t secs = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                            minute * 60 + second - offset_seconds;
  return Instant{secs, nanos};
}

}  // namespace

Result<TimePoint, TimeTextError> parse_rfc3339(std::string_view text) {
  const Instant instant = VREL_TRY(parse_instant(text));
  // Keep the result inside 64-bit nanoseconds.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The check ensures secs*1e9+nanos stays within int64. The lower bound truncates toward zero and
  // nanos is never negative, so that sum also stays above kMin.
  if (instant.secs > (kMax - instant.nanos) / kNanosPerSecond ||
      instant.secs < kMin / kNanosPerSecond) {
    return Err{TimeTextError{kOutOfRange}};
  }
  return TimePoint{std::chrono::nanoseconds{instant.secs * kNanosPerSecond + instant.nanos}};
}

Result<std::chrono::sys_seconds, TimeTextError> parse_rfc3339_seconds(std::string_view text) {
  const Instant instant = VREL_TRY(parse_instant(text));
  // The fraction is dropped. Year 9999 needs only about 2.5e11 seconds, so every year the form can
  // write fits here.
  return std::chrono::sys_seconds{std::chrono::seconds{instant.secs}};
}

}  // namespace vrel::base::time_text
