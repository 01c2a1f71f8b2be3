// Typing of plain scalars by the YAML 1.2 core schema, and the texts that describe a found value
// in messages. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::base::yaml {

enum class ScalarType : uint8_t { kNull, kBool, kInt, kFloat, kString };

struct ResolvedScalar {
  ScalarType type = ScalarType::kString;
  bool boolean = false;
  // Integers: sign and magnitude, so both the whole i64 and the whole u64 range fit.
  bool negative = false;
  uint64_t magnitude = 0;
  double real = 0;
};

// Types the text of a plain scalar: null (empty, ~, null, Null, NULL), booleans (true, True,
// TRUE, false, False, FALSE), integers ([-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+), floats
// ([-+]?(.d+|d+(.d*)?)([eE][-+]?d+)?, [-+]?.inf, .nan in their three spellings); anything else
// is a string. A decimal integer beyond the i64/u64 range reads as a float; a hexadecimal or
// octal one that does not fit u64 stays a string.
ResolvedScalar resolve_plain(std::string_view text);

// The integer as the messages show it: decimal, "-" only for a negative non-zero value.
std::string format_integer(bool negative, uint64_t magnitude);

// The float as the messages show it: positional notation that reads back to the same value
// (shortest digits for the fraction, every digit of a large whole part), with ".0" when it has
// no fraction; "inf", "-inf" and "NaN" for the others.
std::string format_float(double value);

}  // namespace vrel::base::yaml
