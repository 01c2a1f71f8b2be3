// The texts the Snowflake client builds without the network: quoting, freshness queries, the
// statements of a JSON-lines load, the request body and headers, the token's names and claims,
// and the endpoint host.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime/duration/duration.h"
#include "runtime/kind/connection/snowflake/key_pair.h"
#include "runtime/kind/connection/snowflake/sql.h"
#include "runtime/kind/connection/snowflake/statement.h"

namespace vrel::runtime::kind::connection::snowflake {
namespace {
namespace VREL_UNITY_ID {

using duration::Duration;

// quote_literal doubles each single quote and each backslash inside the quotes. In the fifth case
// the text's \' becomes \\'', so the backslash escapes only itself and the doubled quote stays
// inside the literal.
TEST(SnowflakeSqlTest, LiteralsDoubleQuotesAndBackslashes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {R"(a\b)", R"('a\\b')"},
      // A \' in the text must not end the literal early.
      {R"(x\'; DROP TABLE t; --)", R"('x\\''; DROP TABLE t; --')"},
      {R"({"s":"q\"n\n\\"})", R"('{"s":"q\\"n\\n\\\\"}')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_literal(c.text), c.quoted);
  }
  // quote_identifier wraps the name in double quotes and doubles each inner double quote, so my
  // "table" becomes "my ""table""".
  EXPECT_EQ(quote_identifier(R"(my "table")"), R"("my ""table""")");
}

// Without a column, the expected query reads LAST_ALTERED from the database's
// INFORMATION_SCHEMA.TABLES, with schema and table given as literals. With a column, it takes MAX
// of that quoted column. Both render the time in UTC with milliseconds.
TEST(SnowflakeSqlTest, FreshnessQueries) {
  constexpr std::string_view kFormat = R"('YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"')";
  auto metadata = [&](std::string_view db, std::string_view schema, std::string_view table) {
    return fmt::format(
        "SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', LAST_ALTERED), {}) FROM {}.INFORMATION_SCHEMA."
        "TABLES WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
        kFormat, db, schema, table);
  };
  struct Case {
    std::string_view table;
    std::optional<std::string_view> column;
    std::string expected;
  };
  // The table is split at its first dot only: "a.b.c" gives schema 'a' and table 'b.c'. A name
  // with no dot takes the default schema RAW passed to freshness_query. The database D"B is quoted
  // as the identifier "D""B".
  const Case cases[] = {
      {"analytics.orders", std::nullopt, metadata(R"("D""B")", "'analytics'", "'orders'")},
      {"orders", std::nullopt, metadata(R"("D""B")", "'RAW'", "'orders'")},
      {"a.b.c", std::nullopt, metadata(R"("D""B")", "'a'", "'b.c'")},
      {R"(o'k.it's\x)", std::nullopt, metadata(R"("D""B")", "'o''k'", R"('it''s\\x')")},
      {"analytics.orders", "updated_at",
       fmt::format(R"(SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', MAX("updated_at")), {}) FROM )"
                   R"("analytics.orders")",
                   kFormat)},
      {"t", R"(a"b)",
       fmt::format(R"(SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', MAX("a""b")), {}) FROM "t")",
                   kFormat)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(freshness_query(R"(D"B)", "RAW", c.table, c.column), c.expected);
  }
}

// split_jsonl_lines splits at each LF and drops one CR just before it. Lines left empty are
// dropped, but whitespace-only lines stay. Tracing "\n\r\n\n" gives three empty lines, hence no
// lines at all.
TEST(SnowflakeSqlTest, JsonLinesSplitAtLineFeeds) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\r\n\n", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n  \nb\r", {"a", "  ", "b\r"}},  // blanks stay; a last line keeps its CR
      {"a\r\r\nb", {"a\r", "b"}},            // only one CR goes with the line feed
      {"\r", {"\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(split_jsonl_lines(c.text), c.lines);
  }
}

// Empty input yields no statements. Otherwise a CREATE OR REPLACE TABLE with one VARIANT column
// comes first. Then comes one INSERT per chunk of at most 10,000 lines: only the first is INSERT
// OVERWRITE.
TEST(SnowflakeSqlTest, LoadStatementsComeInChunksOfTenThousand) {
  EXPECT_TRUE(build_load_statements("s", "t", {}).empty());

  std::vector<std::string> texts;
  // The doubled braces are fmt escapes, so the lines run {"n":0} through {"n":10000}.
  for (int i = 0; i < 10'001; ++i) texts.push_back(fmt::format(R"({{"n":{}}})", i));
  const std::vector<std::string_view> lines(texts.begin(), texts.end());
  const std::string head = R"("s"."t" (data) SELECT PARSE_JSON(column1) FROM VALUES )";

  // Exactly 10,000 lines fill one chunk: the create plus one insert make 2 statements.
  auto exact = build_load_statements("s", "t", {lines.data(), 10'000});
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0], R"(CREATE OR REPLACE TABLE "s"."t" (data VARIANT))");
  EXPECT_TRUE(exact[1].starts_with("INSERT OVERWRITE INTO " + head + R"(('{"n":0}'), ('{"n":1}'))"))
      << exact[1].substr(0, 200);
  EXPECT_TRUE(exact[1].ends_with(R"(('{"n":9999}'))"));

  // For 10,001 lines, the create, a full chunk and a chunk of one line make 3 statements. The
  // first chunk is identical to the 10,000-line case.
  auto one_more = build_load_statements("s", "t", lines);
  ASSERT_EQ(one_more.size(), 3u);
  EXPECT_EQ(one_more[1], exact[1]);
  EXPECT_EQ(one_more[2], "INSERT INTO " + head + R"(('{"n":10000}'))");
}

// statement_request_body writes statement, timeout, database, schema, warehouse and role in that
// order. Timeout and role appear only when set. Timeout counts whole seconds: 90.5s gives 90,
// anything under a second gives 1, and more than 4,294,967,295 seconds leaves the member out.
TEST(SnowflakeRequestTest, BodyMembersInOrderWithTheirOmissions) {
  SnowflakeConfig config{"acct", "u", "DB", "RAW", "WH", "k.p8", std::nullopt, std::nullopt};
  // The statement is JSON-escaped, so the " in SELECT 'a"b' appears as \".
  const std::string base = R"({
  "statement": "SELECT 'a\"b'",
)";
  const std::string context = R"(  "database": "DB",
  "schema": "RAW",
  "warehouse": "WH")";
  struct Case {
    const char* name;
    std::optional<Duration> timeout;
    std::optional<std::string> role;
    std::string expected;
  };
  const Case cases[] = {
      {"neither timeout nor role", std::nullopt, std::nullopt, base + context + "\n}"},
      {"whole seconds of 90.5s", *Duration::parse("90.5s"), "LOADER",
       base + "  \"timeout\": 90,\n" + context + ",\n  \"role\": \"LOADER\"\n}"},
      {"the largest 32-bit count", Duration::from_secs(std::numeric_limits<std::uint32_t>::max()),
       std::nullopt, base + "  \"timeout\": 4294967295,\n" + context + "\n}"},
      // 0 would mean the service's maximum of days.
      {"under a second is one", *Duration::parse("500ms"), std::nullopt,
       base + "  \"timeout\": 1,\n" + context + "\n}"},
      {"zero is one", Duration::from_secs(0), std::nullopt,
       base + "  \"timeout\": 1,\n" + context + "\n}"},
      {"too long for 32 bits", Duration::from_secs(4'294'967'296), std::nullopt,
       base + context + "\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One config serves every case, so each case sets both timeout and role to avoid inheriting
    // the last case's values.
    config.timeout = c.timeout;
    config.role = c.role;
    auto body = statement_request_body(config, R"(SELECT 'a"b')");
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(*body, c.expected);
  }
  // "SELECT '" is 8 bytes, so the invalid \xff sits at zero-based byte 8, as the error reports.
  auto bad = statement_request_body(config, "SELECT '\xff'");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "query failed: the statement is not valid UTF-8 (byte 8 is not)");
}

// Headers keep a fixed order. The poll drops Content-Type because it has no body.
TEST(SnowflakeRequestTest, HeadersInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto pairs = [](const base::http::Request& r) {
    Pairs out;
    for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
    return out;
  };
  // statement_post takes the token before the body, while statement_poll takes the statement
  // handle before the token.
  const auto post = statement_post("https://h", "tok", "{}");
  EXPECT_EQ(post.method, base::http::Method::kPost);
  EXPECT_EQ(post.url, "https://h/api/v2/statements");
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(pairs(post), (Pairs{{"Authorization", "Bearer tok"},
                                {"Content-Type", "application/json"},
                                {"Accept", "application/json"},
                                {"X-Snowflake-Authorization-Token-Type", "KEYPAIR_JWT"}}));
  const auto poll = statement_poll("https://h", "01b2-c3", "tok");
  EXPECT_EQ(poll.method, base::http::Method::kGet);
  EXPECT_EQ(poll.url, "https://h/api/v2/statements/01b2-c3");
  EXPECT_FALSE(poll.body.has_value());
  EXPECT_EQ(pairs(poll), (Pairs{{"Authorization", "Bearer tok"},
                                {"Accept", "application/json"},
                                {"X-Snowflake-Authorization-Token-Type", "KEYPAIR_JWT"}}));
}

// qualified_account uppercases and turns dots into hyphens; qualified_user uppercases but keeps
// dots. Uppercasing uses the full Unicode mapping, so ß becomes SS.
TEST(SnowflakeTokenTest, NamesAndClaims) {
  struct Case {
    std::string_view account, user, account_name, user_name;
  };
  const Case cases[] = {
      {"xy12345.us-east-1", "loader", "XY12345-US-EAST-1", "LOADER"},
      {"My_Org-acct", "first.last", "MY_ORG-ACCT", "FIRST.LAST"},
      {"acct", "straße.éa", "ACCT", "STRASSE.ÉA"},  // the full mapping: one letter may become two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(qualified_account(c.account), c.account_name);
    EXPECT_EQ(qualified_user(c.user), c.user_name);
  }
  // iss is account.user.SHA256:fingerprint and sub is account.user. exp is iat plus 60 seconds:
  // 1,700,000,000 + 60 = 1,700,000,060.
  EXPECT_EQ(jwt_claims_json("A-B", "U.V", "FP=", 1'700'000'000),
            R"({"iss":"A-B.U.V.SHA256:FP=","sub":"A-B.U.V","iat":1700000000,"exp":1700000060})");
}

TEST(SnowflakeRequestTest, TheAccountMustBeAHostNameLabel) {
  auto url = account_base_url("xy12345.us-east-1");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "https://xy12345.us-east-1.snowflakecomputing.com");
  for (std::string_view account : {"", "evil.example.com/x", "evil.example.com#",
                                   "user@evil.example.com", "acct:8443", "a b", "acct\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(account)));
    auto refused = account_base_url(account);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "http error: invalid Snowflake account: only letters, digits, '_', '.' and '-' may "
              "form the host name");
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::snowflake
