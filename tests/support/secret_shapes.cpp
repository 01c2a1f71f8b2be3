#include "support/secret_shapes.h"

#include <limits.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <ranges>
#include <stdexcept>

#include <fmt/format.h>

#include "base/crypto/base64.h"
#include "base/crypto/random.h"
#include "base/crypto/rsa.h"

namespace vrel::testing {
namespace {

// The base64 between a PEM block's armour lines, on one line: a key body as a user may paste it.
std::string body_of(const std::string& pem) {
  std::string body;
  std::size_t at = 0;
  while (at < pem.size()) {
    std::size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    const std::string_view line = std::string_view(pem).substr(at, end - at);
    if (!line.starts_with("-----")) body += line;
    at = end + 1;
  }
  return body;
}

std::string ec_p256_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot make an EC P-256 key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// An RSA-2048 key body whose slashes cut it into names no longer than a file name can be (about
// three bodies in five are): the shape a check of name lengths alone lets through.
std::string rsa_body_of_short_names() {
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto pem = base::crypto::generate_rsa_key_pem(2048, base::crypto::PemForm::kPkcs8);
    if (!pem.ok()) break;
    std::string body = body_of(*pem);
    auto name_lengths = body | std::views::split('/') |
                        std::views::transform([](auto name) { return std::ranges::size(name); });
    if (std::ranges::max(name_lengths) <= NAME_MAX) return body;
  }
  throw std::runtime_error("cannot make an RSA key body of short names");
}

std::string random_base64(std::size_t bytes, bool url_safe) {
  auto random = base::crypto::random_bytes(bytes);
  if (!random.ok()) throw std::runtime_error("no random bytes");
  return url_safe ? base::crypto::base64url_encode(*random) : base::crypto::base64_encode(*random);
}

std::vector<SecretShape> make_shapes() {
  const std::string secret(kSecretMark);
  std::string body;
  for (int line = 0; line < 25; ++line) {
    body += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC" + secret + "\n";
  }
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n";
  std::string escaped;
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string user_credentials = R"({"client_id":"c","client_secret":")" + secret +
                                       R"(","refresh_token":"r","type":"authorized_user"})";
  const std::string ec_body = body_of(ec_p256_pem());
  // 1,500 random bytes are 2,000 base64 characters.
  return {
      {"PEM text", pem, "PEM text"},
      {"PEM text with blanks around", "  " + pem + "\n", "PEM text"},
      {"PEM text with only its END line",
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC" + secret + "== -----END PRIVATE KEY-----", "PEM text"},
      {"a service-account key file",
       R"({"type": "service_account", "client_email": "a@b.iam", "private_key": ")" + escaped +
           R"(", "token_uri": "https://oauth2.example.com/token"})",
       "a JSON object"},
      {"user credentials on one line", user_credentials, "a JSON object"},
      {"a JSON object after a byte-order mark", "\xEF\xBB\xBF" + user_credentials, "a JSON object"},
      {"a JSON object after a vertical tab", "\v" + user_credentials, "a JSON object"},
      {"a JSON object after a form feed", "\f" + user_credentials, "a JSON object"},
      {"an RSA-2048 key body on one line", rsa_body_of_short_names(), "base64 text"},
      {"an EC P-256 key body on one line", ec_body, "base64 text"},
      {"an EC P-256 key body below a folder", "/run/secrets/" + ec_body, "base64 text"},
      {"an EC P-256 key body with a file name joined", ec_body + "/profiles.yml", "base64 text"},
      {"a base64 token of 2,000 bytes", random_base64(1500, false), "base64 text"},
      {"a url-safe base64 token of 2,000 bytes", random_base64(1500, true), "base64 text"},
      {"a token longer than a path", std::string(5000, 'T') + secret, "a text"},
      // No file name has more than 255 bytes, so a long token on one line is no path either.
      {"a token of 2,000 bytes on one line", std::string(2000 - secret.size(), 'T') + secret,
       "a text"},
      {"a token of 2,000 bytes after a folder",
       "/run/secrets/" + std::string(2000 - secret.size(), 'T') + secret, "a text"},
  };
}

std::vector<std::string> make_real_paths() {
  std::string ordinary;
  const char* const folders[] = {"home",   "alice", "projects", "analytics", "warehouse",
                                 "models", "marts", "finance",  "2024",      "staging"};
  for (std::size_t i = 0; ordinary.size() < 300; ++i) {
    ordinary += "/";
    ordinary += folders[i % std::size(folders)];
  }
  return {
      ordinary.substr(0, 300),
      "/srv/dbt-projects/jaffle_shop.v2/models_2024-01/stg_orders.sql",
      "profiles/../dbt_profiles-3/.dbt",
      "/home/alice/src/c++/lib/build",
      "/srv/builds/9fceb02d0ae598e95dc970b74767f19372d61af8/project",
      "/srv/builds/9FCEB02D0AE598E95DC970B74767F19372D61AF8/project",
      "/var/lib/docker/overlay2/4c2ed1a3b8f9e0d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3/"
      "merged",
      "/tmp/pytest-of-root/pytest-3/test_x0/",
      "/tmp/pytest-of-root/pytest-3/test_a_key_written_as_the_project_dir_never_reaches0/target",
      "/tmp/tmpab12CD_x",
      "/tmp/vrel-Ab3dE9/state",
      "/var/folders/xk/2k4h_gn51d9c7p3j0l6n8vsh0000gn/T/tmpab12cd",
      "/Users/runner/work/_temp/3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b/profiles",
      "/nix/store/0c3fz2p7y9xk1w8v5q4r6s7t9u0a1b2d-python3-3.11.6/lib",
      "/home/u/.cache/pypoetry/virtualenvs/analytics-Xk3dQ9zA-py3.11/lib",
      "/srv/MyProject2024DataWarehouseAnalytics3/Models/StagingV2/Q3Report2024",
      "/mnt/c/Users/JohnDoe/OneDrive - Contoso/Documents/Projects2024/Q4Report",
      "/data/raw/year=2024/month=01/part-00000-3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b-c000.parquet",
      "/usr/share/ca-certificates/mozilla/D-TRUST_Root_Class_3_CA_2_EV_2009.crt",
      "target/run/dbt_expectations_expect_column_values_to_match_regex_silver__transfers_TO_"
      "ADDRESS__thor_0_9a_zA_Z_39_.sql",
      // An id of 27 random letters and digits is no key: too short to tell from a name.
      "/srv/runs/0ujtsYcgvSTl8PAuAdqWYSMnLOv/output",
      "/data/exports_2024_archive/08D4LUfArkoY87KtYfy6ITM9AxOSEyZ1/file.csv",
  };
}

}  // namespace

const std::vector<SecretShape>& secret_shapes() {
  static const std::vector<SecretShape> shapes = make_shapes();
  return shapes;
}

std::string not_a_path_message(const SecretShape& shape) {
  return fmt::format("{} of {} bytes where a path belongs", shape.kind, shape.text.size());
}

const std::vector<std::string>& real_paths() {
  static const std::vector<std::string> paths = make_real_paths();
  return paths;
}

std::optional<std::string> piece_of(std::string_view message, std::string_view secret) {
  const std::size_t size = std::min<std::size_t>(16, secret.size());
  for (std::size_t at = 0; at + size <= secret.size(); ++at) {
    const std::string_view piece = secret.substr(at, size);
    if (message.find(piece) != std::string_view::npos) return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace vrel::testing
