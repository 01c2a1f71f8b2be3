/*
 * Turns a DbtCloudError into its user-facing text: each kind has a fixed message, and the kinds
 * that carry a detail insert it.
 */
#include "runtime/kind/origin/dbt/cloud/dbt_cloud_error.h"

#include <fmt/format.h>

namespace vrel::runtime::kind::origin::dbt::cloud {

std::string DbtCloudError::to_string() const {
  switch (kind) {
    case Kind::kReadFile:
      return fmt::format("failed to read credentials file: {}", detail);
    case Kind::kParseFile:
      return fmt::format("failed to parse credentials file: {}", detail);
    case Kind::kMissingField:
      return fmt::format("missing required field '{}' in credentials file", detail);
    case Kind::kInvalidAccountId:
      return "account-id must be numeric (digits only)";
    case Kind::kInvalidAccountHost:
      return "account-host must be a plain hostname (letters, digits, dots, hyphens)";
    case Kind::kApiRequest:
      return fmt::format("API request failed: {}", detail);
    case Kind::kUnexpectedResponse:
      return fmt::format("unexpected API response: {}", detail);
    case Kind::kRunningJobs:
      // The detail already is the whole refusal text, so it gets no prefix.
      return detail;
  }
  // Reached only when kind holds a value outside the enumerators; the detail is returned
  // unchanged.
  return detail;
}

}  // namespace vrel::runtime::kind::origin::dbt::cloud
