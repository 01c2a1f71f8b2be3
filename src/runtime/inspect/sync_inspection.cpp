/*
 * Gives inspection records their JSON forms in both directions. Writing goes through to_json,
 * which builds an ordered object in declared key order and converts each before, after and details
 * value from nlohmann::json. dump_record_file and dump_inspection_list only choose the layout.
 * Reading uses one base::json record spec per type, mapping JSON keys to members. The json_read
 * overloads, chosen by Tag, let read_text read nested comparisons and jobs through their own
 * specs.
 */
#include "runtime/inspect/sync_inspection.h"

#include <algorithm>

#include "base/json/equal.h"
#include "base/json/read.h"
#include "base/json/write.h"

namespace vrel::runtime::inspect {
namespace {

namespace json = base::json;

// These key names must match the ones to_json writes, or a stored file would not read back.
constexpr auto kComparisonSpec = json::record<ComparisonItem>(
    "struct ComparisonItem", json::field("type", &ComparisonItem::type),
    json::field("name", &ComparisonItem::name), json::field("before", &ComparisonItem::before),
    json::field("after", &ComparisonItem::after));

constexpr auto kJobSpec =
    json::record<SyncJob>("struct SyncJob", json::field("job_id", &SyncJob::job_id),
                          json::field("statement_type", &SyncJob::statement_type),
                          json::field("details", &SyncJob::details));

// The field order here follows to_json's key order. It is also the element order the strict reader
// takes when a record comes as an array.
constexpr auto kInspectionSpec = json::record<SyncInspection>(
    "struct SyncInspection", json::field("schema_version", &SyncInspection::schema_version),
    json::field("execution_id", &SyncInspection::execution_id),
    json::field("asset_name", &SyncInspection::asset_name),
    json::field("finished_at", &SyncInspection::finished_at),
    json::field("comparisons", &SyncInspection::comparisons),
    json::field("jobs", &SyncInspection::jobs));

}  // namespace

// Only the values are compared; type and name play no part in whether the comparison changed.
bool ComparisonItem::changed() const { return !json::same_value(before, after); }

// An empty comparisons list gives false, so such a record is stored with the "nochange" status.
bool SyncInspection::changed() const {
  return std::any_of(comparisons.begin(), comparisons.end(),
                     [](const ComparisonItem& c) { return c.changed(); });
}

nlohmann::ordered_json to_json(const SyncInspection& record) {
  nlohmann::ordered_json comparisons = nlohmann::ordered_json::array();
  for (const auto& c : record.comparisons) {
    // Converting json, which keeps its keys sorted, into ordered_json keeps those inner keys
    // sorted, while the outer keys follow insertion order.
    comparisons.push_back({{"type", c.type},
                           {"name", c.name},
                           {"before", nlohmann::ordered_json(c.before)},
                           {"after", nlohmann::ordered_json(c.after)}});
  }
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  for (const auto& job : record.jobs) {
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    // details is a std::map, so its keys are inserted, and kept, in sorted order.
    for (const auto& [key, value] : job.details) details[key] = nlohmann::ordered_json(value);
    jobs.push_back(
        {{"job_id", job.job_id},
         {"statement_type", job.statement_type ? nlohmann::ordered_json(*job.statement_type)
                                               : nlohmann::ordered_json(nullptr)},
         {"details", details}});
  }
  // The insertion order here is the key order of the file and of the list form.
  return {{"schema_version", record.schema_version},
          {"execution_id", record.execution_id},
          {"asset_name", record.asset_name},
          {"finished_at", record.finished_at},
          {"comparisons", comparisons},
          {"jobs", jobs}};
}

std::string dump_record_file(const SyncInspection& record) {
  return json::dump_state(to_json(record));
}

// An empty vector gives an empty array.
std::string dump_inspection_list(const std::vector<SyncInspection>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(to_json(record));
  return json::dump_compact(list);
}

base::Result<ComparisonItem, json::JsonError> json_read(json::Tag<ComparisonItem>,
                                                        const json::Value& v) {
  return json::read_record(v, kComparisonSpec);
}

base::Result<SyncJob, json::JsonError> json_read(json::Tag<SyncJob>, const json::Value& v) {
  return json::read_record(v, kJobSpec);
}

base::Result<SyncInspection, json::JsonError> json_read(json::Tag<SyncInspection>,
                                                        const json::Value& v) {
  return json::read_record(v, kInspectionSpec);
}

base::Result<SyncInspection, json::JsonError> read_sync_inspection(std::string_view text) {
  // Parses the text and reads it through the SyncInspection json_read overload. Syntax errors and
  // field errors both come back as JsonError.
  return json::read_text<SyncInspection>(text);
}

base::Result<std::vector<SyncInspection>, json::JsonError> read_inspection_list(
    std::string_view text) {
  // Each array element is read by the SyncInspection spec. One bad element fails the whole list.
  return json::read_text<std::vector<SyncInspection>>(text);
}

}  // namespace vrel::runtime::inspect
