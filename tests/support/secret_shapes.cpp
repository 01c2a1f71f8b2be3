#include "support/secret_shapes.h"

#include <limits.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ranges>
#include <stdexcept>

#include <fmt/format.h>

#include "base/crypto/base64.h"
#include "base/crypto/random.h"
#include "base/crypto/rsa.h"

namespace vrel::testing {
namespace {

// The lines between a PEM block's armour lines.
std::vector<std::string> body_lines_of(const std::string& pem) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < pem.size()) {
    std::size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    const std::string_view line = std::string_view(pem).substr(at, end - at);
    if (!line.empty() && !line.starts_with("-----")) lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key generated(EVP_PKEY* key, const char* what) {
  if (key == nullptr) throw std::runtime_error(fmt::format("cannot make {}", what));
  return Key(key, &EVP_PKEY_free);
}

std::string pkcs8_pem(const Key& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write a key as PEM text");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The pieces of the OpenSSH key format: big-endian 32-bit lengths before strings.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void put_string(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

// A non-negative integer of big-endian bytes: no leading zero byte, but one where the top bit
// would read as a sign.
void put_mpint(std::string& out, std::string_view bytes) {
  while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
  const bool sign_byte = !bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x80);
  put_string(out, (sign_byte ? std::string(1, '\0') : std::string()) + std::string(bytes));
}

std::string raw_key(const Key& key, bool is_private) {
  std::size_t size = 0;
  auto get = is_private ? EVP_PKEY_get_raw_private_key : EVP_PKEY_get_raw_public_key;
  if (get(key.get(), nullptr, &size) != 1) throw std::runtime_error("no raw key");
  std::string bytes(size, '\0');
  if (get(key.get(), reinterpret_cast<unsigned char*>(bytes.data()), &size) != 1) {
    throw std::runtime_error("no raw key");
  }
  return bytes;
}

std::string ec_public_point(const Key& key) {
  unsigned char point[256];
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &size) != 1) {
    throw std::runtime_error("no EC public point");
  }
  return std::string(reinterpret_cast<const char*>(point), size);
}

std::string ec_private_scalar(const Key& key) {
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
    throw std::runtime_error("no EC private scalar");
  }
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(scalar)), '\0');
  BN_bn2bin(scalar, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_clear_free(scalar);
  return bytes;
}

// An unencrypted key in the OpenSSH format, as its key generator writes it: the public key, then
// a private section (two equal check numbers, the key, a comment, padding to 8 bytes), the whole
// in base64 on lines of 70 characters.
std::vector<std::string> openssh_lines(const std::string& type, const std::string& public_fields,
                                       const std::string& private_fields) {
  std::string public_blob;
  put_string(public_blob, type);
  public_blob += public_fields;
  auto check = base::crypto::random_bytes(4);
  if (!check.ok()) throw std::runtime_error("no random bytes");
  std::string section = *check + *check;
  put_string(section, type);
  section += public_fields;
  section += private_fields;
  put_string(section, "alice@laptop");
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;
  std::string blob("openssh-key-v1\0", 15);
  put_string(blob, "none");  // cipher
  put_string(blob, "none");  // key derivation
  put_string(blob, "");      // its options
  put_u32(blob, 1);          // keys
  put_string(blob, public_blob);
  put_string(blob, section);
  const std::string text = base::crypto::base64_encode(blob);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size(); at += 70) lines.push_back(text.substr(at, 70));
  return lines;
}

std::vector<std::string> openssh_ed25519_lines() {
  const Key key = generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "an Ed25519 key");
  const std::string public_key = raw_key(key, false);
  std::string public_fields;
  put_string(public_fields, public_key);
  std::string private_fields;
  put_string(private_fields, raw_key(key, true) + public_key);
  return openssh_lines("ssh-ed25519", public_fields, private_fields);
}

std::vector<std::string> openssh_ec_p256_lines() {
  const Key key = generated(EVP_EC_gen("P-256"), "an EC P-256 key");
  std::string public_fields;
  put_string(public_fields, "nistp256");
  put_string(public_fields, ec_public_point(key));
  std::string private_fields;
  put_mpint(private_fields, ec_private_scalar(key));
  return openssh_lines("ecdsa-sha2-nistp256", public_fields, private_fields);
}

std::string joined(const std::vector<std::string>& lines, std::string_view join = "") {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += join;
    text += line;
  }
  return text;
}

// An RSA-2048 key body whose slashes cut it into names no longer than a file name can be (about
// three bodies in five are): the shape a check of name lengths alone lets through.
std::vector<std::string> rsa_lines_of_short_names() {
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::vector<std::string> lines = fresh_key_lines(KeyKind::kRsa2048);
    auto name_lengths = joined(lines) | std::views::split('/') |
                        std::views::transform([](auto name) { return std::ranges::size(name); });
    if (std::ranges::max(name_lengths) <= NAME_MAX) return lines;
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
  const std::string ec_body = joined(fresh_key_lines(KeyKind::kEcP256));
  // 1,500 random bytes are 2,000 base64 characters.
  std::vector<SecretShape> shapes = {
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
      {"an RSA-2048 key body on one line", joined(rsa_lines_of_short_names()), "base64 text"},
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
  // Every kind of key body, on one line and with its lines joined every way a paste joins them.
  for (const auto& [kind, name] : kKeyKinds) {
    const std::vector<std::string> lines =
        kind == KeyKind::kRsa2048 ? rsa_lines_of_short_names() : fresh_key_lines(kind);
    if (kind != KeyKind::kRsa2048 && kind != KeyKind::kEcP256) {
      shapes.push_back(
          {fmt::format("{} key body on one line", name), joined(lines), "base64 text"});
    }
    for (const auto& [join, join_name] : kLineJoins) {
      shapes.push_back({fmt::format("{} key body, its lines joined by {}", name, join_name),
                        joined(lines, join), "base64 text"});
    }
  }
  return shapes;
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
      // Blanks and commas between words and ids, which a key body's joined lines also have.
      "/home/alice/My Documents/Project Files 2024/profiles",
      "/mnt/c/Users/John Smith/OneDrive - Contoso Ltd/Q3 Reports, final/Data Warehouse Migration",
      "/Users/jane/Library/Application Support/Screenshot 2024-01-05 at 10.23.45 AM.png",
      "/Users/jane/Library/Mobile Documents/com~apple~CloudDocs/Invoice INV-2024-0042, Acme.pdf",
      "/srv/MyProject2024DataWarehouseAnalytics3/Models/StagingV2/Q3Report2024 Final Copy 2",
      "/srv/exports/run 3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b/build 9fceb02d0ae598e95dc970b74767f1"
      "9372d61af8",
      // CamelCase names packed with numbers, then a blank: made to come close across the join.
      "/Users/John Smith/ModelsLoadBackupOrders/ModelsDataMyLoad/DTS/Load399Daily1791PipelineFinal"
      "Orders1834/Invoice INV-2024-0462, Contoso.pdf",
  };
}

}  // namespace

std::vector<std::string> fresh_key_lines(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa2048: {
      auto pem = base::crypto::generate_rsa_key_pem(2048, base::crypto::PemForm::kPkcs8);
      if (!pem.ok()) throw std::runtime_error("cannot make an RSA key");
      return body_lines_of(*pem);
    }
    case KeyKind::kEcP256:
      return body_lines_of(pkcs8_pem(generated(EVP_EC_gen("P-256"), "an EC P-256 key")));
    case KeyKind::kEcP384:
      return body_lines_of(pkcs8_pem(generated(EVP_EC_gen("P-384"), "an EC P-384 key")));
    case KeyKind::kOpenSshEd25519:
      return openssh_ed25519_lines();
    case KeyKind::kOpenSshEcP256:
      return openssh_ec_p256_lines();
  }
  throw std::logic_error("unknown key kind");
}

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
