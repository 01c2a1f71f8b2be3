/*
 * Implements same_value for both nlohmann value types through one template that walks two values
 * together, settling integers by sign before magnitude, keeping floats apart from integers, and
 * recursing into arrays and objects.
 */
#include "base/json/equal.h"

#include <cstdint>

namespace vrel::base::json {
namespace {

template <class J>
bool same(const J& a, const J& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Unsigned and signed storage of one value must compare equal; negatives are signed.
    const bool a_neg = !a.is_number_unsigned() && a.template get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.template get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.template get<std::int64_t>() == b.template get<std::int64_t>();
    return a.template get<std::uint64_t>() == b.template get<std::uint64_t>();
  }
  // At least one side is not an integer here, so 1 against 1.0 fails while 1.0 against 1.0
  // compares as doubles.
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() &&
           a.template get<double>() == b.template get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Sizes already match, so finding every key of a in b with the same value proves equality
    // whatever the key order.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

bool same_value(const nlohmann::json& a, const nlohmann::json& b) { return same(a, b); }
bool same_value(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  return same(a, b);
}

}  // namespace vrel::base::json
