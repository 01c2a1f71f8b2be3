#include "runtime/kind/connection/output_values.h"

namespace vrel::runtime::kind::connection {

namespace yaml = base::yaml;

namespace {
// An explicit tag needs no looking through: the reader already typed the scalar by its text (or
// as a string for !!str and the non-specific "!"), whatever other tag it carried.
yaml::Node find(const dbt::AdapterConfig& output, std::string_view key) {
  auto it = output.values.find(std::string(key));
  return it == output.values.end() ? yaml::Node() : it->second;
}
}  // namespace

base::Result<std::string, ConnectionError> require_str(const dbt::AdapterConfig& output,
                                                       std::string_view key) {
  std::optional<std::string> text = optional_str(output, key);
  if (!text) return base::Err{ConnectionError::missing_field(std::string(key))};
  return std::move(*text);
}

std::optional<std::string> optional_str(const dbt::AdapterConfig& output, std::string_view key) {
  yaml::Node node = find(output, key);
  if (!node || node.kind() != yaml::NodeKind::kString) return std::nullopt;
  return std::string(node.text());
}

std::optional<duration::Duration> optional_secs(const dbt::AdapterConfig& output,
                                                std::string_view key) {
  yaml::Node node = find(output, key);
  if (!node || node.kind() != yaml::NodeKind::kInt || node.negative()) return std::nullopt;
  return duration::Duration::from_secs(node.magnitude());
}

}  // namespace vrel::runtime::kind::connection
