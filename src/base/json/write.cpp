#include "base/json/write.h"

#include <fmt/format.h>

#include "base/utf8.h"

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
