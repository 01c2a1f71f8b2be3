/*
 * Gives each of the three log tables its name and the two key columns the MERGE matches on;
 * from_name scans kAllTables in order, so a text is accepted exactly when one table's name()
 * returns it.
 */
#include "runtime/export/export_table.h"

#include <string>

namespace vrel::runtime::exporting {

ExportResultOr<ExportTable> ExportTable::from_name(std::string_view name) {
  for (ExportTable table : kAllTables) {
    if (table.name() == name) return table;
  }
  return base::Err{ExportError::unknown_table(std::string(name))};
}

std::string_view ExportTable::name() const {
  switch (id_) {
    case Id::kEvaluateLogs:
      return "evaluate_logs";
    case Id::kSyncLogs:
      return "sync_logs";
    case Id::kSyncEvaluations:
      return "sync_evaluations";
  }
  // Reached only for an Id outside the three enumerators; the empty name returned then matches no
  // table in from_name.
  return {};
}

std::array<std::string_view, 2> ExportTable::key_columns() const {
  switch (id_) {
    case Id::kEvaluateLogs:
      return {"evaluation_id", "condition_name"};
    case Id::kSyncLogs:
      return {"execution_id", "stage"};
    case Id::kSyncEvaluations:
      return {"execution_id", "evaluation_id"};
  }
  return {};
}

}  // namespace vrel::runtime::exporting
