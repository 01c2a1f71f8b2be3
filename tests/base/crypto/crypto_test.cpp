/*
 * Tests the crypto helpers against fixed expected outputs. These cover Base64 in the standard and
 * URL-safe alphabets with exact refusal messages, SHA-256 and HMAC-SHA-256 digests, random bytes,
 * and RSA keys. The RSA suite makes one 2048-bit PKCS#8 key per suite and shares it. It uses
 * OpenSSL directly to rewrite that key into PKCS#1 and encrypted forms, then checks signing,
 * verification, JWT signing, and which key forms are accepted or refused.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/crypto/random.h"
#include "base/crypto/rsa.h"

namespace vrel::base::crypto {
namespace {
namespace VREL_UNITY_ID {

TEST(Base64Test, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The standard form pads with '=' while the URL form drops padding and writes '-' and '_' where
  // the standard writes '+' and '/'. The last case is built with an explicit length so that its
  // NUL byte is kept.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A", "-_8A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    // Each case round-trips: encoding gives the text, and decoding the text gives the bytes back.
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    auto standard = base64_decode(c.standard);
    ASSERT_TRUE(standard.ok()) << standard.error().to_string();
    EXPECT_EQ(*standard, c.bytes);
    auto url = base64url_decode(c.url);
    ASSERT_TRUE(url.ok()) << url.error().to_string();
    EXPECT_EQ(*url, c.bytes);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  struct Case {
    std::string text;
    bool url;
    std::string message;
  };
  // Length is judged before characters, so the 5-character "Zm9v\n" fails on length. Unpadded URL
  // text may leave 2 or 3 characters over but not 1, so "Zm9vY" fails. "Zh==" has a valid length,
  // but its second character leaves non-zero bits beyond the one decoded byte.
  const std::vector<Case> cases = {
      {"Zg=", false, "invalid Base64 length"},
      {"Zg", false, "invalid Base64 length"},
      {"Zh==", false, "invalid Base64 trailing bits"},
      {"Z!==", false, "invalid Base64 character at offset 1"},
      {"Zm9v\n", false, "invalid Base64 length"},
      {"-_8A", false, "invalid Base64 character at offset 0"},
      {"Zg==", true, "invalid Base64 character at offset 2"},
      {"Zm9vY", true, "invalid Base64 length"},
      {"+/8A", true, "invalid Base64 character at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(DigestTest, MatchesPublishedVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest is 32 bytes; its hex form is 64 characters.
  EXPECT_EQ(sha256("abc").size(), 32u);
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key and an empty message still give a full digest, not an error.
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(RandomTest, GivesTheRequestedNumberOfFreshBytes) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws must differ; a zero-byte request succeeds with an empty string.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_bytes(0).value(), "");
}

class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One key per suite, kept on the heap and freed in TearDownTestSuite.
    pkcs8_ = new std::string(generate_rsa_key_pem(2048, PemForm::kPkcs8).value());
  }
  static void TearDownTestSuite() { delete pkcs8_; }
  static const std::string& pkcs8() { return *pkcs8_; }

  // The same key in the PKCS#1 form, or encrypted with a passphrase.
  static std::string rewrite(const std::string& pem, bool encrypted) {
    // The unique_ptrs free the BIOs and the key on every return; the PEM is read through a memory
    // BIO over the string.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                 BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    char pass[] = "secret";
    // Encrypted: written back as PKCS#8 under AES-256-CBC with the six-character passphrase.
    // Otherwise the traditional writer gives the PKCS#1 form that the test below checks for.
    if (encrypted) {
      PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), pass, 6, nullptr,
                                    nullptr);
    } else {
      PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr);
    }
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the
    // BIO is freed.
    long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

 private:
  static std::string* pkcs8_;
};
std::string* RsaTest::pkcs8_ = nullptr;

TEST_F(RsaTest, SignaturesVerifyWithTheDerivedPublicKey) {
  auto key = PrivateKey::from_pem(pkcs8(), KeyForms::kPkcs8Only);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  auto der = key->public_key_der();
  ASSERT_TRUE(der.ok());
  // Base64 of a 32-byte digest is 44 characters: 11 groups of 4, the last one padded.
  EXPECT_EQ(base64_encode(sha256(*der)).size(), 44u);  // the fingerprint form

  auto signature = key->sign_rs256("header.claims");
  ASSERT_TRUE(signature.ok());
  // A 2048-bit key gives 2048 / 8 = 256-byte signatures.
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(verify_rs256(*der, "header.claims", *signature).value());
  // A changed message verifies as false, while a public key that cannot be parsed is an error
  // rather than false.
  EXPECT_FALSE(verify_rs256(*der, "header.claimz", *signature).value());
  EXPECT_FALSE(verify_rs256("not a key", "x", *signature).ok());

  auto jwt = sign_jwt_rs256(*key, R"({"alg":"RS256","typ":"JWT"})", R"({"iss":"a"})");
  ASSERT_TRUE(jwt.ok());
  const std::size_t last_dot = jwt->rfind('.');
  // The header and claims encode the same way every time, so the text before the last dot is
  // fixed; only the signature part varies.
  EXPECT_EQ(jwt->substr(0, last_dot), "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJhIn0");
  auto jwt_signature = base64url_decode(jwt->substr(last_dot + 1));
  ASSERT_TRUE(jwt_signature.ok());
  EXPECT_TRUE(verify_rs256(*der, jwt->substr(0, last_dot), *jwt_signature).value());
}

TEST_F(RsaTest, KeyFormsAreAcceptedOrRefusedWithoutShowingTheKey) {
  const std::string pkcs1 = rewrite(pkcs8(), false);
  const std::string encrypted = rewrite(pkcs8(), true);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  // Text before the PEM block is skipped, and the PKCS#1 key yields the same public key as its
  // PKCS#8 source.
  auto from_pkcs1 = PrivateKey::from_pem("junk before\n" + pkcs1, KeyForms::kPkcs8OrPkcs1);
  ASSERT_TRUE(from_pkcs1.ok()) << from_pkcs1.error().to_string();
  EXPECT_EQ(from_pkcs1->public_key_der().value(),
            PrivateKey::from_pem(pkcs8()).value().public_key_der().value());

  struct Case {
    std::string pem;
    KeyForms forms;
    std::string message;
  };
  std::string corrupt = pkcs8();
  // Overwrites eight characters ten bytes past the header line's end, inside the Base64 body.
  corrupt.replace(corrupt.find('\n') + 10, 8, "AAAAAAAA");
  const std::vector<Case> cases = {
      {pkcs1, KeyForms::kPkcs8Only, "expected a PKCS#8 key (BEGIN PRIVATE KEY), found PKCS#1"},
      {encrypted, KeyForms::kPkcs8OrPkcs1, "encrypted private keys are not supported"},
      {"no key here", KeyForms::kPkcs8OrPkcs1, "no PEM private key found"},
      {"", KeyForms::kPkcs8Only, "no PEM private key found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = PrivateKey::from_pem(c.pem, c.forms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  auto broken = PrivateKey::from_pem(corrupt);
  ASSERT_FALSE(broken.ok());
  // rfind(prefix, 0) == 0 is a starts-with check; the message must not echo the injected
  // characters, so key text never reaches the error.
  EXPECT_EQ(broken.error().to_string().rfind("malformed PKCS#8 private key: ", 0), 0u)
      << broken.error().to_string();
  EXPECT_EQ(broken.error().to_string().find("AAAAAAAA"), std::string::npos);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::crypto
