#include "base/secret_keys.h"

#include <algorithm>
#include <array>

namespace vrel::base {
namespace {

// Passwords, private keys and their passphrases, tokens, client secrets and refresh tokens, as
// dbt adapters, Google credentials files, the dbt Cloud credentials file and OAuth replies
// name them; and the Slack target of vrel.yaml, where a webhook URL (a secret of its own) is
// easily written in place of the channel's mapping.
constexpr std::array<std::string_view, 14> kSecretKeys = {
    "password",     "pass",          "private_key",   "private_key_passphrase",
    "keyfile_json", "token",         "token-value",   "access_token",
    "id_token",     "refresh_token", "client_secret", "oauth_client_secret",
    "passphrase",   "slack",
};

}  // namespace

bool is_secret_key(std::string_view key) {
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

}  // namespace vrel::base
