/*
 * Supplies the Connection defaults for clients without a row reader or table removal of their own,
 * and the JSONL file reader that loading clients share.
 */
#include "runtime/kind/connection/connection.h"

#include <fmt/format.h>

#include "base/file.h"

namespace vrel::runtime::kind::connection {

ConnectionResult<std::vector<nlohmann::json>> Connection::query_rows(
    std::string_view sql, const base::Bound& when) const {
  // A failure of query_scalar, including a query without rows, returns unchanged.
  nlohmann::json value = VREL_TRY(query_scalar(sql, when));
  std::vector<nlohmann::json> rows;
  // A NULL scalar gives zero rows; any other value gives one single-value row, e.g. 7 gives [7].
  if (!value.is_null()) rows.push_back(std::move(value));
  return rows;
}

ConnectionResult<void> Connection::drop_table(std::string_view, std::string_view,
                                              const base::Bound&) const {
  // Fails without reaching the warehouse, whatever the bound.
  return base::Err{ConnectionError::query("dropping tables is not supported by this client")};
}

ConnectionResult<std::string> read_jsonl_file(const std::filesystem::path& path) {
  auto file = base::read_file(path);
  if (!file.ok()) {
    // A file error becomes a Query error carrying the file layer's text.
    return base::Err{
        ConnectionError::query(fmt::format("cannot read JSONL file: {}", file.error().text()))};
  }
  return std::move(file).value();
}

}  // namespace vrel::runtime::kind::connection
