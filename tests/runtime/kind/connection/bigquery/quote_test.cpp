// BigQuery quoting escapes with backslashes, so no name can end its quotes early.
#include "runtime/kind/connection/bigquery/sql/quote.h"

#include <gtest/gtest.h>

namespace vrel::runtime::kind::connection::bigquery::sql {
namespace {
namespace VREL_UNITY_ID {

TEST(QuoteTest, BackslashesAndQuotesAreEscaped) {
  struct Case {
    const char* text;
    const char* identifier;
    const char* literal;
  };
  const Case cases[] = {
      {"plain", "`plain`", "'plain'"},
      {"", "``", "''"},
      {"a`b", "`a\\`b`", "'a`b'"},
      {"it's", "`it's`", "'it\\'s'"},
      {"x\\", "`x\\\\`", "'x\\\\'"},
      {"\\'; DROP TABLE t; --", "`\\\\'; DROP TABLE t; --`", "'\\\\\\'; DROP TABLE t; --'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_identifier(c.text), c.identifier);
    EXPECT_EQ(quote_literal(c.text), c.literal);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::bigquery::sql
