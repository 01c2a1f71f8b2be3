// The SQL text the Snowflake client builds itself: quoted names and literals, the freshness
// queries and the statements of a JSON-lines load. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::runtime::kind::connection::snowflake {

// Rows per INSERT of a JSON-lines load.
inline constexpr std::size_t kRowsPerInsert = 10'000;

// "name" with every '"' doubled.
std::string quote_identifier(std::string_view name);
// 'text' with every '\'' and every '\\' doubled. Snowflake reads backslash escapes inside string
// literals, so only doubling both gives back the text unchanged: a JSON line's \" or \n then
// reaches the server as written, and a \' inside the text cannot end the literal early.
std::string quote_literal(std::string_view text);

// The query whose single value is the table's last change as "YYYY-MM-DDTHH:MM:SS.fffZ" in UTC.
// With a column: MAX of that column over the table text quoted whole, as one identifier. Without
// one: LAST_ALTERED from the database's INFORMATION_SCHEMA, the table text split at its first
// "." into schema and table name (no dot: `default_schema` and the whole text).
std::string freshness_query(std::string_view database, std::string_view default_schema,
                            std::string_view table, std::optional<std::string_view> column);

// The lines of a JSON-lines text: split at '\n', a '\r' before a '\n' dropped, empty lines left
// out. A last line without '\n' keeps everything, a trailing '\r' included.
std::vector<std::string_view> split_jsonl_lines(std::string_view text);

// CREATE OR REPLACE TABLE "schema"."table" (data VARIANT)
std::string build_create_staging_sql(std::string_view schema, std::string_view table);
// One INSERT of `lines` into the staging table, each line a PARSE_JSON row; the first chunk
// overwrites what the table holds.
std::string build_insert_json_sql(std::string_view schema, std::string_view table,
                                  std::span<const std::string_view> lines, bool first);

// Every statement of a load, in the order they are sent: the CREATE, then one INSERT per
// kRowsPerInsert lines. Empty when there are no lines: nothing is to be sent.
std::vector<std::string> build_load_statements(std::string_view schema, std::string_view table,
                                               std::span<const std::string_view> lines);

}  // namespace vrel::runtime::kind::connection::snowflake
