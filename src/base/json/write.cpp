#include "base/json/write.h"

#include <fmt/format.h>

namespace vrel::base::json {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
Result<void, JsonError> check_strings(const J& value) {
  if (value.is_string()) return check_utf8(value.template get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value) VREL_TRY_VOID(check_strings(item));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      VREL_TRY_VOID(check_utf8(it.key()));
      VREL_TRY_VOID(check_strings(it.value()));
    }
  }
  return {};
}

}  // namespace

std::string dump_state(const nlohmann::json& value) { return value.dump(2, ' ', false, kReplace); }
std::string dump_state(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, kReplace);
}
std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, kReplace);
}
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, kReplace);
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

Result<void, JsonError> check_utf8(std::string_view text) {
  auto bad = find_invalid_utf8(text);
  if (!bad) return {};
  return Err{JsonError{fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", *bad,
                                   static_cast<unsigned char>(text[*bad])),
                       std::nullopt}};
}

Result<void, JsonError> check_strings_utf8(const nlohmann::json& value) {
  return check_strings(value);
}
Result<void, JsonError> check_strings_utf8(const nlohmann::ordered_json& value) {
  return check_strings(value);
}

}  // namespace vrel::base::json
