// DbtCloudError: why a dbt Cloud credentials file could not be used or the dbt Cloud API not
// read, or why a sync is refused while jobs run. A plain value whose to_string() is the text
// shown to users; it never holds the API token. Safe to copy between threads.
#pragma once

#include <ostream>
#include <string>

namespace vrel::runtime::kind::origin::dbt::cloud {

struct DbtCloudError {
  enum class Kind {
    kReadFile,            // "failed to read credentials file: {path}: {os error}"
    kParseFile,           // "failed to parse credentials file: {yaml error}"
    kMissingField,        // "missing required field '{key}' in credentials file"
    kInvalidAccountId,    // "account-id must be numeric, got: {value}"
    kInvalidAccountHost,  // "account-host must be a plain hostname (...), got: {value}"
    kApiRequest,          // "API request failed: {http error}"
    kUnexpectedResponse,  // "unexpected API response: {body read error}"
    kRunningJobs,         // the refusal text as preflight_check builds it
  };

  Kind kind = Kind::kReadFile;
  std::string detail;

  static DbtCloudError read_file(std::string text) { return {Kind::kReadFile, std::move(text)}; }
  static DbtCloudError parse_file(std::string text) { return {Kind::kParseFile, std::move(text)}; }
  static DbtCloudError missing_field(std::string key) {
    return {Kind::kMissingField, std::move(key)};
  }
  static DbtCloudError invalid_account_id(std::string value) {
    return {Kind::kInvalidAccountId, std::move(value)};
  }
  static DbtCloudError invalid_account_host(std::string value) {
    return {Kind::kInvalidAccountHost, std::move(value)};
  }
  static DbtCloudError api_request(std::string text) {
    return {Kind::kApiRequest, std::move(text)};
  }
  static DbtCloudError unexpected_response(std::string text) {
    return {Kind::kUnexpectedResponse, std::move(text)};
  }
  static DbtCloudError running_jobs(std::string text) {
    return {Kind::kRunningJobs, std::move(text)};
  }

  std::string to_string() const;
  bool operator==(const DbtCloudError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DbtCloudError& error) {
  return out << error.to_string();
}

}  // namespace vrel::runtime::kind::origin::dbt::cloud
