#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection {

ConnectionResult<std::vector<nlohmann::json>> Connection::query_rows(std::string_view sql,
                                                                     const StopWhen& when) const {
  nlohmann::json value = VREL_TRY(query_scalar(sql, when));
  std::vector<nlohmann::json> rows;
  if (!value.is_null()) rows.push_back(std::move(value));
  return rows;
}

}  // namespace vrel::runtime::kind::connection
