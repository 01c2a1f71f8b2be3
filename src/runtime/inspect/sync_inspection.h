// SyncInspection with ComparisonItem and SyncJob: what one sync changed and which warehouse
// jobs it ran; their file form, list form and strict readers. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/read.h"
#include "base/result.h"

namespace vrel::runtime::inspect {

struct ComparisonItem {
  std::string type;
  std::string name;
  nlohmann::json before;
  nlohmann::json after;

  // Before and after differ as JSON values of their own types (1 and 1.0 differ).
  bool changed() const;
};

struct SyncJob {
  std::string job_id;
  std::optional<std::string> statement_type;
  // The job's other columns.
  std::map<std::string, nlohmann::json> details;
};

struct SyncInspection {
  std::uint32_t schema_version = 2;
  std::string execution_id;
  std::string asset_name;
  // RFC 3339 with offset, kept as written.
  std::string finished_at;
  std::vector<ComparisonItem> comparisons;
  std::vector<SyncJob> jobs;

  // True when at least one comparison changed.
  bool changed() const;
};

// Keys in declared order; values inside before, after and details with sorted keys.
nlohmann::ordered_json to_json(const SyncInspection& record);

// The file form: two-space indentation, no final newline.
std::string dump_record_file(const SyncInspection& record);
// The list form returned to callers: one compact JSON array ("[]" when empty).
std::string dump_inspection_list(const std::vector<SyncInspection>& records);

// Strict readers: an object, or an array of the values in key order.
base::Result<ComparisonItem, base::json::JsonError> json_read(base::json::Tag<ComparisonItem>,
                                                              const base::json::Value& v);
base::Result<SyncJob, base::json::JsonError> json_read(base::json::Tag<SyncJob>,
                                                       const base::json::Value& v);
base::Result<SyncInspection, base::json::JsonError> json_read(base::json::Tag<SyncInspection>,
                                                              const base::json::Value& v);

base::Result<SyncInspection, base::json::JsonError> read_sync_inspection(std::string_view text);
// The list form, as format_inspect_text receives it.
base::Result<std::vector<SyncInspection>, base::json::JsonError> read_inspection_list(
    std::string_view text);

}  // namespace vrel::runtime::inspect
