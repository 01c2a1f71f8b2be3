// The object inspection queries against a scripted connection: the SQL they send, how each
// reply becomes a kind or a count, and their failure texts.
#include "runtime/inspect/bigquery/object_inspection.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace vrel::runtime::inspect::bigquery {
namespace {
namespace VREL_UNITY_ID {

using kind::connection::ConnectionError;
using kind::connection::ConnectionResult;

// Answers query_scalar from a script and records the SQL it was given; nothing else is used.
class ScriptedConnection final : public Connection {
 public:
  // Replies are used front to back, one per query_scalar call, so a case's script must list them
  // in the order the inspection asks.
  explicit ScriptedConnection(std::deque<ConnectionResult<nlohmann::json>> replies)
      : replies_(std::move(replies)) {}

  ConnectionResult<nlohmann::json> query_scalar(std::string_view sql,
                                                const base::Bound&) const override {
    // The SQL is recorded before a reply is picked, so a query made after the script runs out
    // still shows in seen() and then fails with "unexpected query".
    seen_.emplace_back(sql);
    if (replies_.empty()) return base::Err{ConnectionError::query("unexpected query")};
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  // The remaining overrides answer with empty successes; the inspection tests only look at
  // query_scalar.
  ConnectionResult<std::string> freshness_sql(std::string_view,
                                              std::optional<std::string_view>) const override {
    return std::string();
  }
  kind::connection::SqlDialect sql_dialect() const override {
    return kind::connection::SqlDialect::kBigQuery;
  }
  ConnectionResult<void> execute_sql(std::string_view, const base::Bound&) const override {
    return {};
  }
  std::optional<std::size_t> max_concurrency() const override { return std::nullopt; }
  ConnectionResult<void> load_jsonl(std::string_view, std::string_view,
                                    const std::filesystem::path&,
                                    const base::Bound&) const override {
    return {};
  }

  const std::vector<std::string>& seen() const { return seen_; }

 private:
  // These are mutable because query_scalar is const but must consume the script and record each
  // query.
  mutable std::deque<ConnectionResult<nlohmann::json>> replies_;
  mutable std::vector<std::string> seen_;
};

// These build script entries. A failure is a query error, which surfaces as "connection error:
// query failed: " followed by its text.
ConnectionResult<nlohmann::json> value(nlohmann::json v) { return v; }
ConnectionResult<nlohmann::json> failure(std::string text) {
  return base::Err{ConnectionError::query(std::move(text))};
}

// The first query looks up the kind in INFORMATION_SCHEMA.TABLES and the second counts rows.
// Backtick-quoted identifiers escape backticks and backslashes with a backslash: "my`proj" becomes
// `my\`proj` and "d\s" becomes `d\\s`. In the quoted WHERE literal the apostrophe is escaped but
// the backtick is not; in the FROM identifier it is the other way round. The string reply "3"
// becomes the unsigned JSON 3 inside the optional.
TEST(ObjectInspectionTest, QueriesQuoteNamesWithBackslashes) {
  ScriptedConnection connection({value("VIEW"), value("3")});
  auto count = fetch_row_count_value(connection, "my`proj", "d\\s", "it's`t");
  ASSERT_TRUE(count.ok()) << count.error().to_string();
  EXPECT_EQ(**count, nlohmann::json(3u));
  EXPECT_EQ(connection.seen(),
            (std::vector<std::string>{
                "SELECT table_type FROM `my\\`proj`.`d\\\\s`.INFORMATION_SCHEMA.TABLES "
                "WHERE table_name = 'it\\'s`t' LIMIT 1",
                "SELECT COUNT(*) FROM `my\\`proj`.`d\\\\s`.`it's\\`t`"}));
}

// A string reply is the kind as given and a null reply means no kind. Any other JSON becomes its
// compact text, for example 7 or {"a":true}. A failed query passes through as the error.
TEST(ObjectInspectionTest, KindReplies) {
  struct Case {
    ConnectionResult<nlohmann::json> reply;
    std::string expected;  // the kind, "none", or the error text
  };
  const Case cases[] = {
      {value("BASE TABLE"), "BASE TABLE"},
      {value(nullptr), "none"},
      {value(7), "7"},
      {value(nlohmann::json{{"a", true}}), R"({"a":true})"},
      {failure("query returned no rows"), "connection error: query failed: query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedConnection connection({c.reply});
    auto kind = resolve_object_type(connection, "p", "d", "t");
    EXPECT_EQ(kind.ok() ? kind->value_or("none") : kind.error().to_string(), c.expected);
  }
}

// A null kind yields no count and no second query, and a failed kind lookup stops after one query.
// Any other kind, including VIEW, goes on to COUNT(*). String counts take decimal digits with at
// most one leading plus, up to 18446744073709551615, and the next value up is refused. Spaces,
// signs, decimals and hex are refused and quoted back. JSON numbers must be non-negative integers,
// so 2.0 fails as non-u64. Null, arrays and booleans are reported as an unexpected type with their
// JSON.
TEST(ObjectInspectionTest, CountReplies) {
  struct Case {
    std::vector<ConnectionResult<nlohmann::json>> replies;
    std::string expected;  // the count's JSON, "none", or the error text
    std::size_t queries;
  };
  const Case cases[] = {
      {{value("BASE TABLE"), value("42")}, "42", 2},
      {{value("TABLE"), value("+7")}, "7", 2},
      {{value("TABLE"), value("18446744073709551615")}, "18446744073709551615", 2},
      {{value("TABLE"), value(nlohmann::json(5))}, "5", 2},
      {{value("TABLE"), value(nlohmann::json(0u))}, "0", 2},
      {{value(nullptr)}, "none", 1},
      {{failure("query returned no rows")},
       "connection error: query failed: query returned no rows",
       1},
      {{value("VIEW"), failure("boom")}, "connection error: query failed: boom", 2},
      {{value("TABLE"), value("-1")}, "connection error: COUNT(*) returned '-1'", 2},
      {{value("TABLE"), value("1 ")}, "connection error: COUNT(*) returned '1 '", 2},
      {{value("TABLE"), value("1.0")}, "connection error: COUNT(*) returned '1.0'", 2},
      {{value("TABLE"), value("")}, "connection error: COUNT(*) returned ''", 2},
      {{value("TABLE"), value("+")}, "connection error: COUNT(*) returned '+'", 2},
      {{value("TABLE"), value("++5")}, "connection error: COUNT(*) returned '++5'", 2},
      {{value("TABLE"), value("+-1")}, "connection error: COUNT(*) returned '+-1'", 2},
      {{value("TABLE"), value(" 5")}, "connection error: COUNT(*) returned ' 5'", 2},
      {{value("TABLE"), value("0x5")}, "connection error: COUNT(*) returned '0x5'", 2},
      {{value("TABLE"), value("18446744073709551616")},
       "connection error: COUNT(*) returned '18446744073709551616'",
       2},
      {{value("TABLE"), value(nlohmann::json(-3))},
       "connection error: COUNT(*) returned non-u64",
       2},
      {{value("TABLE"), value(nlohmann::json(2.5))},
       "connection error: COUNT(*) returned non-u64",
       2},
      {{value("TABLE"), value(nlohmann::json(2.0))},
       "connection error: COUNT(*) returned non-u64",
       2},
      {{value("TABLE"), value(nullptr)},
       "connection error: COUNT(*) returned unexpected type: null",
       2},
      {{value("TABLE"), value(nlohmann::json::array({1}))},
       "connection error: COUNT(*) returned unexpected type: [1]",
       2},
      {{value("TABLE"), value(true)},
       "connection error: COUNT(*) returned unexpected type: true",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The deque is copied from the case's vector because the connection consumes its script.
    ScriptedConnection connection({c.replies.begin(), c.replies.end()});
    auto count = fetch_row_count_value(connection, "p", "d", "t");
    // The count is an optional JSON value inside a result, so this shows its dump, "none" when the
    // object had no kind, or the error text.
    EXPECT_EQ(count.ok() ? (*count ? (*count)->dump() : "none") : count.error().to_string(),
              c.expected);
    EXPECT_EQ(connection.seen().size(), c.queries);
  }
}

// Only the exact uppercase names are mapped. Any other text, including "CLONE", mixed case and the
// empty string, is returned unchanged; "view" comes out as "view" either way.
TEST(ObjectInspectionTest, KindNamesNormalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"BASE TABLE", "table"},
      {"VIEW", "view"},
      {"MATERIALIZED VIEW", "materialized view"},
      {"EXTERNAL", "external table"},
      {"SNAPSHOT", "snapshot"},
      {"CLONE", "CLONE"},
      {"view", "view"},
      {"", ""},
      {"Base Table", "Base Table"},
  };
  for (const auto& [kind, normalized] : cases) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(normalize_object_type(kind), normalized);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::inspect::bigquery
