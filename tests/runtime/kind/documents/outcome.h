// Shared helpers of the resource-document tests: a document around a `spec` section, and the
// outcome of parsing a text as "ok" or the error's display text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/kind/document.h"

namespace vrel::runtime::kind::testing {

// One resource document whose spec is `spec`, a YAML value written after "spec: ".
inline std::string document(std::string_view kind, std::string_view spec,
                            std::string_view name = "wh") {
  return "apiVersion: vrel.dev/v1alpha1\nkind: " + std::string(kind) +
         "\nmetadata:\n  name: " + std::string(name) + "\nspec: " + std::string(spec) + "\n";
}

inline std::string outcome(std::string_view text, std::vector<VrelKind>* out = nullptr) {
  auto parsed = parse_kinds(text);
  if (!parsed.ok()) return parsed.error().to_string();
  if (out) *out = std::move(parsed).value();
  return "ok";
}

struct Case {
  std::string text;
  std::string expected;
};

}  // namespace vrel::runtime::kind::testing
