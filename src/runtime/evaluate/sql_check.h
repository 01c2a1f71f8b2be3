// The single-query rule for SQL conditions: a dialect-aware lexer and a classifier that accepts
// exactly one read-only query and refuses everything it cannot classify. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/evaluate/result/evaluate_error.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::evaluate {

using kind::connection::SqlDialect;
using result::EvaluateError;

// Passes when `sql` is one query statement (SELECT, WITH ... SELECT, set operations,
// parenthesised queries, VALUES, and DuckDB's FROM-first form), semicolons around it allowed.
// Fails with NonSelectQuery carrying the lexer's or parser's message when the text does not
// read, and carrying `sql` itself when it reads as no statement, several, or another kind.
base::Result<void, EvaluateError> require_select_only(std::string_view sql, SqlDialect dialect);

}  // namespace vrel::runtime::evaluate
