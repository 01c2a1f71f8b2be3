/*
 * Builds Snowflake SQL text by formatting quoted pieces into fixed templates: identifiers through
 * quote_doubling, string literals by doubling quotes and backslashes. A JSON-lines load first
 * splits the text into line views, then turns them into one CREATE and a run of INSERTs, each line
 * becoming one quoted VALUES row read by PARSE_JSON. The line views point into the caller's text,
 * which must stay alive until build_load_statements has copied them into its statements.
 */
#include "runtime/kind/connection/snowflake/sql.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/kind/connection/sql_quote.h"

namespace vrel::runtime::kind::connection::snowflake {

namespace {
constexpr std::string_view kUtcMillis = R"('YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"')";
}  // namespace

std::string quote_identifier(std::string_view name) { return quote_doubling(name, '"'); }

std::string quote_literal(std::string_view text) {
  std::string out;
  // Two bytes for the quotes; each doubled quote or backslash grows the string past this. For
  // example, it's becomes 'it''s'.
  out.reserve(text.size() + 2);
  out += '\'';
  for (char ch : text) {
    if (ch == '\'' || ch == '\\') out += ch;
    out += ch;
  }
  out += '\'';
  return out;
}

std::string freshness_query(std::string_view database, std::string_view default_schema,
                            std::string_view table, std::optional<std::string_view> column) {
  if (column) {
    return fmt::format("SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', MAX({})), {}) FROM {}",
                       quote_identifier(*column), kUtcMillis, quote_identifier(table));
  }
  std::string_view schema = default_schema;
  std::string_view name = table;
  // Only the first dot splits: a.b.c gives schema a and table name b.c. Both go in as literals
  // because they are compared as values.
  if (const auto dot = table.find('.'); dot != std::string_view::npos) {
    schema = table.substr(0, dot);
    name = table.substr(dot + 1);
  }
  return fmt::format(
      "SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', LAST_ALTERED), {}) FROM {}.INFORMATION_SCHEMA.TABLES "
      "WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
      kUtcMillis, quote_identifier(database), quote_literal(schema), quote_literal(name));
}

std::vector<std::string_view> split_jsonl_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Example: a\r\n\nb gives the lines a and b; the empty middle line is dropped.
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string build_create_staging_sql(std::string_view schema, std::string_view table) {
  return fmt::format("CREATE OR REPLACE TABLE {}.{} (data VARIANT)", quote_identifier(schema),
                     quote_identifier(table));
}

std::string build_insert_json_sql(std::string_view schema, std::string_view table,
                                  std::span<const std::string_view> lines, bool first) {
  // column1 is the name a VALUES clause gives its only column.
  std::string sql = fmt::format("{} {}.{} (data) SELECT PARSE_JSON(column1) FROM VALUES ",
                                first ? "INSERT OVERWRITE INTO" : "INSERT INTO",
                                quote_identifier(schema), quote_identifier(table));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += '(';
    sql += quote_literal(lines[i]);
    sql += ')';
  }
  return sql;
}

std::vector<std::string> build_load_statements(std::string_view schema, std::string_view table,
                                               std::span<const std::string_view> lines) {
  std::vector<std::string> statements;
  if (lines.empty()) return statements;
  statements.push_back(build_create_staging_sql(schema, table));
  for (std::size_t start = 0; start < lines.size(); start += kRowsPerInsert) {
    const std::size_t end = std::min(lines.size(), start + kRowsPerInsert);
    // end clamps the last chunk to the lines that remain.
    const std::span<const std::string_view> chunk(lines.data() + start, end - start);
    statements.push_back(build_insert_json_sql(schema, table, chunk, start == 0));
  }
  return statements;
}

}  // namespace vrel::runtime::kind::connection::snowflake
