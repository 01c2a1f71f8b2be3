/*
 * Wraps text in one quote character and puts a backslash before that quote and before each
 * backslash.
 */
#include "runtime/kind/connection/bigquery/sql/quote.h"

namespace vrel::runtime::kind::connection::bigquery::sql {
namespace {

std::string quote_with(std::string_view text, char quote) {
  std::string out;
  // Reserves room for the two quotes only; each escape grows the string past it.
  out.reserve(text.size() + 2);
  out += quote;
  for (const char ch : text) {
    // E.g. a\b with quote ' becomes 'a\\b'.
    if (ch == quote || ch == '\\') out += '\\';
    out += ch;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) { return quote_with(name, '`'); }

std::string quote_literal(std::string_view text) { return quote_with(text, '\''); }

}  // namespace vrel::runtime::kind::connection::bigquery::sql
