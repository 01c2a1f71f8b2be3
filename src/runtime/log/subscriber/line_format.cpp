/*
 * Builds the one text line the subscriber writes for an event: the formatted time, a five-column
 * level label, the target, the message and each field as name=value, with or without escape
 * sequences around the parts.
 */
#include "runtime/log/subscriber/line_format.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::runtime::log::subscriber {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_label(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::kError:
      return "ERROR";
    case base::LogLevel::kWarn:
      return " WARN";
    case base::LogLevel::kInfo:
      return " INFO";
    case base::LogLevel::kDebug:
      return "DEBUG";
    case base::LogLevel::kTrace:
      return "TRACE";
  }
  // Reached only for a value outside the five named levels; the fallback keeps the five-column
  // width.
  return "?????";
}

std::string_view level_colour(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::kError:
      return "\x1b[31m";
    case base::LogLevel::kWarn:
      return "\x1b[33m";
    case base::LogLevel::kInfo:
      return "\x1b[32m";
    case base::LogLevel::kDebug:
      return "\x1b[34m";
    case base::LogLevel::kTrace:
      return "\x1b[35m";
  }
  // An unknown level gets no escape of its own.
  return "";
}

}  // namespace

std::string format_line(const base::LogEvent& event, base::time_text::TimePoint when, bool colour) {
  const std::string stamp = base::time_text::format_log_time(when);
  const std::string_view label = level_label(event.level);
  std::string line;
  // Sized for the fixed parts plus the message; fields may still make the string grow.
  line.reserve(64 + event.message.size());
  if (colour) {
    // Each styled part is closed by kReset so its styling does not run into the next part.
    fmt::format_to(std::back_inserter(line), "{}{}{} {}{}{} {}{}:{} {}", kDim, stamp, kReset,
                   level_colour(event.level), label, kReset, kDim, event.target, kReset,
                   base::one_line(event.message));
    for (const base::LogField& field : event.fields) {
      fmt::format_to(std::back_inserter(line), " {}{}{}{}={}{}", kItalic, field.name, kReset, kDim,
                     kReset, base::one_line(field.value));
    }
  } else {
    fmt::format_to(std::back_inserter(line), "{} {} {}: {}", stamp, label, event.target,
                   base::one_line(event.message));
    for (const base::LogField& field : event.fields) {
      fmt::format_to(std::back_inserter(line), " {}={}", field.name, base::one_line(field.value));
    }
  }
  line.push_back('\n');
  return line;
}

}  // namespace vrel::runtime::log::subscriber
