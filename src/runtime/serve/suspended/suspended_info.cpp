/*
 * Converts SuspendedInfo records to and from JSON. to_json builds the object by hand in its
 * declared key order. Reading goes through one json::record spec, which json_read and
 * read_suspended_info share.
 */
#include "runtime/serve/suspended/suspended_info.h"

#include "base/json/read.h"

namespace vrel::runtime::serve::suspended {
namespace {

namespace json = base::json;

// The spec names the type for error messages and maps each member to the same key that to_json
// writes, so the keys a record is written with are the keys it is read by.
constexpr auto kSpec = json::record<SuspendedInfo>(
    "struct SuspendedInfo", json::field("asset_name", &SuspendedInfo::asset_name),
    json::field("reason", &SuspendedInfo::reason),
    json::field("suspended_at", &SuspendedInfo::suspended_at),
    json::field("execution_id", &SuspendedInfo::execution_id));

}  // namespace

nlohmann::ordered_json to_json(const SuspendedInfo& info) {
  nlohmann::ordered_json out = {{"asset_name", info.asset_name},
                                {"reason", info.reason},
                                {"suspended_at", info.suspended_at}};
  if (info.execution_id) out["execution_id"] = *info.execution_id;
  return out;
}

base::Result<SuspendedInfo, json::JsonError> json_read(json::Tag<SuspendedInfo>,
                                                       const json::Value& v) {
  return json::read_record(v, kSpec);
}

base::Result<SuspendedInfo, json::JsonError> read_suspended_info(std::string_view text) {
  return json::read_text<SuspendedInfo>(text);
}

}  // namespace vrel::runtime::serve::suspended
