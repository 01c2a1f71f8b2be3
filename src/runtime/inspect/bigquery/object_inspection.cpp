/*
 * Builds BigQuery queries from quoted identifiers and a quoted literal, runs each through the
 * connection's query_scalar, and turns the single JSON value it returns into a result.
 * fetch_row_count_value calls resolve_object_type first and runs COUNT(*) only when a type was
 * found. It accepts the count as text, as an unsigned number or as a non-negative integer.
 * Connection failures are carried as InspectError connection text.
 */
#include "runtime/inspect/bigquery/object_inspection.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/json/write.h"
#include "base/quote.h"
#include "runtime/kind/connection/bigquery/sql/quote.h"

namespace vrel::runtime::inspect::bigquery {

namespace sql = kind::connection::bigquery::sql;
using base::Err;

namespace {

base::Result<nlohmann::json, InspectError> scalar(const Connection& connection,
                                                  const std::string& query,
                                                  const base::Bound& when) {
  auto value = connection.query_scalar(query, when);
  // Only the text of the connection error is kept; its kind becomes kConnection.
  if (!value.ok()) return Err{InspectError::connection(value.error().to_string())};
  return std::move(value).value();
}

// Digits only after an optional '+', within 64 bits: from_chars takes no sign, space or other
// character and the whole text must be read.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // For example "+42" gives 42, while "-1", " 42", "++1" or "42x" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

}  // namespace

base::Result<std::optional<std::string>, InspectError> resolve_object_type(
    const Connection& connection, std::string_view project, std::string_view dataset,
    std::string_view table, const base::Bound& when) {
  const std::string query = fmt::format(
      "SELECT table_type FROM {}.{}.INFORMATION_SCHEMA.TABLES WHERE table_name = {} LIMIT 1",
      sql::quote_identifier(project), sql::quote_identifier(dataset), sql::quote_literal(table));
  nlohmann::json value = VREL_TRY(scalar(connection, query, when));
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  // A number or other non-text value comes back as its compact JSON, so 5 becomes "5".
  return std::optional<std::string>(base::json::dump_compact(value));
}

base::Result<std::optional<nlohmann::json>, InspectError> fetch_row_count_value(
    const Connection& connection, std::string_view project, std::string_view dataset,
    std::string_view table, const base::Bound& when) {
  auto kind = VREL_TRY(resolve_object_type(connection, project, dataset, table, when));
  // A NULL table_type counts as no object, so no COUNT(*) is sent.
  if (!kind) return std::optional<nlohmann::json>();
  const std::string query =
      fmt::format("SELECT COUNT(*) FROM {}.{}.{}", sql::quote_identifier(project),
                  sql::quote_identifier(dataset), sql::quote_identifier(table));
  nlohmann::json value = VREL_TRY(scalar(connection, query, when));
  // A count given as text must parse completely through parse_count and is stored as an unsigned
  // JSON number.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto count = parse_count(text);
    if (!count) {
      return Err{InspectError::connection(
          fmt::format("COUNT(*) returned {}", base::quote_found(text, base::Marks::kSingle)))};
    }
    return std::optional<nlohmann::json>(*count);
  }
  if (value.is_number_unsigned()) return std::optional<nlohmann::json>(std::move(value));
  // A signed integer is accepted only when it is non-negative and is stored again as unsigned, so
  // every success holds an unsigned number: an int64 7 comes back as uint64 7.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return std::optional<nlohmann::json>(value.get<std::uint64_t>());
  }
  // Negative integers and floating-point values end up here.
  if (value.is_number()) return Err{InspectError::connection("COUNT(*) returned non-u64")};
  return Err{InspectError::connection(
      fmt::format("COUNT(*) returned unexpected type: {}", base::json::dump_compact(value)))};
}

std::string normalize_object_type(std::string_view kind) {
  if (kind == "BASE TABLE") return "table";
  if (kind == "VIEW") return "view";
  if (kind == "MATERIALIZED VIEW") return "materialized view";
  if (kind == "EXTERNAL") return "external table";
  if (kind == "SNAPSHOT") return "snapshot";
  // Unknown kinds pass through unchanged, so the caller sees BigQuery's own text.
  return std::string(kind);
}

}  // namespace vrel::runtime::inspect::bigquery
