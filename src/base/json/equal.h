// Type-aware comparison of generic JSON values: unlike nlohmann's ==, the integer 1 and the
// number 1.0 differ. Pure functions.
#pragma once

#include <nlohmann/json.hpp>

namespace vrel::base::json {

// Equal when of the same JSON type and equal content: strings exactly, objects by their key
// and value pairs whatever their order, arrays element by element, numbers by kind (integer
// or floating point) and value; a signed and an unsigned integer of the same value are equal.
bool same_value(const nlohmann::json& a, const nlohmann::json& b);
bool same_value(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace vrel::base::json
