// The surface form of one selector, `[n]+pattern+[n]`: its depth markers and its pattern, with
// nothing resolved against a graph. Pure functions; any thread. It sits below both the selection
// over the dependency graph and the dbt Cloud job mapping, which reads dbt's `--select` values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace vrel::runtime::select::selector {

// One side of a selector: no marker, a bare '+' (unlimited), or '+' with a count of edges.
struct DepthMarker {
  struct Unlimited {
    bool operator==(const Unlimited&) const = default;
  };
  std::variant<std::monostate, Unlimited, uint64_t> value;

  bool present() const { return value.index() != 0; }
  static DepthMarker unlimited() { return {Unlimited{}}; }
  static DepthMarker limit(uint64_t n) { return {n}; }

  bool operator==(const DepthMarker&) const = default;
};

struct ParsedSelector {
  DepthMarker upstream;
  std::string pattern;
  DepthMarker downstream;

  bool operator==(const ParsedSelector&) const = default;
};

// Empty text: unlimited; ASCII digits: a limit (a value past 64 bits counts as 0); else none.
std::optional<DepthMarker> parse_depth_marker(std::string_view text);

// The markers and the pattern; the error is the reason the selector is invalid ("selector
// pattern must not be empty").
base::Result<ParsedSelector, std::string> parse_selector(std::string_view selector);

// The model a dbt `--select` argument names: the pattern without depth markers, or none for an
// invalid selector or a pattern with ':' (labels and dbt's selector methods).
std::optional<std::string> extract_model_name(std::string_view text);

}  // namespace vrel::runtime::select::selector
