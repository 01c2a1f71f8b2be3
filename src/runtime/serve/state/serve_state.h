// ServeState: the bookkeeping of one serve controller and every decision of its loop: which
// assets wait for an evaluation or a sync and what holds them back, suspension after repeated
// failures or a degrading sync, automatic unsuspension, and readiness passed downstream.
// Owned by one controller and called only in its turns, one at a time; no locking. It does no I/O
// but log events: what it needs of the suspended store it asks as RecordWork, which the
// controller carries out off the turn and hands back as RecordDone, and meanwhile it goes by
// what it holds of each asset's record. The Clock must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/serve/graph/asset_groups.h"
#include "runtime/serve/guardrail/guardrail_state.h"
#include "runtime/serve/queue/work_queue.h"
#include "runtime/serve/scheduler/scheduler_state.h"
#include "runtime/serve/state/asset_entry.h"
#include "runtime/serve/state/completion.h"
#include "runtime/serve/state/record_work.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::state {

// The target of this module's log events.
inline constexpr std::string_view kLogTarget = "vrel_core::runtime::serve::state";

using NameSet = std::unordered_set<std::string>;

// A sync whose asset's record could not be read is not queued: an unread record may be a
// suspension, so the asset waits rather than syncs. The read is tried again after this pause,
// doubled after each failure up to the fourth (5, 10, 20 and 40 s), and 40 s after every later
// one, for as long as the asset waits to sync: a store that answers again after an outage of any
// length has the record read within 40 s of its return, and only the controller's stop ends the
// wait (nothing is read once it drains). Each retry is a due time on the controller's timer,
// never a sleeping thread. The kRecordReadAttempts-th failure in a row gives the warning that the
// sync waits; the failures after it are logged at debug level only.
inline constexpr std::chrono::seconds kRecordReadRetry{5};
inline constexpr std::uint32_t kRecordReadAttempts = 5;

class ServeState {
 public:
  // The component's edges (as in graph.json) give the upstream and downstream lists; everything
  // else starts empty, every asset's record unread. Start-up order: construct, restore_readiness
  // and restore_records, register_assets.
  explicit ServeState(std::span<const compile::GraphEdge> edges,
                      const base::Clock& clock = base::system_clock());

  // Every stored flag, true and false, as the readiness of the previous run.
  void restore_readiness(const storage::ReadinessMap& flags);
  // What the start-up read of the records found, per asset read: whether it has one. An asset
  // left out stays unread.
  void restore_records(const std::map<std::string, bool>& present);

  // Per entry in order: queued for a first evaluation unless its restored readiness is true or an
  // upstream is not Ready; due after its interval when it has one; its flags remembered.
  void register_assets(std::span<const AssetEntry> entries);

  // True without upstreams; else true only when every upstream's readiness is true (an upstream
  // without readiness counts as not Ready).
  bool all_upstreams_ready(const std::string& asset) const;

  // Asks for a sync when the asset is served here, has autoSync and an onDrift entry, is not
  // syncing, is out of backoff and is neither queued nor waiting for its record: its record is
  // read afresh (RecordWork kRead), so a record that halt, resume or another controller wrote
  // counts, and the sync is queued once the read finds none (on_record_done). A read that fails
  // is tried again (kRecordReadRetry) until one is answered; meanwhile nothing is queued: an asset
  // whose record may exist is never synced. An evaluation that finds the asset Ready ends the
  // wait (no sync is wanted any more). Asked again while its read is under way, the record is read
  // once more should that read find one. True when newly asked for.
  bool request_sync(const std::string& asset);

  // The next asset to evaluate, already marked evaluating; none at the limit (a limit of 0 never
  // starts one) or when nothing waits. A waiting asset whose earlier evaluation still runs stays
  // queued for later, in its order.
  std::optional<std::string> next_spawnable(std::optional<std::uint64_t> limit);

  // The next asset to sync, already marked syncing; none at the limit or when nothing waits. A
  // waiting asset that is still syncing stays queued for later, in its order.
  std::optional<std::string> next_syncable(std::optional<std::uint64_t> limit);

  // Timer fired: every asset whose due instant has come and that is neither evaluating, waiting
  // in the evaluate queue nor held back is queued for evaluation when its upstreams are Ready,
  // and every record read whose retry is due is asked again.
  // One with an upstream not Ready is held back: re-armed at now plus its interval and left out
  // of the timer until an evaluation ends (only then can an upstream's readiness change). The
  // due instant of a queued asset is not moved; a finished evaluation moves it.
  void enqueue_due();

  // The instant at which the controller's timer fires next: the earliest due instant among the
  // assets that are neither evaluating, waiting in the evaluate queue nor held back, and the
  // retries of record reads; none when there is neither. The others are left out so that a due
  // instant that passed while they wait never wakes the controller again and again.
  std::optional<scheduler::MonoTime> timer_deadline() const;

  // A finished evaluation: logged, the asset rescheduled, the degradation check when it is the
  // evaluation that followed a sync, automatic unsuspension when Ready or a sync request when
  // not, readiness stored and, on a change to Ready, syncs requested downstream. The
  // unsuspension removes the record (RecordWork kClear) of an asset whose record this state holds
  // as present or has not read, and counts it as the asset's record gone at once. The evaluation
  // that follows a sync whose steps all succeeded also judges that sync: Ready counts it as a
  // success; not Ready, or an error, as a failure (backoff, suspension at 3 or more in a row),
  // since a sync that leaves its asset drifted would otherwise be asked for again at once, for
  // ever. A task that ended abnormally only clears the asset's running mark, reschedules it and
  // is logged.
  std::optional<SuspendedEvent> on_evaluate_complete(const EvaluateCompletion& completion);

  // An evaluation that ended before serve's shutdown signal (its rows written) and reached the
  // controller only after it: its readiness is kept for the save, so the flag saved agrees with
  // the row, and its running mark is cleared; it is logged as "evaluated", and nothing else
  // follows (no sync, suspension or unsuspension: the run is ending).
  void keep_readiness(const EvaluateCompletion& completion);

  // A finished sync: logged; a failure (an error, an unsuccessful result or a task that ended
  // abnormally) counts and backs off, suspending at 3 or more in a row; a run whose steps all
  // succeeded is judged by the evaluation that follows it; a sync skipped because another holder
  // kept the lock neither counts nor clears, but waits out a backoff before the next one. In
  // every case the asset is queued for its post-sync evaluation.
  std::optional<SuspendedEvent> on_sync_complete(const SyncCompletion& completion);

  // Writes the asset's suspension record (now, in UTC), replacing an earlier one (RecordWork
  // kWrite), and holds it as present at once. A failed write is logged as a warning when its end
  // comes back; the state goes on as if it had succeeded.
  void suspend_asset(const std::string& asset, const std::string& reason,
                     const std::optional<std::string>& execution_id);

  // The calls to the suspended store asked for since the last take, in the order asked; the
  // controller runs each asset's calls in that order.
  std::vector<RecordWork> take_record_work();
  // The end of one of those calls. A read that found a record holds it as present and queues no
  // sync; one that found none queues the sync it was asked for when the asset still may sync; a
  // failed one ("failed to read suspended flag") leaves the record as it was held and arms the
  // retry. A clear that removed a record logs "asset is Ready, auto-unsuspending" and clears the
  // failures and backoff; a failed removal is the warning "failed to remove suspended flag"; a
  // clear that found nothing does nothing. A clear that could not tell, or failed, leaves the
  // record held as unread or present, so the next Ready evaluation tries again. A failed write
  // is the warning "failed to write suspended flag".
  void on_record_done(const RecordDone& done);

  // True while the asset's running evaluation is the one that follows a sync (it was started
  // after the sync ended): the controller evaluates it without cached condition results.
  bool evaluation_follows_sync(const std::string& asset) const {
    return post_sync_evaluating_.contains(asset);
  }

  const queue::WorkQueue& evaluate_queue() const { return evaluate_queue_; }
  const queue::WorkQueue& sync_queue() const { return sync_queue_; }
  const scheduler::SchedulerState& scheduler() const { return scheduler_; }
  const guardrail::GuardrailState& guardrail() const { return guardrail_; }
  // Persisted by the controller at its end.
  const storage::ReadinessMap& readiness_map() const { return readiness_map_; }
  const NameSet& evaluating() const { return evaluating_; }
  const NameSet& syncing() const { return syncing_; }
  // Assets whose sync has ended and whose next evaluation to start follows it.
  const NameSet& post_sync_pending() const { return post_sync_pending_; }
  // Assets the timer found due while an upstream was not Ready, until the next evaluation ends.
  const NameSet& held_back() const { return held_back_; }
  const std::unordered_map<std::string, std::uint32_t>& ready_condition_counts() const {
    return ready_condition_counts_;
  }

 private:
  struct AssetFlags {
    bool auto_sync = false;
    bool has_on_drift = false;
  };

  // Neither evaluating, queued for evaluation nor held back: its due instant arms the timer.
  bool waits_for_timer(const std::string& asset) const;
  // Asks for the removal of the record of an asset that evaluated Ready, unless it is held as
  // absent.
  void unsuspend_if_suspended(const std::string& asset);
  // Asks the record of `asset` to be read for its sync (the try `attempt`).
  void read_record_for_sync(const std::string& asset, std::uint32_t attempt);
  // A read for a sync failed: logged, and the next try armed on the timer.
  void retry_record_read(const std::string& asset, const storage::StorageError& error);
  // Whether a sync of `asset` may be queued now, its record aside: served here with autoSync and
  // an onDrift entry, not syncing, out of backoff, not queued.
  bool may_queue_sync(const std::string& asset) const;
  // The verdict of the evaluation that follows a successful sync; a suspension it makes goes
  // into `suspended`, unless that holds one already.
  void judge_sync(const std::string& asset, bool ready, std::optional<SuspendedEvent>& suspended);
  // Counts a failed run; at 3 or more in a row the asset is suspended with `reason`.
  std::optional<SuspendedEvent> count_failure(const std::string& asset, std::string_view reason,
                                              const std::optional<std::string>& execution_id);
  // Requests a sync of every downstream asset and logs those that will sync.
  void propagate_to_downstream(const std::string& asset);

  enum class Record { kAbsent, kPresent };
  // A sync asked for and waiting for its asset's record to be read: the try under way (counted
  // up to one past kRecordReadAttempts, where it stays), when the next one is due after a failure
  // (none while one is under way), whether the sync was asked for again while a read was under
  // way, which may have been made before a record went away, and whether the sync is still
  // wanted (not once the asset evaluated Ready while the read was under way).
  struct SyncRead {
    std::uint32_t attempt = 1;
    std::optional<scheduler::MonoTime> retry_at;
    bool asked_again = false;
    bool wanted = true;
  };

  const base::Clock* clock_;
  queue::WorkQueue evaluate_queue_;
  queue::WorkQueue sync_queue_;
  scheduler::SchedulerState scheduler_;
  guardrail::GuardrailState guardrail_;
  storage::ReadinessMap readiness_map_;
  NameSet evaluating_;
  NameSet syncing_;
  NameSet post_sync_pending_;
  // The running evaluation of these assets was started after their sync ended; only such an
  // evaluation is compared with the count before the sync.
  NameSet post_sync_evaluating_;
  NameSet held_back_;
  // Syncs whose steps all succeeded, by asset, with their execution ids, until the evaluation
  // that follows them tells whether they made the asset Ready.
  std::unordered_map<std::string, std::string> unjudged_syncs_;
  std::unordered_map<std::string, std::uint32_t> ready_condition_counts_;
  std::unordered_map<std::string, AssetFlags> asset_flags_;
  // What is known of each asset's record: read, written or removed by this state; an asset
  // missing here is unread.
  std::unordered_map<std::string, Record> records_;
  // At most one per asset, so bounded by the assets.
  std::unordered_map<std::string, SyncRead> sync_reads_;
  // Asked for and not yet taken; bounded by what one turn decides.
  std::vector<RecordWork> record_work_;
  graph::EdgeMaps edge_maps_;
};

}  // namespace vrel::runtime::serve::state
