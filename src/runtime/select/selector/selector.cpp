/*
 * Splits a selector's text into an optional leading depth marker, the pattern and an optional
 * trailing depth marker, without looking at any graph; extract_model_name reuses that split for
 * dbt arguments.
 */
#include "runtime/select/selector/selector.h"

#include <utility>

namespace vrel::runtime::select::selector {

using base::Err;

std::optional<DepthMarker> parse_depth_marker(std::string_view text) {
  // Empty text is what sits beside a bare '+', so it reads as unlimited.
  if (text.empty()) return DepthMarker::unlimited();
  uint64_t value = 0;
  bool overflow = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // After an overflow the value stops changing, but the loop goes on so that a later non-digit
    // still rejects the text.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  return DepthMarker::limit(overflow ? 0 : value);
}

base::Result<ParsedSelector, std::string> parse_selector(std::string_view selector) {
  ParsedSelector parsed;
  std::string_view rest = selector;
  // Only the first '+' can close an upstream marker, and only when all before it is digits or
  // nothing: "2+orders" sets upstream 2, while "a+b" keeps the whole text.
  if (size_t plus = selector.find('+'); plus != std::string_view::npos) {
    if (auto marker = parse_depth_marker(selector.substr(0, plus))) {
      parsed.upstream = *marker;
      rest = selector.substr(plus + 1);
    }
  }
  size_t last = rest.rfind('+');
  if (last != std::string_view::npos) {
    if (auto marker = parse_depth_marker(rest.substr(last + 1))) {
      // A marker right at the start of rest, as in "++" or "2++", leaves no pattern.
      if (last == 0) return Err{std::string("selector pattern must not be empty")};
      parsed.downstream = *marker;
      parsed.pattern = std::string(rest.substr(0, last));
      return parsed;
    }
  } else if (rest.empty()) {
    return Err{std::string("selector pattern must not be empty")};
  }
  // A last '+' followed by non-digits stays in the pattern: "a+b" gives the pattern a+b.
  parsed.pattern = std::string(rest);
  return parsed;
}

std::optional<std::string> extract_model_name(std::string_view text) {
  auto parsed = parse_selector(text);
  if (!parsed.ok()) return std::nullopt;
  // A ':' marks label patterns and dbt selector methods, which name no single model.
  if (parsed->pattern.find(':') != std::string::npos) return std::nullopt;
  return std::move(parsed)->pattern;
}

}  // namespace vrel::runtime::select::selector
