/*
 * Records evaluation results as evaluate_logs rows: one row per condition, with the result Ready
 * or Drifted and the date column cut from started_at by parse_date. write_evaluate_log writes one
 * evaluation in a transaction of its own. write_evaluate_logs shares one transaction and one
 * prepared statement across all entries, isolating each entry under a savepoint so that a failing
 * entry sets only its own outcome. insert_evaluate_rows binds and runs the rows for both.
 */
#include <string>
#include <vector>

#include "runtime/log/file.h"
#include "runtime/log/log_store.h"

namespace vrel::runtime::log {
namespace {

constexpr std::string_view kInsertEvaluate =
    "INSERT INTO evaluate_logs\n"
    "(evaluation_id, condition_name, asset_name, condition_type,\n"
    "started_at, finished_at, result, detail, date)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// One row per condition of `entry` through `insert`, inside the caller's transaction.
LogResult<void> insert_evaluate_rows(Statement& insert, const EvaluateLogEntry& entry,
                                     std::string_view date) {
  // Dereferenced without a check, so every entry's result must point to a live AssetEvalResult.
  const evaluate::result::AssetEvalResult& result = *entry.result;
  const std::string_view evaluation_id = entry.evaluation_id;
  const std::string_view started_at = entry.started_at;
  const std::string_view finished_at = entry.finished_at;
  {
    for (const auto& condition : result.conditions) {
      // A Ready condition gets an empty detail; a drifted one stores its status reason.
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
      // The statement is reused for every condition and, in the batch, for every entry, so it is
      // reset before each new binding.
      VREL_TRY_VOID(insert.reset().map_error(sqlite_error));
      // The nine values fill ?1 to ?9 in the column order of kInsertEvaluate; bind_text indexes
      // start at 1.
      for (int i = 0; i < 9; ++i) {
        VREL_TRY_VOID(insert.bind_text(i + 1, values[i]).map_error(sqlite_error));
      }
      VREL_TRY_VOID(insert.run().map_error(sqlite_error));
    }
  }
  return {};
}

}  // namespace

LogResult<void> LogStore::write_evaluate_log(std::string_view evaluation_id,
                                             const evaluate::result::AssetEvalResult& result,
                                             std::string_view started_at,
                                             std::string_view finished_at) {
  // An unparsable started_at fails before any transaction begins, so nothing is written.
  std::string date = VREL_TRY(parse_date(started_at));
  auto tx = VREL_TRY(Transaction::begin(db_).map_error(sqlite_error));
  // With no conditions nothing is prepared, and the empty transaction is still committed.
  if (!result.conditions.empty()) {
    auto insert = VREL_TRY(db_.prepare(kInsertEvaluate).map_error(sqlite_error));
    VREL_TRY_VOID(
        insert_evaluate_rows(insert, {evaluation_id, &result, started_at, finished_at}, date));
  }
  return tx.commit().map_error(sqlite_error);
}

std::vector<LogResult<void>> LogStore::write_evaluate_logs(
    std::span<const EvaluateLogEntry> entries) {
  // Outcomes start as success; fail_all only replaces those still ok, so an entry's own earlier
  // failure is kept.
  std::vector<LogResult<void>> outcomes(entries.size());
  auto fail_all = [&](const LogError& error) {
    for (auto& outcome : outcomes) {
      if (outcome.ok()) outcome = base::Err{error};
    }
  };
  // If the transaction or the shared statement cannot be made, no entry is attempted and every
  // entry fails with that error.
  auto tx = Transaction::begin(db_);
  if (!tx.ok()) {
    fail_all(sqlite_error(std::move(tx).error()));
    return outcomes;
  }
  auto insert = db_.prepare(kInsertEvaluate);
  if (!insert.ok()) {
    fail_all(sqlite_error(std::move(insert).error()));
    return outcomes;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto date = parse_date(entries[i].started_at);
    if (!date.ok()) {
      outcomes[i] = base::Err{std::move(date).error()};
      continue;
    }
    // One savepoint name serves every entry, because each savepoint is released before the next
    // entry opens its own.
    if (auto opened = db_.exec("SAVEPOINT evaluation"); !opened.ok()) {
      outcomes[i] = base::Err{sqlite_error(std::move(opened).error())};
      continue;
    }
    auto written = insert_evaluate_rows(*insert, entries[i], *date);
    if (!written.ok()) {
      // The statement keeps its failed step's error until reset; the next entry must not see it.
      (void)insert->reset();
      (void)db_.exec("ROLLBACK TO evaluation");
      outcomes[i] = std::move(written);
    }
    (void)db_.exec("RELEASE evaluation");
  }
  // A failed commit turns every still-successful outcome into the commit error.
  if (auto committed = tx->commit(); !committed.ok()) fail_all(sqlite_error(committed.error()));
  return outcomes;
}

}  // namespace vrel::runtime::log
