// InspectError: the error of the inspection store and of the inspection queries. Plain value;
// its display text is the user-facing message.
#pragma once

#include <string>

namespace vrel::runtime::inspect {

struct InspectError {
  enum class Kind { kIo, kJson, kInvalidAssetName, kConnection, kInvalidTimestamp };

  Kind kind = Kind::kIo;
  std::string detail;

  static InspectError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static InspectError json(std::string text) { return {Kind::kJson, std::move(text)}; }
  static InspectError invalid_asset_name(std::string name) {
    return {Kind::kInvalidAssetName, std::move(name)};
  }
  static InspectError connection(std::string text) { return {Kind::kConnection, std::move(text)}; }
  // `detail` is "<finished_at as written>: <the parser's message>".
  static InspectError invalid_timestamp(std::string text) {
    return {Kind::kInvalidTimestamp, std::move(text)};
  }

  std::string to_string() const;
};

}  // namespace vrel::runtime::inspect
