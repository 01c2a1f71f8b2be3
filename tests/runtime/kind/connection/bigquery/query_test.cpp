// The query side of the BigQuery client: the request it sends byte for byte, the readers of the
// three reply shapes, failures of the exchange, jobs followed until complete, and the SQL it
// builds itself.
#include "runtime/kind/connection/bigquery/query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/document.h"
#include "runtime/kind/connection/bigquery/bigquery_fixture.h"
#include "support/eventually.h"

namespace vrel::runtime::kind::connection::bigquery {
namespace {
namespace VREL_UNITY_ID {

using Reply = vrel::testing::FakeBigQueryServer::Reply;

// Checks the query side of BigQueryConnection in two layers. The free functions are called
// directly: build_query_request and timeout_ms for the request body, three readers that turn a
// queries reply into a scalar, named rows or a statement result, and freshness_sql for SQL the
// connection writes itself. Fixture tests then run query_scalar, query_rows and execute_sql
// against the fake server. They show one token grant per operation, and transport and parsing
// failures surfacing as http errors. They also show an incomplete job polled by id and location,
// and a stop request or a passed deadline abandoning the polling.
duration::Duration parse_duration(std::string_view text) {
  return duration::Duration::parse(text).value();
}

// The readers under test take an already parsed value, so replies are parsed here first.
nlohmann::json parse(std::string_view text) { return base::json::parse_value(text).value(); }

TEST(QueryRequestTest, BodyIsIndentedWithMembersInOrder) {
  // Dataset "d\"s" checks escaping. "exec" is the execution project, which the body never
  // mentions.
  BigQueryConfig config{"p", "d\"s", std::nullopt, "exec", std::nullopt};
  // The body uses two-space indentation with members in the order query, useLegacySql,
  // defaultDataset, and the newline and backslash in the SQL come out escaped.
  EXPECT_EQ(build_query_request(config, "SELECT 'a\\b'\n"),
            "{\n  \"query\": \"SELECT 'a\\\\b'\\n\",\n  \"useLegacySql\": false,\n"
            "  \"defaultDataset\": {\n    \"projectId\": \"p\",\n    \"datasetId\": \"d\\\"s\"\n"
            "  }\n}");
  struct Case {
    std::optional<duration::Duration> timeout;
    std::optional<std::uint32_t> ms;
  };
  // timeoutMs must fit in 32 bits: 4294967295 ms is the largest value that does, and one more is
  // dropped. A span of UINT64_MAX seconds, too large to express in milliseconds, is dropped as
  // well.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {parse_duration("1.5s"), 1500},
      {parse_duration("4294967295ms"), 4294967295u},
      {parse_duration("4294967296ms"), std::nullopt},
      {duration::Duration::from_secs(UINT64_MAX), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout ? c.timeout->text() : "none");
    EXPECT_EQ(timeout_ms(c.timeout), c.ms);
    config.timeout = c.timeout;
    const auto body = parse(build_query_request(config, "x"));
    // The body carries timeoutMs exactly when timeout_ms gives a value.
    EXPECT_EQ(body.contains("timeoutMs"), c.ms.has_value());
  }
}

TEST(QueryReplyTest, ScalarShape) {
  struct Case {
    const char* reply;
    const char* expected;  // the value's JSON, or the error text
  };
  // Only the first cell of the first row counts, and with duplicate rows members the later one
  // wins. The array form [[[[7]]]] reads like the object form. Missing, null or empty rows, and a
  // first row without cells, all mean no rows.
  const Case cases[] = {
      {R"({"rows":[{"f":[{"v":"42"},{"v":1}]},{"f":[{"v":2}]}]})", R"("42")"},
      {R"({"rows":[{"f":[{"v":null}]}]})", "null"},
      {R"({"rows":[[[[7]]]]})", "7"},
      {R"({"rows":[{"f":[{"v":1}]}],"rows":[{"f":[{"v":2}]}]})", "2"},
      {R"({"schema":5,"rows":[{"f":[{"v":true}]}]})", "true"},
      {R"({})", "query failed: query returned no rows"},
      {R"({"rows":null})", "query failed: query returned no rows"},
      {R"({"rows":[]})", "query failed: query returned no rows"},
      {R"({"rows":[{"f":[]}]})", "query failed: query returned no rows"},
      {R"({"rows":[{}]})", "http error: missing field `f`"},
      {R"({"rows":[{"f":[{}]}]})", "http error: missing field `v`"},
      {R"({"rows":{}})", "http error: invalid type: map, expected a sequence"},
      {R"([])", "http error: invalid length 0, expected struct QueryResponse with 1 element"},
      {R"([[],1])", "http error: invalid length 2, expected fewer elements in array"},
      {R"("x")", "http error: invalid type: string \"x\", expected struct QueryResponse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // These errors carry no json position because the reader gets an already parsed value.
    auto value = extract_scalar_from_query_response(parse(c.reply));
    EXPECT_EQ(value.ok() ? value->dump() : value.error().to_string(), c.expected);
  }
}

TEST(QueryReplyTest, RowsShape) {
  struct Case {
    const char* reply;
    const char* expected;  // the rows as a JSON array, or the error text
  };
  // Cells are named by the schema's fields in order. Without a schema each row is an empty object,
  // cells beyond the fields are dropped, and a repeated name keeps the later cell.
  const Case cases[] = {
      {R"({})", "[]"},
      {R"({"rows":[{"f":[{"v":1}]},{"f":[]}]})", "[{},{}]"},
      {R"({"schema":{"fields":[{"name":"b"},{"name":"a"}]},"rows":[{"f":[{"v":1}]}]})",
       R"([{"b":1}])"},
      {R"({"schema":{"fields":[{"name":"a"}]},"rows":[{"f":[{"v":1},{"v":2}]}]})", R"([{"a":1}])"},
      {R"({"schema":{"fields":[{"name":"a"},{"name":"a"}]},"rows":[{"f":[{"v":1},{"v":2}]}]})",
       R"([{"a":2}])"},
      {R"({"schema":{"fields":[{"name":"z"},{"name":"a"}]},"rows":[{"f":[{"v":null},{"v":{"x":[1]}}]}]})",
       R"([{"a":{"x":[1]},"z":null}])"},
      {R"({"schema":{}})", "http error: missing field `fields`"},
      {R"({"schema":{"fields":[{}]}})", "http error: missing field `name`"},
      {R"({"schema":{"fields":[{"name":1}]}})",
       "http error: invalid type: integer `1`, expected a string"},
      {R"([null])", "http error: invalid length 1, expected struct QueryResponse with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto rows = extract_rows_from_query_response(parse(c.reply));
    // nlohmann::json keeps object members sorted, which is why "a" comes out before "z".
    EXPECT_EQ(rows.ok() ? nlohmann::json(*rows).dump() : rows.error().to_string(), c.expected);
  }
}

TEST(QueryReplyTest, StatementShape) {
  struct Case {
    const char* reply;
    const char* expected;  // "ok", or the error text
  };
  // Null or empty errors count as success, and with several errors only the first message is
  // reported.
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"errors":null,"rows":[]})", "ok"},
      {R"({"errors":[]})", "ok"},
      {R"([])", "ok"},
      {R"({"errors":[{"message":"first"},{"message":"second"}]})",
       "query failed: execute_sql error: first"},
      {R"({"errors":[{"reason":"x"}]})", "http error: missing field `message`"},
      {R"({"errors":[[]]})",
       "http error: invalid length 0, expected struct DmlError with 1 element"},
      {R"(3)", "http error: invalid type: integer `3`, expected struct DmlResponse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto checked = check_dml_response(parse(c.reply));
    EXPECT_EQ(checked.ok() ? "ok" : checked.error().to_string(), c.expected);
  }
}

TEST(FreshnessSqlTest, NamesAreQuotedWithBackslashEscapes) {
  BigQueryConnection bq(BigQueryConfig{"p", "d", std::nullopt, std::nullopt, std::nullopt},
                        std::nullopt);
  struct Case {
    const char* table;
    std::optional<std::string_view> column;
    const char* sql;
  };
  const Case cases[] = {
      {"ds.tbl", "updated_at", "SELECT MAX(`updated_at`) FROM `ds.tbl`"},
      {"ds.tbl", std::nullopt,
       "SELECT MAX(last_modified_time) FROM `ds`.INFORMATION_SCHEMA.PARTITIONS "
       "WHERE table_name = 'tbl'"},
      {"tbl", std::nullopt,
       "SELECT MAX(last_modified_time) FROM ``.INFORMATION_SCHEMA.PARTITIONS "
       "WHERE table_name = 'tbl'"},
      {"p.ds.tbl", std::nullopt,
       "SELECT MAX(last_modified_time) FROM `p`.INFORMATION_SCHEMA.PARTITIONS "
       "WHERE table_name = 'ds.tbl'"},
      {"d`s.t", "c`o\\l", "SELECT MAX(`c\\`o\\\\l`) FROM `d\\`s.t`"},
      {"d`s\\.it's\\", std::nullopt,
       "SELECT MAX(last_modified_time) FROM `d\\`s\\\\`.INFORMATION_SCHEMA.PARTITIONS "
       "WHERE table_name = 'it\\'s\\\\'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(bq.freshness_sql(c.table, c.column).value(), c.sql);
  }
  EXPECT_EQ(bq.sql_dialect(), SqlDialect::kBigQuery);
  EXPECT_EQ(bq.max_concurrency(), std::nullopt);
}

TEST_F(BigQueryTest, QuerySendsOneRequestWithTheTokenAndExactBody) {
  server_.script({Reply{200, scalar_reply("2024-01-01T00:00:00Z")}});
  // The execution project holds ':' and a space, and the 2s timeout becomes timeoutMs 2000.
  auto bq = client("example.com:exec proj", parse_duration("2s"));
  auto value = bq.query_scalar("SELECT 1", {});
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, "2024-01-01T00:00:00Z");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The execution project names the path, percent-encoded but for ':' and '@'.
  EXPECT_EQ(requests[0].target, "/bigquery/v2/projects/example.com:exec%20proj/queries");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body,
            "{\n  \"query\": \"SELECT 1\",\n  \"useLegacySql\": false,\n"
            "  \"defaultDataset\": {\n    \"projectId\": \"p\",\n    \"datasetId\": \"d\"\n  },\n"
            "  \"timeoutMs\": 2000\n}");
  ASSERT_EQ(server_.grants().size(), 1u);
}

TEST_F(BigQueryTest, EachOperationFetchesItsOwnToken) {
  // The same reply serves all three calls: it has a scalar for query_scalar, rows for query_rows
  // and no errors for execute_sql.
  server_.on_request([](const auto&) {
    return Reply{200, R"({"schema":{"fields":[{"name":"n"}]},"rows":[{"f":[{"v":"1"}]}]})"};
  });
  auto bq = client();
  ASSERT_TRUE(bq.query_scalar("SELECT 1", {}).ok());
  ASSERT_TRUE(bq.execute_sql("DELETE FROM t WHERE true", {}).ok());
  auto rows = bq.query_rows("SELECT 1 AS n", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(nlohmann::json(*rows).dump(), R"([{"n":"1"}])");
  // Each call made its own grant, so the last request bears the third token.
  EXPECT_EQ(server_.grants().size(), 3u);
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer tok-3");
}

TEST_F(BigQueryTest, ExchangeFailuresAreHttpErrors) {
  // The run of 'x' alone is 10 * 1024 * 1024 = 10485760 bytes, so with the JSON around it the body
  // is over the limit named in the error.
  std::string huge = R"({"rows":[{"f":[{"v":")" + std::string(10 * 1024 * 1024, 'x') + R"("}]}]})";
  struct Case {
    Reply reply;
    std::string expected;
  };
  // A failing status is reported by its code alone, while a 200 body must parse as JSON.
  const Case cases[] = {
      {{404, R"({"error":{"message":"Not found: Table p:d.t"}})"}, "http error: http status: 404"},
      {{503, "busy"}, "http error: http status: 503"},
      {{200, "<html>"}, "http error: json: expected value at line 1 column 1"},
      {{200, R"({"rows":[)"}, "http error: json: EOF while parsing a list at line 1 column 9"},
      {{200, huge}, "http error: json: response body is longer than 10485760 bytes"},
  };
  auto bq = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    server_.script({c.reply});
    auto value = bq.query_scalar("SELECT 1", {});
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().to_string(), c.expected);
  }
}

TEST_F(BigQueryTest, IncompleteJobsArePolledInTheirLocationUntilComplete) {
  // The job id holds '/', which must appear as %2F in the poll path.
  const std::string pending =
      R"({"jobComplete":false,"jobReference":{"projectId":"exec","jobId":"job_1/x",)"
      R"("location":"europe-west3"}})";
  // First operation: pending, pending, then complete with rows. Second operation: pending with no
  // location, then complete with an error.
  server_.script({Reply{200, pending}, Reply{200, pending},
                  Reply{200, R"({"jobComplete":true,"schema":{"fields":[{"name":"a"}]},)"
                             R"("rows":[{"f":[{"v":"5"}]}]})"},
                  Reply{200, R"({"jobComplete":false,"jobReference":{"jobId":"job_2"}})"},
                  Reply{200, R"({"jobComplete":true,"errors":[{"message":"boom"}]})"}});
  auto bq = client("exec");
  auto rows = bq.query_rows("SELECT 5 AS a", {});
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(nlohmann::json(*rows).dump(), R"([{"a":"5"}])");
  EXPECT_EQ(bq.execute_sql("UPDATE t SET x = 1 WHERE true", {}).error().to_string(),
            "query failed: execute_sql error: boom");

  // A jobReference without a location is polled with no query string.
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{
                "POST /bigquery/v2/projects/exec/queries",
                "GET /bigquery/v2/projects/exec/queries/job_1%2Fx?location=europe-west3",
                "GET /bigquery/v2/projects/exec/queries/job_1%2Fx?location=europe-west3",
                "POST /bigquery/v2/projects/exec/queries",
                "GET /bigquery/v2/projects/exec/queries/job_2",
            }));
  // One token per operation, however many polls.
  EXPECT_EQ(server_.grants().size(), 2u);

  // An incomplete reply with no jobReference leaves nothing to poll.
  server_.script({Reply{200, R"({"jobComplete":false})"}});
  EXPECT_EQ(bq.query_scalar("SELECT 1", {}).error().to_string(),
            "query failed: query did not complete and its reply names no job");
}

TEST_F(BigQueryTest, ACallerThatGivesUpStopsThePolling) {
  server_.on_request([](const auto&) {
    return Reply{200, R"({"jobComplete":false,"jobReference":{"jobId":"j"}})"};
  });
  auto bq = client();
  {
    std::stop_source stop;
    // The thread runs beside the query, so the stop request arrives while the call is polling.
    std::thread stopper([&] {
      // Stop once the job has been polled at least once.
      EXPECT_TRUE(vrel::testing::eventually([&] { return server_.requests().size() >= 2; }));
      // Two requests mean the initial POST plus at least one poll.
      stop.request_stop();
    });
    base::Bound when;
    when.stop = stop.get_token();
    auto value = bq.query_scalar("SELECT 1", when);
    // The thread is joined before the checks, so its EXPECT has finished while the stop source is
    // still alive.
    stopper.join();
    ASSERT_FALSE(value.ok());
    // A stop request surfaces as the kAbandoned kind.
    EXPECT_EQ(value.error().kind, ConnectionError::Kind::kAbandoned);
  }
  {
    // The deadline passes while the job is polled: the fake moves the caller's clock on.
    base::ManualClock clock;
    server_.on_request([&](const auto&) {
      // Each reply moves the clock on two hours, so the one-hour deadline has already passed when
      // the first reply arrives.
      clock.advance(std::chrono::hours(2));
      return Reply{200, R"({"jobComplete":false,"jobReference":{"jobId":"j"}})"};
    });
    base::Bound when;
    when.clock = &clock;
    when.deadline = clock.monotonic() + std::chrono::hours(1);
    auto value = bq.execute_sql("SELECT 1", when);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().to_string(),
              "abandoned: deadline passed before the warehouse answered");
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::bigquery
