// CronSchedule: a validated five-field cron expression, kept exactly as the user wrote it
// (spacing included). Nothing computes fire times from it. Immutable value; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vrel::runtime::cron {

class CronSchedule {
 public:
  // Checks minute, hour, day, month and weekday fields in that order; the first fault ends the
  // check and its message is the error.
  static base::Result<CronSchedule, std::string> parse(std::string_view text);

  // An empty schedule, only as the target of a read that fills it.
  CronSchedule() = default;

  const std::string& text() const { return text_; }

  bool operator==(const CronSchedule&) const = default;

 private:
  explicit CronSchedule(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace vrel::runtime::cron
