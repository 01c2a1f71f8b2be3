// The Snowflake client against a loopback statements endpoint that verifies every token with
// the public half of a key generated here: the signed request, the keys it refuses, the replies
// of each operation, statements that are still running, and JSON-lines loads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/crypto/rsa.h"
#include "base/http/endpoints.h"
#include "runtime/kind/connection/fake_snowflake.h"
#include "runtime/kind/connection/snowflake/snowflake_connection.h"
#include "support/hostile_paths.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::connection::snowflake {
namespace {
namespace VREL_UNITY_ID {

using Reply = FakeSnowflake::Reply;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// One RSA key in the forms the tests need: the accepted one and the two refused ones.
struct TestKeys {
  std::string pkcs8;
  std::string pkcs1;
  std::string encrypted_pkcs8;
  std::string public_der;
};

// Copies everything written into a memory BIO into a string. BIO_get_mem_data points `data` at the
// BIO's own buffer, so the copy has to be made while the BIO is still alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Generates one key and derives the other forms from it. The PKCS#8 text is read back into an
// EVP_PKEY, so the PKCS#1 and encrypted forms hold the same key, and `public_der` matches it for
// the fake's verification.
TestKeys make_keys() {
  TestKeys keys;
  keys.pkcs8 = *base::crypto::generate_rsa_key_pem(2048, base::crypto::PemForm::kPkcs8);
  keys.public_der = *base::crypto::PrivateKey::from_pem(keys.pkcs8)->public_key_der();
  // Each unique_ptr frees its OpenSSL object with the matching free function when make_keys
  // returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(keys.pkcs8.data(), static_cast<int>(keys.pkcs8.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pkcs1(BIO_new(BIO_s_mem()), &BIO_free);
  // The traditional writer emits the algorithm's own format, which for RSA is the PKCS#1 block
  // that the client must refuse.
  PEM_write_bio_PrivateKey_traditional(pkcs1.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr);
  keys.pkcs1 = bio_text(pkcs1.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> encrypted(BIO_new(BIO_s_mem()), &BIO_free);
  // The passphrase is a mutable array because the OpenSSL call takes a non-const char pointer. The
  // length passed is `sizeof - 1`, so the terminating NUL is not part of the passphrase.
  char passphrase[] = "test passphrase";
  PEM_write_bio_PKCS8PrivateKey(encrypted.get(), key.get(), EVP_aes_256_cbc(), passphrase,
                                static_cast<int>(sizeof passphrase - 1), nullptr, nullptr);
  keys.encrypted_pkcs8 = bio_text(encrypted.get());
  return keys;
}

// Generated once: RSA key generation is slow under the sanitizers.
const TestKeys& keys() {
  // A function-local static: it is built on first use, C++ makes that initialization thread-safe,
  // and every test and every fake share the one key.
  static const TestKeys generated = make_keys();
  return generated;
}

// The texts inside the ('...') rows of an INSERT, decoded as Snowflake reads a string literal:
// '' is a quote and a backslash starts an escape.
std::vector<std::string> decode_rows(std::string_view sql) {
  // Returns an empty vector both when there is no VALUES list and when a row is malformed. A
  // broken statement therefore never equals a non-empty expectation. For example, `... FROM VALUES
  // ('it''s'), ('a\\nb')` yields "it's" and "a" + newline + "b".
  constexpr std::string_view kValues = " FROM VALUES ";
  std::vector<std::string> rows;
  std::size_t i = sql.find(kValues);
  if (i == std::string_view::npos) return rows;
  i += kValues.size();
  while (i < sql.size()) {
    // Every row must open with `('`; anything else, including a stray separator, rejects the whole
    // statement.
    if (sql.substr(i, 2) != "('") return {};
    i += 2;
    std::string row;
    for (;; ++i) {
      // Running off the end inside a literal means the closing quote never came, so the statement
      // counts as malformed.
      if (i >= sql.size()) return {};
      const char ch = sql[i];
      // A backslash turns n, t and r into control characters and takes any other next character
      // literally, so `\\` gives one backslash and `\"` gives a quote.
      if (ch == '\\' && i + 1 < sql.size()) {
        const char next = sql[++i];
        row += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
      } else if (ch == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
        row += '\'';
        ++i;
      } else if (ch == '\'') {
        break;
      } else {
        row += ch;
      }
    }
    rows.push_back(std::move(row));
    // `i` sits on the closing quote; adding two skips it and the `)` without checking either.
    i += 2;  // "')"
    // Rows are joined by ", ". If anything else follows, the next pass fails the `('` check and
    // returns an empty vector.
    if (sql.substr(i, 2) == ", ") i += 2;
  }
  return rows;
}

// Members are built in declaration order, so `fake_` exists before `endpoint_` reads its url.
// `endpoint_` points the Snowflake service at the fake for the fixture's lifetime. Every test gets
// its own fake, which verifies tokens with the shared public key.
class SnowflakeTest : public ::testing::Test {
 protected:
  // `dir_` is constructed before the body runs, so the key file can be written here.
  SnowflakeTest() { write_file(dir_ / "key.p8", keys().pkcs8); }

  // The dotted, mixed-case account and user are what AStatementIsOneSignedPost checks in the
  // token's issuer and subject. Role and timeout are left empty; tests set them by name.
  SnowflakeConfig config() const {
    return SnowflakeConfig{"my_org-acct.eu", "loader.bot", "DB",        "RAW", "WH",
                           key_path(),       std::nullopt, std::nullopt};
  }
  std::string key_path() const { return (dir_ / "key.p8").string(); }
  SnowflakeConnection client() const { return SnowflakeConnection(config()); }

  // The statement text of each request the fake saw.
  std::vector<std::string> statements() const {
    // Parses every recorded body as JSON. A request with an empty body, such as a poll, would make
    // the parse throw, so this is only used where no poll is expected.
    std::vector<std::string> out;
    for (const auto& seen : fake_.seen()) {
      out.push_back(nlohmann::json::parse(seen.body).at("statement").get<std::string>());
    }
    return out;
  }

  FakeSnowflake fake_{keys().public_der};
  base::http::ScopedBaseUrl endpoint_{base::http::Service::kSnowflake, fake_.url()};
  TempDir dir_;
};

TEST_F(SnowflakeTest, AStatementIsOneSignedPost) {
  SnowflakeConfig settings = config();
  settings.role = "LOADER";
  // 90.5 s is sent as `"timeout": 90`: the body carries whole seconds.
  settings.timeout = *duration::Duration::parse("90.5s");
  // `before` and `after` bracket the call. The whole-second `iat` is then checked against the
  // floor of one and the ceiling of the other.
  const auto before = std::chrono::system_clock::now();
  auto done = SnowflakeConnection(settings).execute_sql("SELECT 1", {});
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(done.ok()) << done.error();

  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v2/statements");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("X-Snowflake-Authorization-Token-Type"), "KEYPAIR_JWT");
  EXPECT_EQ(seen[0].body, R"({
  "statement": "SELECT 1",
  "timeout": 90,
  "database": "DB",
  "schema": "RAW",
  "warehouse": "WH",
  "role": "LOADER"
})");

  EXPECT_EQ(seen[0].token_header, R"({"alg":"RS256","typ":"JWT"})");
  // The fingerprint is base64 of the SHA-256 of the DER public key. 32 bytes encode to 44
  // characters, one of them padding.
  const std::string fingerprint =
      base::crypto::base64_encode(base::crypto::sha256(keys().public_der));
  EXPECT_EQ(fingerprint.size(), 44u);
  const auto iat = nlohmann::json::parse(seen[0].token_claims).at("iat").get<std::int64_t>();
  EXPECT_GE(iat, std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(iat, std::chrono::ceil<std::chrono::seconds>(after.time_since_epoch()).count());
  // The body is compared as text, so key order matters. The account is upper-cased with '.' turned
  // into '-' ("my_org-acct.eu" gives "MY_ORG-ACCT-EU"). The user keeps its dot ("LOADER.BOT"). The
  // token expires 60 seconds after `iat`.
  EXPECT_EQ(seen[0].token_claims,
            fmt::format(R"({{"iss":"MY_ORG-ACCT-EU.LOADER.BOT.SHA256:{}",)"
                        R"("sub":"MY_ORG-ACCT-EU.LOADER.BOT","iat":{},"exp":{}}})",
                        fingerprint, iat, iat + 60));
}

TEST_F(SnowflakeTest, KeysOtherThanAnUnencryptedPkcs8KeyAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all, or what `lay` makes
    std::string expected;
    void (*lay)(const std::string& path) = nullptr;
  };
  // A key without an end, and one that never comes, are refused before they are read.
  const std::string fifo = (dir_ / "fifo").string();
  const std::string endless = (dir_ / "endless").string();
  // Each case uses a path named after itself inside `dir_`. Opening a Unix socket path fails with
  // ENXIO, hence "No such device or address". The not-UTF-8 error names the file, and the two
  // parse errors do not.
  const Case cases[] = {
      {"fifo", std::nullopt,
       "authentication failed: cannot read private key file: " + fifo + " is not a regular file",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"endless", std::nullopt,
       "authentication failed: cannot read private key file: " + endless + " is not a regular file",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"missing file", std::nullopt,
       "authentication failed: cannot read private key file: " + (dir_ / "missing file").string() +
           ": No such file or directory"},
      {"socket", std::nullopt,
       "authentication failed: cannot read private key file: " + (dir_ / "socket").string() +
           ": No such device or address",
       [](const std::string& path) { vrel::testing::make_socket(path); }},
      {"PKCS#1", keys().pkcs1,
       "authentication failed: cannot parse PKCS#8 private key: expected a PKCS#8 key "
       "(BEGIN PRIVATE KEY), found PKCS#1"},
      {"encrypted PKCS#8", keys().encrypted_pkcs8,
       "authentication failed: cannot parse PKCS#8 private key: encrypted private keys are not "
       "supported"},
      {"not a key", std::string("hello\n"),
       "authentication failed: cannot parse PKCS#8 private key: no PEM private key found"},
      {"not UTF-8", std::string("\xff\xfe"),
       "authentication failed: cannot read private key file: " + (dir_ / "not UTF-8").string() +
           ": the file is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnowflakeConfig settings = config();
    settings.private_key_path = (dir_ / c.name).string();
    // Content is written first, then `lay` builds the special files. Cases with neither leave the
    // path absent.
    if (c.content) write_file(settings.private_key_path, *c.content);
    if (c.lay) c.lay(settings.private_key_path);
    auto result = SnowflakeConnection(settings).query_scalar("SELECT 1", {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.expected);
  }
  // The fake saw no request across all eight cases: every refusal happened locally.
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(SnowflakeTest, AnAccountThatIsNotAHostNameIsRefusedBeforeAnyRequest) {
  SnowflakeConfig settings = config();
  // The account becomes part of the host name, so '/' and '?' must be refused before any request
  // goes out.
  settings.account = "evil.example.com/steal?";
  auto result = SnowflakeConnection(settings).execute_sql("SELECT 1", {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "http error: invalid Snowflake account: only letters, digits, '_', '.' and '-' may "
            "form the host name");
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(SnowflakeTest, ATokenFromAnotherKeyIsRejectedWithoutShowingIt) {
  write_file(dir_ / "other.p8",
             *base::crypto::generate_rsa_key_pem(2048, base::crypto::PemForm::kPkcs8));
  SnowflakeConfig settings = config();
  settings.private_key_path = (dir_ / "other.p8").string();
  auto result = SnowflakeConnection(settings).execute_sql("SELECT 1", {});
  ASSERT_FALSE(result.ok());
  // The fake answers 401 to a token it cannot verify. The error carries only the status.
  EXPECT_EQ(result.error().to_string(), "http error: http status: 401");
  ASSERT_EQ(fake_.seen().size(), 1u);
  // Exactly one request arrived and it carried a token, so the refusal came from the fake's
  // signature check, not from the client.
  EXPECT_FALSE(fake_.seen()[0].token.empty());
}

TEST_F(SnowflakeTest, ExecuteSqlChecksTheResultCode) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // none: success
  };
  // A reply whose code is null, absent, or carried in a top-level array is accepted. A code with
  // no message still fails, and its text ends in ": " followed by nothing.
  const Case cases[] = {
      {R"({"code":"090001","message":"Statement executed successfully."})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"code":null,"extra":{"x":1}})", std::nullopt},
      {R"([null, null, "090001"])", std::nullopt},
      {R"({"code":"002003"})", "query failed: Snowflake error 002003: "},
      {R"({"code":"002003","message":"Object 'T' does not exist."})",
       "query failed: Snowflake error 002003: Object 'T' does not exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.script({{200, c.body}});
    auto result = client().execute_sql("DELETE FROM t", {});
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(result.ok()) << result.error();
    }
  }
}

TEST_F(SnowflakeTest, FailedExchangesAndUnreadableReplies) {
  const std::string parse = "query failed: failed to parse Snowflake response: ";
  struct Case {
    Reply reply;
    std::string error;
  };
  // A non-2xx status yields only "http status: N", and the body is discarded even when it holds a
  // code and message. A 200 body that does not parse reports the position. The size limit is 10 ×
  // 1024 × 1024 = 10485760 bytes, so one byte more is refused.
  const Case cases[] = {
      {{500, R"({"code":"000001"})"}, "http error: http status: 500"},
      {{422, R"({"code":"002003","message":"SQL compilation error"})"},
       "http error: http status: 422"},
      {{200, "not json"}, parse + "expected ident at line 1 column 2"},
      {{200, R"("text")"},
       parse +
           "invalid type: string \"text\", expected struct StatementResponse at line 1 column 6"},
      {{200, R"({"code":"1","code":"2"})"}, parse + "duplicate field `code` at line 1 column 18"},
      {{200, R"({"data":[{"a":1}]})"},
       parse + "invalid type: map, expected a sequence at line 1 column 9"},
      {{200, std::string(10 * 1024 * 1024 + 1, ' ')},
       parse + "response body is longer than 10485760 bytes"},
  };
  std::vector<std::string> errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each reply is scripted twice, once for `query_scalar` and once for `execute_sql`, because
    // the two must report the same error.
    fake_.script({c.reply});
    auto scalar = client().query_scalar("SELECT 1", {});
    ASSERT_FALSE(scalar.ok());
    EXPECT_EQ(scalar.error().to_string(), c.error);
    fake_.script({c.reply});
    auto executed = client().execute_sql("SELECT 1", {});
    ASSERT_FALSE(executed.ok());
    EXPECT_EQ(executed.error().to_string(), c.error);
    errors.push_back(executed.error().to_string());
  }
  // Neither the token nor its signature shows in what the caller gets back.
  for (const auto& seen : fake_.seen()) {
    // The signature is the JWT's last dot-separated part. A 2048-bit RS256 signature is 256 bytes,
    // or 342 base64url characters. The size check makes sure a real signature is searched for.
    const std::string signature = seen.token.substr(seen.token.rfind('.') + 1);
    ASSERT_GT(signature.size(), 100u);
    for (const auto& error : errors) EXPECT_EQ(error.find(signature), std::string::npos);
  }
}

TEST_F(SnowflakeTest, QueryScalarTakesTheFirstValueOfTheFirstRow) {
  struct Case {
    std::string body;
    std::optional<nlohmann::json> value;  // none: "query returned no rows"
  };
  // `query_scalar` does not fail on a result code when data is present: the "002003" case still
  // returns 5. An empty first row counts as no rows, even if a later row holds values.
  const Case cases[] = {
      {R"({"data":[["2024-05-01T10:00:00.000Z","x"],["later"]]})", "2024-05-01T10:00:00.000Z"},
      {R"({"data":[["1"]]})", "1"},  // the service sends numbers as text; they stay text
      {R"({"code":"002003","message":"failed","data":[[5]]})", 5},
      {R"({"data":[[null]]})", nullptr},
      {R"({"code":"090001"})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":[[],["x"]]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Two replies are scripted because `query_scalar` and `query_rows` each send one request.
    fake_.script({{200, c.body}, {200, c.body}});
    auto scalar = client().query_scalar("SELECT x", {});
    auto rows = client().query_rows("SELECT x", {});
    if (!c.value) {
      ASSERT_FALSE(scalar.ok());
      EXPECT_EQ(scalar.error().to_string(), "query failed: query returned no rows");
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error(), scalar.error());
      continue;
    }
    ASSERT_TRUE(scalar.ok()) << scalar.error();
    EXPECT_EQ(*scalar, *c.value);
    ASSERT_TRUE(rows.ok()) << rows.error();
    // A null scalar gives an empty row list; otherwise the list holds just the scalar.
    EXPECT_EQ(*rows, c.value->is_null() ? std::vector<nlohmann::json>{}
                                        : std::vector<nlohmann::json>{*c.value});
  }
}

TEST_F(SnowflakeTest, FreshnessSqlUsesTheDatabaseAndSchemaSettings) {
  auto sql = client().freshness_sql("orders", std::nullopt);
  ASSERT_TRUE(sql.ok());
  // The database is a quoted identifier, while the schema and table are compared as string
  // literals. Only the tail of the statement is checked.
  EXPECT_TRUE(sql->ends_with(
      R"(FROM "DB".INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = 'RAW' AND TABLE_NAME = 'orders')"))
      << *sql;
}

constexpr const char* kRunning =
    R"({"code":"333334","message":"Asynchronous execution in progress.",)"
    R"("statementHandle":"01b2c3d4-0000-1111-0000-00a1b2c3d4e5",)"
    R"("statementStatusUrl":"/api/v2/statements/01b2c3d4-0000-1111-0000-00a1b2c3d4e5"})";

TEST_F(SnowflakeTest, AStatementStillRunningIsPolledUntilItEnds) {
  // The POST gets 202 and so does the first poll; the second poll gets the data. That makes one
  // POST and two GETs.
  fake_.script({{202, kRunning}, {202, kRunning}, {200, R"({"data":[["finished"]]})"}});
  auto scalar = client().query_scalar("CALL long_proc()", {});
  ASSERT_TRUE(scalar.ok()) << scalar.error();
  EXPECT_EQ(*scalar, "finished");

  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path, "/api/v2/statements/01b2c3d4-0000-1111-0000-00a1b2c3d4e5");
    EXPECT_EQ(seen[i].body, "");
    EXPECT_EQ(seen[i].header("X-Snowflake-Authorization-Token-Type"), "KEYPAIR_JWT");
    // Every poll carries a freshly verified token, not just the first request.
    EXPECT_FALSE(seen[i].token_claims.empty());  // a verified token on every look
  }

  // A statement that fails while it runs fails the call.
  fake_.script({{202, kRunning}, {422, R"({"code":"100038"})"}});
  auto failed = client().execute_sql("INSERT INTO t SELECT 1", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "http error: http status: 422");
}

TEST_F(SnowflakeTest, ARunningStatementNeedsAUsableHandle) {
  const std::string parse = "query failed: failed to parse Snowflake response: ";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"code":"333334"})", parse + "missing field `statementHandle` at line 1 column 17"},
      {R"({"statementHandle":"../../session/v1/login"})",
       parse + "the statement handle holds characters other than letters, digits, '_' and '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.script({{202, c.body}});
    auto result = client().execute_sql("SELECT 1", {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  // Each case sent only its POST, so two requests in all.
  EXPECT_EQ(fake_.seen().size(), 2u);  // no poll went out
}

TEST_F(SnowflakeTest, PollingStopsWhenTheCallerGivesUp) {
  // The fake answers 202 forever, so only the stop request can end the call.
  fake_.always({202, kRunning});
  std::stop_source give_up;
  std::optional<ConnectionResult<StatementResponse>> result;
  std::thread runner([&] {
    result.emplace(
        client().execute_statement_sync("CALL forever()", {give_up.get_token(), {}, nullptr}));
  });
  // Waiting for a POST and a first poll makes sure the stop lands inside the polling loop, not
  // before the statement is sent.
  ASSERT_TRUE(fake_.wait_for_requests(2));  // the POST and a first look
  give_up.request_stop();
  // `result` is read only after the join, so the two threads never touch it at the same time.
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ConnectionError::Kind::kAbandoned);
}

TEST_F(SnowflakeTest, LoadJsonlSendsEveryLineUnchangedToParseJson) {
  const std::vector<std::string> lines = {
      R"({"a":"it's"})",
      R"({"b":"quote \" backslash \\ newline \n tab \t"})",
      R"({"c":"\\' OR 1=1 --"})",
      "  ",
      "{\"d\":1}\r",  // the last line has no line feed and keeps its carriage return
  };
  write_file(dir_ / "rows.jsonl", lines[0] + "\n\n" + lines[1] + "\r\n" + lines[2] + "\n\n" +
                                      lines[3] + "\r\n" + lines[4]);
  // An empty dataset name sends the table into the configured schema, RAW.
  auto loaded = client().load_jsonl("", "_staging_evaluate_logs", dir_ / "rows.jsonl", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error();

  const auto sent = statements();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(CREATE OR REPLACE TABLE "RAW"."_staging_evaluate_logs" (data VARIANT))");
  EXPECT_EQ(sent[1], R"(INSERT OVERWRITE INTO "RAW"."_staging_evaluate_logs" (data) SELECT )"
                     R"(PARSE_JSON(column1) FROM VALUES ('{"a":"it''s"}'), )"
                     R"(('{"b":"quote \\" backslash \\\\ newline \\n tab \\t"}'), )"
                     R"(('{"c":"\\\\'' OR 1=1 --"}'), ('  '), ('{"d":1})"
                     "\r')");
  // Decoding the INSERT back gives the original lines, so no quote or backslash escaped the
  // literal.
  EXPECT_EQ(decode_rows(sent[1]), lines);
}

// The export drops a staging table by the name its load gave it: the schema setting when the
// dataset is empty.
TEST_F(SnowflakeTest, DropTableNamesTheTableAsTheLoadDoes) {
  // The empty dataset again means the schema setting. A '"' inside an identifier is doubled, so
  // ST"AGE becomes "ST""AGE".
  ASSERT_TRUE(client().drop_table("", "_staging_t_0a", {}).ok());
  ASSERT_TRUE(client().drop_table("ST\"AGE", "t", {}).ok());
  EXPECT_EQ(statements(), (std::vector<std::string>{R"(DROP TABLE IF EXISTS "RAW"."_staging_t_0a")",
                                                    R"(DROP TABLE IF EXISTS "ST""AGE"."t")"}));
}

TEST_F(SnowflakeTest, LoadJsonlChunksAndStopsAtTheFirstFailure) {
  std::string text;
  // `{{` and `}}` are fmt's escaped braces; each line reads {"n":i}.
  for (int i = 0; i < 20'001; ++i) text += fmt::format("{{\"n\":{}}}\n", i);
  write_file(dir_ / "big.jsonl", text);

  auto loaded = client().load_jsonl("STAGE", "t", dir_ / "big.jsonl", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto sent = statements();
  // 20,001 lines split into chunks of 10,000, 10,000 and 1. With the CREATE that makes four
  // statements. The first chunk overwrites the table and later chunks append.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"(CREATE OR REPLACE TABLE "STAGE"."t" (data VARIANT))");
  const std::string values = R"("STAGE"."t" (data) SELECT PARSE_JSON(column1) FROM VALUES )";
  EXPECT_TRUE(sent[1].starts_with("INSERT OVERWRITE INTO " + values + R"(('{"n":0}'), )"));
  EXPECT_TRUE(sent[1].ends_with(R"(('{"n":9999}'))"));
  EXPECT_EQ(decode_rows(sent[1]).size(), 10'000u);
  EXPECT_TRUE(sent[2].starts_with("INSERT INTO " + values + R"(('{"n":10000}'), )"));
  EXPECT_EQ(decode_rows(sent[2]).size(), 10'000u);
  EXPECT_EQ(sent[3], "INSERT INTO " + values + R"(('{"n":20000}'))");

  // The second INSERT fails: the load reports it and sends nothing after it.
  fake_.script({{200, FakeSnowflake::kSuccess}, {200, FakeSnowflake::kSuccess}, {503, ""}});
  auto failed = client().load_jsonl("STAGE", "t", dir_ / "big.jsonl", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "http error: http status: 503");
  // Four requests from the first load plus three from this one: the third INSERT was never sent.
  EXPECT_EQ(fake_.seen().size(), 7u);
}

TEST_F(SnowflakeTest, LoadJsonlWithoutLinesSendsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> error;
  };
  // A file with no non-empty lines succeeds without even the CREATE. A missing file or invalid
  // UTF-8 fails before any request. This UTF-8 error does not name the file.
  const Case cases[] = {
      {"empty", std::string(), std::nullopt},
      {"line feeds only", std::string("\n\r\n\n"), std::nullopt},
      {"missing", std::nullopt,
       "query failed: cannot read JSONL file: " + (dir_ / "missing").string() +
           ": No such file or directory"},
      {"not UTF-8", std::string("{\"a\":\"\xff\"}\n"),
       "query failed: cannot read JSONL file: the file is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    if (c.content) write_file(path, *c.content);
    auto loaded = client().load_jsonl("S", "t", path, {});
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(loaded.ok()) << loaded.error();
    }
  }
  EXPECT_TRUE(fake_.seen().empty());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::snowflake
