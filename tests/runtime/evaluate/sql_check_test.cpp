/*
 * Tests require_select_only, which accepts a text only when it holds exactly one read-only query
 * in the given SQL dialect. Each table row names the dialects it runs under. Accepted texts must
 * pass; refused texts must fail with kPrefix followed by the text itself; unreadable texts must
 * fail with kPrefix followed by the parser's message and position. A second test builds deeply
 * nested and very long flat WITH chains to check that nesting depth is capped at 256 while length
 * alone is never refused.
 */
#include "runtime/evaluate/sql_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrel::runtime::evaluate {
namespace {
namespace VREL_UNITY_ID {

constexpr SqlDialect kBq = SqlDialect::kBigQuery;
constexpr SqlDialect kSf = SqlDialect::kSnowflake;
constexpr SqlDialect kDk = SqlDialect::kDuckDb;
// The short names keep the case table narrow, and a row listing kAll runs once under each of the
// three dialects.
const std::vector<SqlDialect> kAll = {kBq, kSf, kDk};

// The three outcomes are acceptance, refusal that echoes the whole SQL text, and refusal that
// carries the parser's message instead.
enum class Expect { kAccept, kRefuseText, kParseError };

// One row of the table. `message` is compared only when expect is kParseError and is left empty
// otherwise.
struct Case {
  std::vector<SqlDialect> dialects;
  std::string sql;
  Expect expect;
  // For kParseError: the parser's message.
  std::string message = {};
};

// Every refusal begins with this text, whichever of the two refusal kinds follows it.
const std::string kPrefix =
    "SQL query must be a single SELECT statement (read-only direct access): ";

TEST(RequireSelectOnlyTest, AcceptsExactlyOneQueryPerDialect) {
  // The accepted rows put semicolons and keywords such as DELETE inside strings, quoted
  // identifiers, dollar quotes and comments, where they must not count as further statements. The
  // same text can be accepted in one dialect and unreadable in another: "FROM t" reads only under
  // DuckDB.
  const Case cases[] = {
      // Queries.
      {kAll, "SELECT 1", Expect::kAccept},
      {kAll, "  select 1 ;  ", Expect::kAccept},
      {kAll, "WITH a AS (SELECT 1 AS x), b (y) AS (SELECT x FROM a) SELECT * FROM b",
       Expect::kAccept},
      {kAll, "WITH RECURSIVE r AS (SELECT 1 UNION ALL SELECT 2) SELECT * FROM r", Expect::kAccept},
      {kAll, "(SELECT 1) UNION ALL (SELECT 2) ORDER BY 1", Expect::kAccept},
      {kAll, "((WITH a AS (SELECT 1) SELECT * FROM a))", Expect::kAccept},
      {kAll, "SELECT 1 INTERSECT SELECT 1 EXCEPT SELECT 2", Expect::kAccept},
      {kAll, "VALUES (1), (2)", Expect::kAccept},
      {kAll, "SELECT * FROM t WHERE x IN (SELECT y FROM u)", Expect::kAccept},
      {kAll, "SELECT ';DROP TABLE t' AS x", Expect::kAccept},
      {kAll, "SELECT 1 -- ; DELETE FROM t", Expect::kAccept},
      {kAll, "SELECT 1 /* ; DELETE FROM t */", Expect::kAccept},
      {kAll, "SELECT 'it''s; fine'", Expect::kAccept},
      {kAll, "SELECT max(ts) > now() - INTERVAL 1 HOUR FROM t", Expect::kAccept},
      {{kBq}, "SELECT `a;b` FROM `p.d.t` WHERE c = \"x;\" # ; DELETE", Expect::kAccept},
      {{kBq}, "SELECT r'\\';', b\"\\\";\", '''a;\n'b'''", Expect::kAccept},
      {{kBq}, "SELECT * EXCEPT (a) FROM t", Expect::kAccept},
      {{kSf}, "SELECT $$ ; DELETE FROM t $$", Expect::kAccept},
      {{kSf}, "SELECT 'it\\'s;' // ; DELETE FROM t", Expect::kAccept},
      {{kSf}, "SELECT 1 MINUS SELECT 2", Expect::kAccept},
      {{kSf, kDk}, "SELECT \"a;\"\"b\" FROM t", Expect::kAccept},
      {{kDk}, "FROM t", Expect::kAccept},
      {{kDk}, "FROM t SELECT a WHERE b", Expect::kAccept},
      {{kDk}, "SELECT $tag$ ; DELETE FROM t $tag$, $$;$$", Expect::kAccept},
      {{kDk}, "SELECT /* /* nested ; */ still comment */ 1", Expect::kAccept},
      {{kDk}, "SELECT E'it\\'s;'", Expect::kAccept},
      {{kDk}, "SELECT 1 UNION BY NAME SELECT 2", Expect::kAccept},
      {{kBq, kDk}, "SELECT j->>'$.a' FROM t", Expect::kAccept},
      {{kSf}, "SELECT 1 - >> 2", Expect::kAccept},
      // No statement, several, or another kind: refused with the text itself.
      {kAll, "", Expect::kRefuseText},
      {kAll, " ; ;", Expect::kRefuseText},
      {kAll, "-- only a comment", Expect::kRefuseText},
      {kAll, "SELECT 1; SELECT 2", Expect::kRefuseText},
      {kAll, "SELECT 1;\n-- then\nDROP TABLE t", Expect::kRefuseText},
      {kAll, "DELETE FROM t", Expect::kRefuseText},
      {kAll, "insert into t values (1)", Expect::kRefuseText},
      {kAll, "UPDATE t SET a = 1", Expect::kRefuseText},
      {kAll, "MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", Expect::kRefuseText},
      {kAll, "CREATE TABLE t AS SELECT 1", Expect::kRefuseText},
      {kAll, "SET x = 1", Expect::kRefuseText},
      {kAll, "CALL p()", Expect::kRefuseText},
      {kAll, "EXPLAIN SELECT 1", Expect::kRefuseText},
      {kAll, "(DELETE FROM t)", Expect::kRefuseText},
      {kAll, "WITH a AS (SELECT 1) INSERT INTO t SELECT * FROM a", Expect::kRefuseText},
      {kAll, "WITH a AS (DELETE FROM t RETURNING *) SELECT * FROM a", Expect::kRefuseText},
      {kAll, "SELECT * FROM (DELETE FROM t RETURNING *)", Expect::kRefuseText},
      {kAll, "SELECT * FROM (WITH a AS (UPDATE t SET x = 1) SELECT 1)", Expect::kRefuseText},
      {kAll, "SELECT * INTO t2 FROM t", Expect::kRefuseText},
      {{kDk}, "ATTACH 'other.db'", Expect::kRefuseText},
      {{kDk}, "COPY t TO 'out.csv'", Expect::kRefuseText},
      {{kDk}, "PRAGMA version", Expect::kRefuseText},
      {{kDk}, "SELECT 'a\\'; SELECT 2", Expect::kRefuseText},  // no backslash escapes
      {{kBq}, "SELECT 1 # ;\n; SELECT 2", Expect::kRefuseText},
      // Snowflake's flow operator chains statements.
      {{kSf}, "SELECT 1 ->> DELETE FROM t", Expect::kRefuseText},
      {{kSf}, "SELECT 1 ->> SELECT 2", Expect::kRefuseText},
      // Texts that do not read: refused with the parser's message.
      {kAll, "SELEC 1", Expect::kParseError,
       "expected an SQL statement, found 'SELEC' at line 1, column 1"},
      {kAll, "SELECT 1;\n  GARBAGE", Expect::kParseError,
       "expected an SQL statement, found 'GARBAGE' at line 2, column 3"},
      {kAll, "SELECT 'abc", Expect::kParseError, "unterminated string literal at line 1, column 8"},
      {kAll, "SELECT (1", Expect::kParseError, "expected ')' to close '(' at line 1, column 8"},
      {kAll, "SELECT 1)", Expect::kParseError, "unexpected ')' at line 1, column 9"},
      {kAll, "SELECT (1; SELECT 2)", Expect::kParseError,
       "expected ')', found ';' at line 1, column 10"},
      {kAll, "SELECT 1 /* open", Expect::kParseError,
       "unterminated block comment at line 1, column 10"},
      {kAll, "WITH a SELECT 1", Expect::kParseError,
       "expected AS, found 'SELECT' at line 1, column 8"},
      {{kSf, kDk},
       "SELECT \"abc",
       Expect::kParseError,
       "unterminated quoted identifier at line 1, column 8"},
      {{kBq},
       "SELECT `abc",
       Expect::kParseError,
       "unterminated quoted identifier at line 1, column 8"},
      {{kSf},
       "SELECT $$ abc",
       Expect::kParseError,
       "unterminated dollar-quoted string at line 1, column 8"},
      {{kDk},
       "SELECT 'it\\'s'",
       Expect::kParseError,
       "unterminated string literal at line 1, column 13"},
      {{kDk},
       ".shell rm -rf /",
       Expect::kParseError,
       "unexpected '.' at the start of line 1, column 1"},
      {{kDk},
       "SELECT 1\n  .shell touch x",
       Expect::kParseError,
       "unexpected '.' at the start of line 2, column 3"},
      {{kBq, kSf},
       "FROM t",
       Expect::kParseError,
       "expected an SQL statement, found 'FROM' at line 1, column 1"},
      {{kSf},
       "SELECT (1 ->> DELETE FROM t)",
       Expect::kParseError,
       "expected ')', found '->>' at line 1, column 11"},
  };
  for (const Case& c : cases) {
    // A row is checked once for each dialect it lists, so a failure names the dialect as well as
    // the text.
    for (SqlDialect dialect : c.dialects) {
      // The dialect is printed as its enum number, not its name.
      SCOPED_TRACE(::testing::Message()
                   << "dialect " << static_cast<int>(dialect) << ": " << c.sql);
      auto result = require_select_only(c.sql, dialect);
      switch (c.expect) {
        case Expect::kAccept:
          EXPECT_TRUE(result.ok()) << result.error().to_string();
          break;
        case Expect::kRefuseText:
          ASSERT_FALSE(result.ok());
          // The echoed text is the SQL exactly as given, leading and trailing whitespace included.
          EXPECT_EQ(result.error().to_string(), kPrefix + c.sql);
          break;
        case Expect::kParseError:
          ASSERT_FALSE(result.ok());
          // Parser messages give a line and a 1-based column. In "SELECT (1; SELECT 2)", the ';'
          // that comes where ')' is expected sits at column 10.
          EXPECT_EQ(result.error().to_string(), kPrefix + c.message);
          break;
      }
    }
  }
}

// Nested common table expressions, as a generator or an attacker may write them.
std::string nested_with(int depth) {
  // With depth 2 this builds "WITH a AS (WITH a AS (SELECT 1) SELECT * FROM a) SELECT * FROM a",
  // so each level adds one open parenthesis of nesting.
  std::string sql;
  for (int i = 0; i < depth; ++i) sql += "WITH a AS (";
  sql += "SELECT 1";
  for (int i = 0; i < depth; ++i) sql += ") SELECT * FROM a";
  return sql;
}

TEST(RequireSelectOnlyTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  for (SqlDialect dialect : kAll) {
    SCOPED_TRACE(static_cast<int>(dialect));
    // 256 levels is the deepest nesting that is still accepted.
    EXPECT_TRUE(require_select_only(nested_with(256), dialect).ok());
    // One level more, and far more: refused at the first parenthesis too deep.
    for (int depth : {257, 20000}) {
      auto deep = require_select_only(nested_with(depth), dialect);
      ASSERT_FALSE(deep.ok());
      // Each "WITH a AS (" is 11 characters, so the 257th opening parenthesis sits at column 256 ×
      // 11 + 11 = 2827. The refusal stops there, which is why 20000 levels report the same column
      // as 257.
      EXPECT_EQ(deep.error().to_string(),
                kPrefix + "nesting deeper than 256 levels at line 1, column 2827");
    }
    // A long flat chain of lists recurses no deeper than one.
    std::string chain;
    // 20000 sibling WITH clauses each close before the next opens, so length alone never pushes
    // nesting past one level.
    for (int i = 0; i < 20000; ++i) chain += "WITH a AS (SELECT 1) ";
    EXPECT_TRUE(require_select_only(chain + "SELECT 1", dialect).ok());
    // A DELETE at the end of the long chain is still found, and the refusal echoes the entire
    // chain.
    auto changes = require_select_only(chain + "DELETE FROM t", dialect);
    ASSERT_FALSE(changes.ok());
    EXPECT_EQ(changes.error().to_string(), kPrefix + chain + "DELETE FROM t");
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::evaluate
