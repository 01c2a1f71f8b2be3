/*
 * Converts ConditionCacheEntry to and from JSON: writing builds the object directly, reading
 * parses the text and fills an entry through the shared record reader.
 */
#include "runtime/storage/condition_cache_entry.h"

#include "base/json/read.h"

namespace vrel::runtime::storage {
namespace {

namespace json = base::json;

// Maps the keys "result" and "cached_at" to the entry's members for read_record.
constexpr auto kEntrySpec = json::record<ConditionCacheEntry>(
    "struct ConditionCacheEntry", json::field("result", &ConditionCacheEntry::result),
    json::field("cached_at", &ConditionCacheEntry::cached_at));

}  // namespace

nlohmann::ordered_json to_json(const ConditionCacheEntry& entry) {
  return {{"result", evaluate::result::to_json(entry.result)}, {"cached_at", entry.cached_at}};
}

base::Result<ConditionCacheEntry, json::JsonError> read_condition_cache_entry(
    std::string_view text) {
  // Text that is not JSON fails here, before any field is checked.
  auto doc = VREL_TRY(json::parse_document(text));
  return json::read_record(json::Value(doc.root(), &doc.lines()), kEntrySpec);
}

}  // namespace vrel::runtime::storage
