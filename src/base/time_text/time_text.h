// Every text form of a point in time that the system writes or reads: RFC 3339 in UTC for
// records, the log-line stamp and the file-name stamp. Pure functions, any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vrel::base::time_text {

// Nanoseconds since the Unix epoch in 64 bits (years 1677 to 2262); the same type as
// std::chrono::system_clock::time_point here, and coarser time points convert implicitly.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The date-time parser's message, e.g. "input contains invalid characters".
struct TimeTextError {
  std::string message;

  std::string to_string() const { return message; }
};

// 2024-01-02T03:04:05+00:00, 2024-01-02T03:04:05.120+00:00: offset "+00:00", the fraction of a
// second only when not zero, in 3, 6 or 9 digits (the fewest that hold it exactly). Texts of
// this form sort in time order.
std::string format_rfc3339(TimePoint t);

// The log-line stamp: six fractional digits (cut, not rounded) and "Z",
// e.g. 2024-01-02T03:04:05.123456Z.
std::string format_log_time(TimePoint t);

// The inspection file-name stamp: 20250301T103456.789Z (milliseconds cut, not rounded).
std::string format_file_stamp(TimePoint t);

// The UTC calendar date, 2024-01-02.
std::string format_date(TimePoint t);

// RFC 3339 date-time with offset: YYYY-MM-DD, "T" (or "t", or a space), hh:mm:ss, an optional
// fraction of at least one digit (digits past the ninth are cut), then "Z", "z" or +hh:mm /
// -hh:mm. A leap second (:60) reads as the last second of its minute. Fails with
// "premature end of input", "input contains invalid characters", "input is out of range" or
// "trailing input".
Result<TimePoint, TimeTextError> parse_rfc3339(std::string_view text);

// The same texts read to whole seconds (the fraction dropped), over every year the form can
// write (0000 to 9999), where parse_rfc3339 stops at the range of TimePoint.
Result<std::chrono::sys_seconds, TimeTextError> parse_rfc3339_seconds(std::string_view text);

}  // namespace vrel::base::time_text
