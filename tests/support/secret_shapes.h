// The one table of keys, tokens and credentials files written where a path belongs, with the kind
// by which a message names each, and of real paths that must stay shown as paths: shared by the
// tests of the path check and of every reader and child that takes a path. Test code only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel::testing {

// Shaped to pass where a text is read, so that only a message around it can give it away; every
// shape that is not a generated key holds it.
inline constexpr std::string_view kSecretMark = "s3cretValue42";

struct SecretShape {
  std::string name;
  std::string text;
  // What base::not_a_path names it by ("base64 text"), before " of N bytes where a path belongs".
  std::string kind;
};

// The kinds of private key a user may paste where its path belongs, by their bodies: PKCS#8 PEM
// of RSA-2048, EC P-256 and EC P-384 (lines of 64 characters), and the OpenSSH format of Ed25519
// and EC P-256 keys (lines of 70).
enum class KeyKind { kRsa2048, kEcP256, kEcP384, kOpenSshEd25519, kOpenSshEcP256 };

inline constexpr std::pair<KeyKind, std::string_view> kKeyKinds[] = {
    {KeyKind::kRsa2048, "an RSA-2048"},
    {KeyKind::kEcP256, "an EC P-256"},
    {KeyKind::kEcP384, "an EC P-384"},
    {KeyKind::kOpenSshEd25519, "an OpenSSH Ed25519"},
    {KeyKind::kOpenSshEcP256, "an OpenSSH EC P-256"},
};

// How a paste joins the lines of a key body into one: YAML's plain and folded styles read a line
// break as a space; a tab, a written `\n` (backslash, n) and ", " come from other tools.
inline constexpr std::pair<std::string_view, std::string_view> kLineJoins[] = {
    {" ", "spaces"},
    {"\t", "tabs"},
    {"\\n", "a written \\n"},
    {", ", "\", \""},
};

// The lines of a fresh key body of `kind` between its armour lines, made with OpenSSL.
std::vector<std::string> fresh_key_lines(KeyKind kind);

// Every shape, the keys made fresh on the first call and kept for the process: a key body of
// every kind on one line (the RSA one chosen so that no name between its slashes is longer than a
// file name) and with its lines joined every way of kLineJoins, an EC P-256 body below a folder
// and with a file name joined, base64 tokens of 2,000 bytes in both alphabets, PEM text,
// credentials files as JSON (also after a byte-order mark, a vertical tab or a form feed), PEM
// text with only its END line, and long tokens.
const std::vector<SecretShape>& secret_shapes();

// The message a path check gives for `shape`: "<kind> of <size> bytes where a path belongs".
std::string not_a_path_message(const SecretShape& shape);

// Paths of the shapes real ones have (ordinary folders, `-`, `_`, `.`, digits, `c++`, commit ids,
// temporary folders, CamelCase names, ids and hashes), every one a path the check lets through.
const std::vector<std::string>& real_paths();

// A piece of `secret` (16 bytes in a row, or all of a shorter one) that `message` holds, or
// nullopt: how a test sees that a message gave nothing of a secret away.
std::optional<std::string> piece_of(std::string_view message, std::string_view secret);

}  // namespace vrel::testing
