/*
 * Checks that a five-field cron expression is well formed, without computing any fire times. parse
 * splits the text at Unicode white space and splits each field at commas. It hands every item to
 * check_item together with that field's bounds from kFields. The first failing item's message
 * becomes the error; on success the original text is kept unchanged. check_item accepts `*`, a
 * number or an `a-b` range, each optionally followed by `/step`, and reads every number with
 * parse_number.
 */
#include "runtime/cron/cron_schedule.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "runtime/duration/unicode_space.h"

namespace vrel::runtime::cron {
namespace {

using base::Err;
using base::Result;

// The name used in error messages, plus the inclusive bounds of one cron field.
struct Field {
  std::string_view name;
  uint32_t min;
  uint32_t max;
};

// Entry i checks the i-th white-space-separated field, so the order must match the text. Weekday 7
// is refused because the range is 0-6.
constexpr std::array<Field, 5> kFields = {
    Field{"minute", 0, 59}, Field{"hour", 0, 23},   Field{"day", 1, 31},
    Field{"month", 1, 12},  Field{"weekday", 0, 6},
};

// An optional single "+" then decimal digits, within 32 bits. Names (JAN, MON) are not numbers.
std::optional<uint32_t> parse_number(std::string_view text) {
  // Only one '+' is removed: a lone '+' becomes empty and is refused, and '++5' fails the digit
  // check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so '4294967296' fails on its last digit instead of wrapping. The
    // 64-bit accumulator cannot overflow before this check.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Result<void, std::string> check_item(std::string_view item, const Field& field) {
  std::string_view base = item;
  if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    const std::optional<uint32_t> step = parse_number(step_text);
    if (!step) {
      return Err{fmt::format("invalid step {} in {}",
                             base::quote_found(step_text, base::Marks::kSingle), field.name)};
    }
    if (*step == 0) return Err{fmt::format("step must be > 0 in {}", field.name)};
    if (base == "*" && *step > field.max) {
      return Err{fmt::format("step {} exceeds max {} for {}", *step, field.max, field.name)};
    }
  }
  if (base == "*") return {};

  if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
    const std::string_view start_text = base.substr(0, dash);
    const std::string_view end_text = base.substr(dash + 1);
    const std::optional<uint32_t> start = parse_number(start_text);
    if (!start) {
      return Err{fmt::format("invalid value {} in {}",
                             base::quote_found(start_text, base::Marks::kSingle), field.name)};
    }
    const std::optional<uint32_t> end = parse_number(end_text);
    if (!end) {
      return Err{fmt::format("invalid value {} in {}",
                             base::quote_found(end_text, base::Marks::kSingle), field.name)};
    }
    // Example: hour '20-25' fails because 25 > 23, and '5-3' fails because the start exceeds the
    // end.
    if (*start > *end || *start < field.min || *end > field.max) {
      return Err{fmt::format("range {}-{} out of bounds {}-{} for {}", *start, *end, field.min,
                             field.max, field.name)};
    }
    return {};
  }

  const std::optional<uint32_t> value = parse_number(base);
  if (!value) {
    return Err{fmt::format("invalid value {} in {}", base::quote_found(base, base::Marks::kSingle),
                           field.name)};
  }
  if (*value < field.min || *value > field.max) {
    return Err{fmt::format("value {} out of range {}-{} for {}", *value, field.min, field.max,
                           field.name)};
  }
  return {};
}

}  // namespace

Result<CronSchedule, std::string> CronSchedule::parse(std::string_view text) {
  const std::vector<std::string_view> fields = duration::split_at_unicode_space(text);
  if (fields.size() != kFields.size()) {
    return Err{fmt::format("expected 5 fields, got {}", fields.size())};
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    std::string_view rest = fields[i];
    // Every comma separates, so ",," and edge commas yield empty items that fail as values.
    while (true) {
      const std::size_t comma = rest.find(',');
      VREL_TRY_VOID(check_item(rest.substr(0, comma), kFields[i]));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return CronSchedule(std::string(text));
}

}  // namespace vrel::runtime::cron
