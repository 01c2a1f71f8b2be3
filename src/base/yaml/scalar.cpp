/*
 * Resolves the text of a plain scalar to null, boolean, integer, float or string in a fixed order:
 * exact null and boolean words, then 0x/0o integers, then decimal integers, then signed
 * infinities, NaN and the float pattern, with everything else left a string. Integers are built as
 * a sign plus a u64 magnitude by an overflow-checked accumulator, and a decimal that overflows is
 * parsed again as a float. format_integer and format_float produce the texts that messages show
 * for found numbers.
 */
#include "base/yaml/scalar.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vrel::base::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Precondition: c is a decimal or hexadecimal digit; accumulate also sends decimal digits here.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Accumulates digits of the given base; false on overflow of u64.
bool accumulate(std::string_view digits, unsigned base, uint64_t& out) {
  uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(hex_value(c));
    // The check runs before multiplying. value*base+d exceeds u64 max exactly when value >
    // (max-d)/base in integer division. For example, with base 10, value 1844674407370955161 and d
    // 6 this fails, since (max-6)/10 is 1844674407370955160.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    value = value * base + d;
  }
  // out is written only on success, so a failed accumulation leaves the caller's value as it was.
  out = value;
  return true;
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // A mantissa needs a digit on at least one side of the dot: "5.", ".5" and "5" pass, while "."
  // and "+" fail.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  // An exponent marker must be followed by at least one digit, so "1e" and "1e+" are not floats.
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Any trailing character makes the text a non-float, e.g. "1.5x".
  return i == t.size();
}

double parse_float(std::string_view t) {
  bool negative = false;
  // The sign is stripped and applied again afterwards because std::from_chars accepts a leading
  // '-' but not '+'.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when out of range: tell overflow from underflow by the
    // exponent's sign.
    size_t e = t.find_first_of("eE");
    // For example, "1e-999" becomes 0.0, while "1e999" or a 400-digit integer (no exponent at all)
    // becomes infinity. The sign is applied afterwards.
    bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

}  // namespace

ResolvedScalar resolve_plain(std::string_view t) {
  ResolvedScalar r;
  // The empty text is null, so t[0] below is only read on non-empty input.
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    r.type = ScalarType::kNull;
    return r;
  }
  if (t == "true" || t == "True" || t == "TRUE") {
    r.type = ScalarType::kBool;
    r.boolean = true;
    return r;
  }
  if (t == "false" || t == "False" || t == "FALSE") {
    r.type = ScalarType::kBool;
    return r;
  }
  char first = t[0];
  // Every numeric form starts with a digit, a sign or a dot, so any other text is a string without
  // further parsing.
  if (!is_digit(first) && first != '-' && first != '+' && first != '.') return r;

  // These prefixes are lowercase only and take no sign. A bare "0x" skips this branch. A prefix
  // followed by non-matching digits falls through to the later checks and ends as a string.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    std::string_view digits = t.substr(2);
    bool hex = t[1] == 'x';
    if (all_of(digits, hex ? is_hex_digit : is_octal_digit)) {
      // A hexadecimal or octal value above u64 max returns here with the default string type.
      if (accumulate(digits, hex ? 16 : 8, r.magnitude)) r.type = ScalarType::kInt;
      return r;
    }
  }
  {
    std::string_view digits = t;
    bool negative = false;
    if (digits[0] == '-' || digits[0] == '+') {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() && all_of(digits, is_digit)) {
      uint64_t magnitude = 0;
      // A negative value may reach 2^63, the magnitude of the i64 minimum. So
      // "-9223372036854775808" fits, while "-9223372036854775809" and any decimal above u64 max
      // become floats.
      bool fits =
          accumulate(digits, 10, magnitude) && (!negative || magnitude <= uint64_t{1} << 63);
      if (fits) {
        r.type = ScalarType::kInt;
        // Minus zero is stored as a non-negative zero.
        r.negative = negative && magnitude != 0;
        r.magnitude = magnitude;
        return r;
      }
      r.type = ScalarType::kFloat;
      r.real = parse_float(t);
      return r;
    }
  }
  std::string_view body = t;
  bool negative = false;
  if (body[0] == '-' || body[0] == '+') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    r.type = ScalarType::kFloat;
    r.real = negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return r;
  }
  // NaN is compared on the whole text, so a signed "-.nan" stays a string, unlike the signed
  // infinities above.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    r.type = ScalarType::kFloat;
    r.real = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  if (is_float_text(t)) {
    r.type = ScalarType::kFloat;
    r.real = parse_float(t);
  }
  return r;
}

std::string format_integer(bool negative, uint64_t magnitude) {
  return negative && magnitude != 0 ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Without a precision, to_chars gives the shortest digits that read back. The fixed form of the
  // largest double has 309 whole digits and the smallest subnormal takes about 330 characters, so
  // the buffer holds any finite value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string out(buf, end);
  // For example, 3.0 prints as "3" and becomes "3.0"; 1e20 becomes "100000000000000000000.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace vrel::base::yaml
