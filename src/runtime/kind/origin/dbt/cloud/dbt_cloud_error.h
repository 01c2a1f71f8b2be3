// DbtCloudError: why a dbt Cloud credentials file could not be used or the dbt Cloud API not
// read, or why a sync is refused while jobs run. A plain value whose to_string() is the text
// shown to users; it never holds the API token or any other value of the credentials file. Safe
// to copy between threads.
#pragma once

#include <ostream>
#include <string>

namespace vrel::runtime::kind::origin::dbt::cloud {

struct DbtCloudError {
  enum class Kind {
    kReadFile,            // "failed to read credentials file: {path}: {os error}"
    kParseFile,           // "failed to parse credentials file: {yaml error}"
    kMissingField,        // "missing required field '{key}' in credentials file"
    kInvalidAccountId,    // "account-id must be numeric (digits only)"
    kInvalidAccountHost,  // "account-host must be a plain hostname (...)"
    kApiRequest,          // "API request failed: {http error}"
    kUnexpectedResponse,  // "unexpected API response: {body read error}"
    kRunningJobs,         // the refusal text as preflight_check builds it
  };

  Kind kind = Kind::kReadFile;
  std::string detail;
  // kApiRequest: the caller's stop ended the request (CallOptions::stop), not dbt Cloud or the
  // time limit.
  bool by_stop = false;

  static DbtCloudError read_file(std::string text) { return {Kind::kReadFile, std::move(text)}; }
  static DbtCloudError parse_file(std::string text) { return {Kind::kParseFile, std::move(text)}; }
  static DbtCloudError missing_field(std::string key) {
    return {Kind::kMissingField, std::move(key)};
  }
  // Neither holds the value: a token written under the wrong key must not reach a message.
  static DbtCloudError invalid_account_id() { return {Kind::kInvalidAccountId, {}}; }
  static DbtCloudError invalid_account_host() { return {Kind::kInvalidAccountHost, {}}; }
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
