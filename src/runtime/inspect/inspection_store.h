// InspectionStore: inspection records as `<root>/<asset>/<stamp>_<status>.<execution_id>.json`.
// Holds only its root; builds nothing until written; any thread may call it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/inspect/inspect_error.h"
#include "runtime/inspect/sync_inspection.h"

namespace vrel::runtime::inspect {

template <class T>
using InspectResult = base::Result<T, InspectError>;

class InspectionStore {
 public:
  // `root` is `<state>/inspections`.
  explicit InspectionStore(std::filesystem::path root) : root_(std::move(root)) {}

  // The asset's directory after the name check; creates nothing.
  InspectResult<std::filesystem::path> asset_dir(std::string_view asset_name) const;

  // Stores the record as the only file of its execution id and gives its path. The new file
  // is written before the execution's older files are removed.
  InspectResult<std::filesystem::path> write(const SyncInspection& record) const;

  // The asset's latest `limit` records, oldest first; empty when the asset has none (its folder
  // is not there); a folder that cannot be read fails with its path.
  InspectResult<std::vector<SyncInspection>> list(std::string_view asset_name,
                                                  std::size_t limit) const;
  // The same, counting only records whose status is "changed".
  InspectResult<std::vector<SyncInspection>> list_changed(std::string_view asset_name,
                                                          std::size_t limit) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  InspectResult<std::vector<SyncInspection>> list_matching(std::string_view asset_name,
                                                           std::size_t limit,
                                                           bool changed_only) const;
  std::filesystem::path root_;
};

// "<stamp>_<status>.<execution_id>.json" for a record.
InspectResult<std::string> record_file_name(const SyncInspection& record);

}  // namespace vrel::runtime::inspect
