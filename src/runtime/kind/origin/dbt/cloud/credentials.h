// read_token: the dbt Cloud credentials file (`account-id`, `account-host`, `token-value`) read
// and checked afresh on every call; nothing is cached. Stateless; any thread. The token is
// secret: it goes into the Authorization header and nowhere else (no error text, no log event).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/kind/origin/dbt/cloud/dbt_cloud_error.h"

namespace vrel::runtime::kind::origin::dbt::cloud {

// The three values of a valid file, verbatim (no trimming): the account id (ASCII digits), the
// bare host name and the API token.
struct Credentials {
  std::string account_id;
  std::string account_host;
  std::string token;
};

// Where a credentials file named `path` is read: a text starting with "~/" is below the home
// directory (or below "." when none is known); any other path is used unchanged.
std::filesystem::path credentials_path(std::string_view path);

// Reads the file and applies the checks in their fixed order (account-id, account-host,
// token-value), stopping at the first failure. Errors name `path` as given.
base::Result<Credentials, DbtCloudError> read_token(std::string_view path);

// The checks of read_token on a text already read.
base::Result<Credentials, DbtCloudError> parse_credentials(std::string_view text);

}  // namespace vrel::runtime::kind::origin::dbt::cloud
