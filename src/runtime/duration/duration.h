// Duration: a length of time as the user wrote it. The text is kept verbatim (so it is written
// back unchanged) next to the value it denotes. Immutable value; share freely between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vrel::runtime::duration {

class Duration {
 public:
  // Zero, written "0s".
  Duration();

  // Reads the duration notation ("1h 30m", "250ms", "1.5h", "0"). The error is the message to
  // show the user; offsets in it are byte offsets into `text`.
  static base::Result<Duration, std::string> parse(std::string_view text);

  // A whole number of seconds, with format_duration's text ("1h" for 3600).
  static Duration from_secs(uint64_t secs);

  const std::string& text() const { return text_; }
  uint64_t secs() const { return secs_; }
  uint32_t subsec_nanos() const { return nanos_; }

  // The value for timers and deadlines; lengths beyond what nanoseconds hold (about 292 years)
  // become the largest representable one.
  std::chrono::nanoseconds to_nanos_saturating() const;

  bool operator==(const Duration&) const = default;

 private:
  Duration(std::string text, uint64_t secs, uint32_t nanos)
      : text_(std::move(text)), secs_(secs), nanos_(nanos) {}

  std::string text_;
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// The canonical text of a length: "0s", or its non-zero components largest first ("1year",
// "2months", "1day", "3h", "1m", "30s", "5ms", "2us", "7ns") separated by single spaces.
// Every output reads back through Duration::parse to the same value.
std::string format_duration(uint64_t secs, uint32_t nanos);

}  // namespace vrel::runtime::duration
