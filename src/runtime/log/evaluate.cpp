#include <string>
#include <vector>

#include "runtime/log/file.h"
#include "runtime/log/log_internal.h"
#include "runtime/log/log_store.h"

namespace vrel::runtime::log {
namespace {

constexpr std::string_view kInsertEvaluate =
    "INSERT INTO evaluate_logs\n"
    "(evaluation_id, condition_name, asset_name, condition_type,\n"
    "started_at, finished_at, result, detail, date)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

LogResult<void> LogStore::write_evaluate_log(std::string_view evaluation_id,
                                             const evaluate::result::AssetEvalResult& result,
                                             std::string_view started_at,
                                             std::string_view finished_at) {
  std::string date = VREL_TRY(parse_date(started_at));
  auto tx = VREL_TRY(Transaction::begin(db_).map_error(sqlite_error));
  if (!result.conditions.empty()) {
    auto insert = VREL_TRY(db_.prepare(kInsertEvaluate).map_error(sqlite_error));
    for (const auto& condition : result.conditions) {
      bool ready = condition.status.is_ready();
      std::string_view values[] = {evaluation_id,
                                   condition.condition_name,
                                   result.asset_name,
                                   condition.condition_type,
                                   started_at,
                                   finished_at,
                                   ready ? "Ready" : "Drifted",
                                   ready ? std::string_view() : condition.status.reason,
                                   date};
      VREL_TRY_VOID(insert.reset().map_error(sqlite_error));
      for (int i = 0; i < 9; ++i) {
        VREL_TRY_VOID(insert.bind_text(i + 1, values[i]).map_error(sqlite_error));
      }
      VREL_TRY_VOID(insert.run().map_error(sqlite_error));
    }
  }
  return tx.commit().map_error(sqlite_error);
}

}  // namespace vrel::runtime::log
