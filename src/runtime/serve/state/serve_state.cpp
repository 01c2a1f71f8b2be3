#include "runtime/serve/state/serve_state.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time_text/time_text.h"

namespace vrel::runtime::serve::state {
namespace {

using evaluate::result::AssetEvalResult;
using evaluate::result::EvaluateError;
using sync::error::SyncError;
using sync::result::SyncExecutionResult;

const char* bool_text(bool value) { return value ? "true" : "false"; }

bool has_reached(const NameSet& running, std::optional<std::uint64_t> limit) {
  return limit && running.size() >= *limit;
}

// Takes names from the front of `queue` until one that `running` does not hold; that one is
// marked running and returned. Names passed over go back to the back of the queue in the order
// they were taken out, so none is lost.
std::optional<std::string> take_startable(queue::WorkQueue& queue, NameSet& running) {
  std::vector<std::string> set_aside;
  std::optional<std::string> taken;
  while (auto name = queue.dequeue()) {
    if (running.contains(*name)) {
      set_aside.push_back(std::move(*name));
      continue;
    }
    running.insert(*name);
    taken = std::move(name);
    break;
  }
  for (auto& name : set_aside) queue.enqueue(std::move(name));
  return taken;
}

// The line of an evaluation that ended with a result or an error.
void log_evaluation(const EvaluateCompletion& completion) {
  if (const auto* result = std::get_if<AssetEvalResult>(&completion.outcome)) {
    base::log_info(
        kLogTarget, "evaluated",
        {base::found_field("asset", completion.asset), {"ready", bool_text(result->ready)}});
  } else {
    base::log_error(kLogTarget, "evaluation failed",
                    {base::found_field("asset", completion.asset),
                     {"error", std::get<EvaluateError>(completion.outcome).to_string()}});
  }
}

}  // namespace

ServeState::ServeState(std::span<const compile::GraphEdge> edges, const base::Clock& clock)
    : clock_(&clock),
      scheduler_(clock),
      guardrail_(clock),
      edge_maps_(graph::build_edge_maps(edges)) {}

void ServeState::restore_readiness(const storage::ReadinessMap& flags) {
  for (const auto& [asset, ready] : flags) readiness_map_.insert_or_assign(asset, ready);
}

void ServeState::restore_records(const std::map<std::string, bool>& present) {
  for (const auto& [asset, found] : present) {
    records_.insert_or_assign(asset, found ? Record::kPresent : Record::kAbsent);
  }
}

void ServeState::register_assets(std::span<const AssetEntry> entries) {
  for (const auto& entry : entries) {
    auto readiness = readiness_map_.find(entry.name);
    const bool was_ready = readiness != readiness_map_.end() && readiness->second;
    if (!was_ready && all_upstreams_ready(entry.name)) evaluate_queue_.enqueue(entry.name);
    if (entry.interval) scheduler_.register_asset(entry.name, *entry.interval);
    asset_flags_.insert_or_assign(entry.name, AssetFlags{entry.auto_sync, entry.has_on_drift});
  }
}

bool ServeState::all_upstreams_ready(const std::string& asset) const {
  auto upstreams = edge_maps_.upstream.find(asset);
  if (upstreams == edge_maps_.upstream.end()) return true;
  for (const auto& upstream : upstreams->second) {
    auto readiness = readiness_map_.find(upstream);
    if (readiness == readiness_map_.end() || !readiness->second) return false;
  }
  return true;
}

bool ServeState::may_queue_sync(const std::string& asset) const {
  auto flags = asset_flags_.find(asset);
  if (flags == asset_flags_.end()) return false;
  if (!flags->second.auto_sync || !flags->second.has_on_drift) return false;
  if (syncing_.contains(asset)) return false;
  if (guardrail_.is_backoff_active(asset)) return false;
  return !sync_queue_.contains(asset);
}

bool ServeState::request_sync(const std::string& asset) {
  if (!may_queue_sync(asset)) return false;
  // Asked for already: its record is being read, or its read waits for its retry (a store that
  // fails is asked at the retries' pace, however often the sync is asked for).
  if (auto waiting = sync_reads_.find(asset); waiting != sync_reads_.end()) {
    if (!waiting->second.retry_at) {
      waiting->second.asked_again = true;
      waiting->second.wanted = true;
    }
    return false;
  }
  // Read afresh at every request, whatever this state holds, so a record that halt or another
  // controller wrote, or that resume removed, counts at once.
  read_record_for_sync(asset, 1);
  return true;
}

void ServeState::read_record_for_sync(const std::string& asset, std::uint32_t attempt) {
  sync_reads_.insert_or_assign(asset, SyncRead{attempt, std::nullopt});
  record_work_.push_back({RecordWork::Kind::kRead, asset});
}

void ServeState::retry_record_read(const std::string& asset, const storage::StorageError& error) {
  auto waiting = sync_reads_.find(asset);
  // Past the warning that the sync waits, a store that stays down is not told of again at every
  // try.
  const bool warned = waiting != sync_reads_.end() && waiting->second.attempt > kRecordReadAttempts;
  base::log_event(warned ? base::LogLevel::kDebug : base::LogLevel::kWarn, kLogTarget,
                  "failed to read suspended flag",
                  {base::found_field("asset", asset), {"error", error.to_string()}});
  if (waiting == sync_reads_.end()) return;
  const std::uint32_t attempt = waiting->second.attempt;
  if (attempt == kRecordReadAttempts) {
    base::log_warn(kLogTarget, "sync not started: suspended flag not read",
                   {base::found_field("asset", asset), {"attempts", std::to_string(attempt)}});
  }
  // 5, 10, 20 and 40 s after the first four failures, and 40 s after every later one.
  const std::uint32_t doublings = std::min(attempt, kRecordReadAttempts - 1) - 1;
  waiting->second.retry_at = clock_->monotonic() + kRecordReadRetry * (1u << doublings);
}

std::vector<RecordWork> ServeState::take_record_work() { return std::exchange(record_work_, {}); }

void ServeState::on_record_done(const RecordDone& done) {
  const std::string& asset = done.work.asset;
  switch (done.work.kind) {
    case RecordWork::Kind::kRead: {
      auto waiting = sync_reads_.find(asset);
      // Its asset evaluated Ready while it was under way: no sync waits for it any more.
      if (waiting != sync_reads_.end() && !waiting->second.wanted) {
        sync_reads_.erase(waiting);
        waiting = sync_reads_.end();
      }
      if (!done.outcome.ok()) {
        retry_record_read(asset, done.outcome.error());
        return;
      }
      records_.insert_or_assign(asset, *done.outcome ? Record::kPresent : Record::kAbsent);
      if (waiting == sync_reads_.end()) return;
      // The record found may have gone since the read that found it (resume): the request made
      // meanwhile reads it again.
      if (*done.outcome && waiting->second.asked_again) {
        read_record_for_sync(asset, 1);
        return;
      }
      sync_reads_.erase(waiting);
      // Looked at again: the asset may have started syncing or entered a backoff meanwhile.
      if (!*done.outcome && may_queue_sync(asset)) sync_queue_.enqueue(asset);
      return;
    }
    case RecordWork::Kind::kWrite:
      if (!done.outcome.ok()) {
        base::log_warn(
            kLogTarget, "failed to write suspended flag",
            {base::found_field("asset", asset), {"error", done.outcome.error().to_string()}});
      }
      return;
    case RecordWork::Kind::kClear:
      // Could not tell whether there was a record: unread again, so the next Ready evaluation
      // tries anew. There was none: nothing to tell.
      if (!done.outcome.ok()) {
        records_.erase(asset);
        return;
      }
      if (!*done.outcome) return;
      if (done.removal_error) {
        base::log_warn(
            kLogTarget, "failed to remove suspended flag",
            {base::found_field("asset", asset), {"error", done.removal_error->to_string()}});
        records_.insert_or_assign(asset, Record::kPresent);
        return;
      }
      base::log_info(kLogTarget, "asset is Ready, auto-unsuspending",
                     {base::found_field("asset", asset)});
      guardrail_.record_sync_success(asset);
      return;
  }
}

std::optional<std::string> ServeState::next_spawnable(std::optional<std::uint64_t> limit) {
  if (has_reached(evaluating_, limit)) return std::nullopt;
  auto asset = take_startable(evaluate_queue_, evaluating_);
  // The first evaluation started after a sync ended is the one that shows what the sync did.
  if (asset && post_sync_pending_.erase(*asset) > 0) post_sync_evaluating_.insert(*asset);
  return asset;
}

std::optional<std::string> ServeState::next_syncable(std::optional<std::uint64_t> limit) {
  if (has_reached(syncing_, limit)) return std::nullopt;
  return take_startable(sync_queue_, syncing_);
}

bool ServeState::waits_for_timer(const std::string& asset) const {
  return !evaluating_.contains(asset) && !evaluate_queue_.contains(asset) &&
         !held_back_.contains(asset);
}

void ServeState::enqueue_due() {
  const auto now = clock_->monotonic();
  std::vector<std::string> reads;
  for (const auto& [asset, waiting] : sync_reads_) {
    if (waiting.retry_at && *waiting.retry_at <= now) reads.push_back(asset);
  }
  // The map has no order; names keep the calls repeatable.
  std::sort(reads.begin(), reads.end());
  // The count stops one past the warning's, so the warning comes once per wait.
  for (const auto& asset : reads) {
    const std::uint32_t attempt = sync_reads_.at(asset).attempt;
    read_record_for_sync(asset, std::min(attempt + 1, kRecordReadAttempts + 1));
  }
  std::vector<std::string> due;
  for (const auto& [asset, at] : scheduler_.next_due()) {
    if (at <= now && waits_for_timer(asset)) due.push_back(asset);
  }
  // The scheduler's map has no order; names keep the log and the queue repeatable.
  std::sort(due.begin(), due.end());
  for (const auto& asset : due) {
    if (all_upstreams_ready(asset)) {
      evaluate_queue_.enqueue(asset);
    } else {
      base::log_debug(kLogTarget, "evaluate skipped: upstream not ready",
                      {base::found_field("asset", asset)});
      scheduler_.reschedule(asset);
      held_back_.insert(asset);
    }
  }
}

std::optional<scheduler::MonoTime> ServeState::timer_deadline() const {
  std::optional<scheduler::MonoTime> earliest;
  for (const auto& [asset, at] : scheduler_.next_due()) {
    if (waits_for_timer(asset) && (!earliest || at < *earliest)) earliest = at;
  }
  for (const auto& [asset, waiting] : sync_reads_) {
    if (waiting.retry_at && (!earliest || *waiting.retry_at < *earliest)) {
      earliest = waiting.retry_at;
    }
  }
  return earliest;
}

std::optional<SuspendedEvent> ServeState::on_evaluate_complete(
    const EvaluateCompletion& completion) {
  const std::string& asset = completion.asset;
  if (const auto* abnormal = std::get_if<AbnormalEnd>(&completion.outcome)) {
    base::log_error(kLogTarget, "evaluate task ended abnormally",
                    {base::found_field("asset", asset), {"error", abnormal->what}});
    evaluating_.erase(asset);
    scheduler_.reschedule(asset);
    // No outcome to compare: the next evaluation still follows the sync.
    if (post_sync_evaluating_.erase(asset) > 0) post_sync_pending_.insert(asset);
    return std::nullopt;
  }

  const auto* result = std::get_if<AssetEvalResult>(&completion.outcome);
  log_evaluation(completion);
  evaluating_.erase(asset);
  scheduler_.reschedule(asset);

  // An error counts as not Ready with no Ready condition.
  std::uint32_t ready_count = 0;
  bool ready = false;
  if (result != nullptr) {
    for (const auto& condition : result->conditions) {
      if (condition.status.is_ready()) ++ready_count;
    }
    ready = result->ready;
  }

  std::optional<SuspendedEvent> event;
  const bool follows_sync = post_sync_evaluating_.erase(asset) > 0;
  if (follows_sync) {
    auto previous = ready_condition_counts_.find(asset);
    if (previous != ready_condition_counts_.end() && ready_count < previous->second) {
      std::string reason = fmt::format("degradation after sync: ready conditions {} \u2192 {}",
                                       previous->second, ready_count);
      suspend_asset(asset, reason, std::nullopt);
      event = SuspendedEvent{asset, std::move(reason)};
    }
    judge_sync(asset, ready, event);
  }
  ready_condition_counts_.insert_or_assign(asset, ready_count);

  if (ready) {
    // No sync is wanted any more: a read that waits for its retry is not made, and one under way
    // queues nothing and is not tried again.
    if (auto waiting = sync_reads_.find(asset); waiting != sync_reads_.end()) {
      if (waiting->second.retry_at) {
        sync_reads_.erase(waiting);
      } else {
        waiting->second.wanted = false;
        waiting->second.asked_again = false;
      }
    }
    unsuspend_if_suspended(asset);
  } else if (!post_sync_pending_.contains(asset)) {
    // While a sync's own evaluation is still to run, this one (started before the sync ended)
    // shows the state the sync was meant to change; that evaluation decides on another sync.
    request_sync(asset);
  }

  auto readiness = readiness_map_.find(asset);
  const bool was_not_ready = readiness == readiness_map_.end() || !readiness->second;
  readiness_map_.insert_or_assign(asset, ready);
  // A readiness may have changed: held-back assets wait for their due instants again.
  held_back_.clear();
  if (ready && was_not_ready) propagate_to_downstream(asset);
  return event;
}

void ServeState::keep_readiness(const EvaluateCompletion& completion) {
  const std::string& asset = completion.asset;
  evaluating_.erase(asset);
  post_sync_evaluating_.erase(asset);
  if (std::holds_alternative<AbnormalEnd>(completion.outcome)) return;
  const auto* result = std::get_if<AssetEvalResult>(&completion.outcome);
  log_evaluation(completion);
  // An error counts as not Ready.
  readiness_map_.insert_or_assign(asset, result != nullptr && result->ready);
}

std::optional<SuspendedEvent> ServeState::on_sync_complete(const SyncCompletion& completion) {
  const std::string& asset = completion.asset;
  bool failed = true;
  std::optional<std::string> execution_id;
  if (const auto* result = std::get_if<SyncExecutionResult>(&completion.outcome)) {
    base::log_info(kLogTarget, "sync completed",
                   {base::found_field("asset", asset), {"success", bool_text(result->success)}});
    failed = !result->success;
    execution_id = result->execution_id;
  } else if (const auto* error = std::get_if<SyncError>(&completion.outcome)) {
    base::log_error(kLogTarget, "sync failed",
                    {base::found_field("asset", asset), {"error", error->to_string()}});
  } else {
    // Whether its stages ran is unknown; counting it as failed keeps a task that fails this way
    // every time in backoff and suspension instead of a tight loop of syncs.
    base::log_error(kLogTarget, "sync task ended abnormally",
                    {base::found_field("asset", asset),
                     {"error", std::get<AbnormalEnd>(completion.outcome).what}});
  }
  syncing_.erase(asset);

  std::optional<SuspendedEvent> event;
  unjudged_syncs_.erase(asset);
  if (failed) {
    event = count_failure(asset, "", execution_id);
  } else if (is_lock_skip(std::get<SyncExecutionResult>(completion.outcome))) {
    guardrail_.record_sync_skip(asset);
  } else {
    unjudged_syncs_.insert_or_assign(asset, *execution_id);
  }

  post_sync_pending_.insert(asset);
  evaluate_queue_.enqueue(asset);
  return event;
}

void ServeState::judge_sync(const std::string& asset, bool ready,
                            std::optional<SuspendedEvent>& suspended) {
  auto unjudged = unjudged_syncs_.find(asset);
  if (unjudged == unjudged_syncs_.end()) return;
  const std::string execution_id = std::move(unjudged->second);
  unjudged_syncs_.erase(unjudged);
  if (ready) {
    guardrail_.record_sync_success(asset);
    return;
  }
  // A degradation found by this evaluation has suspended the asset already, with its own reason.
  if (suspended) {
    guardrail_.record_sync_failure(asset);
    return;
  }
  suspended = count_failure(asset, ": sync did not make the asset Ready", execution_id);
}

std::optional<SuspendedEvent> ServeState::count_failure(
    const std::string& asset, std::string_view reason,
    const std::optional<std::string>& execution_id) {
  const std::uint32_t count = guardrail_.record_sync_failure(asset);
  if (count < guardrail::kSuspendAfterFailures) return std::nullopt;
  std::string text = fmt::format("{} consecutive sync failures{}", count, reason);
  suspend_asset(asset, text, execution_id);
  return SuspendedEvent{asset, std::move(text)};
}

void ServeState::suspend_asset(const std::string& asset, const std::string& reason,
                               const std::optional<std::string>& execution_id) {
  records_.insert_or_assign(asset, Record::kPresent);
  record_work_.push_back(
      {RecordWork::Kind::kWrite, asset,
       suspended::SuspendedInfo{asset, reason, base::time_text::format_rfc3339(clock_->now()),
                                execution_id}});
}

void ServeState::unsuspend_if_suspended(const std::string& asset) {
  auto held = records_.find(asset);
  // Known to have none: nothing to ask the store.
  if (held != records_.end() && held->second == Record::kAbsent) return;
  records_.insert_or_assign(asset, Record::kAbsent);
  record_work_.push_back({RecordWork::Kind::kClear, asset});
}

void ServeState::propagate_to_downstream(const std::string& asset) {
  auto downstreams = edge_maps_.downstream.find(asset);
  if (downstreams == edge_maps_.downstream.end()) return;
  for (const auto& downstream : downstreams->second) {
    if (request_sync(downstream) || syncing_.contains(downstream)) {
      base::log_debug(kLogTarget, "propagating to downstream",
                      {base::found_field("downstream", downstream)});
    }
  }
}

}  // namespace vrel::runtime::serve::state
