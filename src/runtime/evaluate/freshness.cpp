#include "runtime/evaluate/freshness.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/write.h"
#include "base/time_text/time_text.h"

namespace vrel::runtime::evaluate {
namespace {

using result::ConditionStatus;
using result::EvaluateError;

using base::iequals_ascii;

// A decimal floating-point text: optional sign, digits with an optional fraction (or a fraction
// alone), an optional exponent; or inf, infinity or nan in any case.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals_ascii(body, "nan")) return std::nan("");
  std::size_t i = 0, digits = 0;
  auto is_digit = [&](std::size_t k) {
    return k < body.size() && body[k] >= '0' && body[k] <= '9';
  };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != body.size()) return std::nullopt;
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<double> timestamp_of(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Whole seconds reach every year the text can hold; a table stamped 9999-12-31 is fresh,
  // not an error.
  if (auto instant = base::time_text::parse_rfc3339_seconds(text); instant.ok()) {
    return static_cast<double>(instant->time_since_epoch().count());
  }
  return parse_decimal(text);
}

// "{:.0}" of an age: halfway values go to the even number; non-finite ages keep their name.
std::string whole(double age) {
  if (std::isnan(age)) return "NaN";
  if (std::isinf(age)) return age < 0 ? "-inf" : "inf";
  return fmt::format("{:.0f}", std::nearbyint(age));
}

}  // namespace

base::Result<ConditionStatus, EvaluateError> evaluate_freshness(nlohmann::json value,
                                                                const duration::Duration& max_age,
                                                                const base::Clock& clock) {
  std::optional<double> timestamp = timestamp_of(value);
  if (!timestamp) {
    return base::Err{EvaluateError::unexpected_query_result(
        "Freshness condition must return a timestamp (RFC3339 string or Unix epoch seconds), "
        "got: " +
        base::json::dump_compact(value))};
  }
  auto since = clock.now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  double now = static_cast<double>(secs.count()) +
               static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()) /
                   1e9;
  double age = now - *timestamp;
  double limit = static_cast<double>(max_age.secs()) + max_age.subsec_nanos() / 1e9;
  // A timestamp that is not finite says nothing about the table's age.
  if (std::isfinite(*timestamp) && age <= limit) return ConditionStatus::ready();
  return ConditionStatus::drifted(
      fmt::format("last updated {}s ago, max age is {}s", whole(age), max_age.secs()));
}

}  // namespace vrel::runtime::evaluate
