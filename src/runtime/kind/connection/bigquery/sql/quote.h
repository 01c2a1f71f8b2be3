// Quoting for SQL that BigQuery runs: names become backquoted identifiers and texts single-quoted
// literals. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vrel::runtime::kind::connection::bigquery::sql {

// BigQuery reads a backslash inside a quoted identifier or literal as the start of an escape
// sequence, so doubling the quote (as other dialects do) would let a name end the quoted text
// early. Both helpers escape with backslashes instead: `\` becomes `\\` and the quote `\'` or
// "\`". Nothing else changes.

// "`name`", e.g. `my\`table`.
std::string quote_identifier(std::string_view name);

// "'text'", e.g. 'it\'s'.
std::string quote_literal(std::string_view text);

}  // namespace vrel::runtime::kind::connection::bigquery::sql
