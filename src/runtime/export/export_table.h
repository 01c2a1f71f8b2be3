// ExportTable: the three log tables the export knows, with their key columns, in their fixed
// order. Immutable values; any thread.
#pragma once

#include <array>
#include <string_view>

#include "runtime/export/export_error.h"

namespace vrel::runtime::exporting {

class ExportTable {
 public:
  enum class Id { kEvaluateLogs, kSyncLogs, kSyncEvaluations };

  constexpr explicit ExportTable(Id id) : id_(id) {}

  // Exact, case-sensitive: "evaluate_logs", "sync_logs" or "sync_evaluations"; any other text
  // (the empty one included) is UnknownTable carrying the text as given.
  static ExportResultOr<ExportTable> from_name(std::string_view name);

  Id id() const { return id_; }
  std::string_view name() const;
  // The table's primary key in the log store, which the MERGE matches on.
  std::array<std::string_view, 2> key_columns() const;

  friend bool operator==(ExportTable, ExportTable) = default;

 private:
  Id id_;
};

// All tables, in the order every "all tables" run takes them.
inline constexpr std::array<ExportTable, 3> kAllTables = {
    ExportTable(ExportTable::Id::kEvaluateLogs), ExportTable(ExportTable::Id::kSyncLogs),
    ExportTable(ExportTable::Id::kSyncEvaluations)};

}  // namespace vrel::runtime::exporting
