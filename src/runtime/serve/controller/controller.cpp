#include "runtime/serve/controller/controller.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/uuid.h"
#include "runtime/compile/output.h"
#include "runtime/serve/controller/readiness_save.h"
#include "runtime/serve/controller/side_by_side.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {
namespace {

using evaluate::result::AssetEvalResult;
using evaluate::result::EvaluateError;
using sync::error::SyncError;
using sync::result::SyncExecutionResult;

using base::Overloaded;

// An evaluation task's end as the state takes it; its outcome is moved out.
state::EvaluateCompletion completion_of(EvaluateDone& done) {
  state::EvaluateCompletion completion{done.asset, state::AbnormalEnd{}};
  if (auto* outcome = std::get_if<reconciler::EvaluateOutcome>(&done.outcome)) {
    if (auto* result = std::get_if<AssetEvalResult>(&outcome->result)) {
      completion.outcome = std::move(*result);
    } else {
      completion.outcome = std::move(std::get<EvaluateError>(outcome->result));
    }
  } else {
    completion.outcome = std::get<state::AbnormalEnd>(done.outcome);
  }
  return completion;
}

// What a run that ended without success says of itself: its last stage's exit.
std::string failed_stage_text(const SyncExecutionResult& result) {
  if (result.stages.empty()) return "sync failed";
  const auto& stage = result.stages.back();
  return fmt::format("stage '{}' exited with code {}", sync::result::stage_text(stage.stage),
                     stage.exit_code);
}

}  // namespace

ControllerSettings ControllerSettings::from_config(const config::VrelConfig& config) {
  ControllerSettings settings;
  settings.max_evaluate_concurrency = config.max_evaluate_concurrency;
  settings.max_sync_concurrency = config.max_sync_concurrency;
  settings.default_timeout = config.default_timeout;
  settings.lock = {config.lock_ttl_seconds, config.lock_retry_interval_seconds,
                   config.lock_retry_max_attempts};
  settings.state_dir = config.vrel_dir;
  if (const auto grace = grace_period(config)) settings.shutdown_store_cap = *grace;
  return settings;
}

std::optional<std::chrono::seconds> grace_period(const config::VrelConfig& config) {
  // Longer waits are treated as none: about thirty years, well inside what a wait can add to the
  // clock.
  constexpr std::uint64_t kLongestGraceSeconds = 1'000'000'000;
  const auto& seconds = config.termination_grace_period_seconds;
  if (!seconds || *seconds > kLongestGraceSeconds) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
}

Controller::Controller(ControllerArgs args)
    : args_(std::move(args)),
      clock_(args_.hooks.clock != nullptr ? args_.hooks.clock : &base::system_clock()),
      queue_(std::make_shared<ControllerQueue>()),
      shutdown_deadline_(std::make_shared<ShutdownDeadline>(
          args_.shutdown, args_.settings.shutdown_store_limit, args_.settings.shutdown_store_cap)),
      state_(args_.input.edges, *clock_),
      records_(args_.stores.suspended, queue_, args_.pools.readiness, stop_.get_token(),
               shutdown_deadline_),
      // Its syncs give their locks back by the shutdown deadline once serve is shutting down.
      sync_lock_(args_.stores.sync_lock ? std::make_shared<ShutdownReleaseLock>(
                                              args_.stores.sync_lock, shutdown_deadline_)
                                        : nullptr),
      launcher_(queue_, args_.hooks.bodies != nullptr ? *args_.hooks.bodies : reconciler_bodies(),
                *clock_, args_.pools, args_.log_store, args_.shutdown.token(),
                args_.shutdown.steps_gate(), sync_lock_, shutdown_deadline_) {
  if (sync_lock_) args_.stores.sync_lock = sync_lock_;
}

Controller::~Controller() = default;

void Controller::abort() {
  // First: the steps it kills end after it, and the deadline is counted from then.
  shutdown_deadline_->aborted();
  aborted_ = true;
  stop_.request_stop();
  restore_stop_.request_stop();
  launcher_.abort();
  queue_->post(ShutdownRequested{});
}

void Controller::wake() { queue_->post(WakeRequested{}); }

bool Controller::stopping() const { return aborted_ || args_.shutdown.token().stop_requested(); }

std::optional<base::Clock::MonoTime> Controller::deadline() const {
  auto timer = state_.timer_deadline();
  auto retry = launcher_.next_retry();
  if (!timer) return retry;
  if (!retry) return timer;
  return std::min(*timer, *retry);
}

Controller::Turn Controller::turn() {
  if (!started_) {
    started_ = true;
    start();
  }
  if (ended_) return {TurnEnd::kEnded, std::nullopt};
  for (;;) {
    flush_record_work();
    // The signal itself, not only its event: a controller that starts after it evaluates nothing.
    if (!draining_ && (shutdown_requested_ || stopping())) begin_drain();
    if (restoring_ && !draining_ && restore_silent()) give_up_restore();
    // Between batches of events only: the ends taken together (hundreds when hundreds of tasks
    // end at once) are all applied before the tasks they let start are handed to the pools, and
    // the timers, a look at every asset, are read once a batch rather than once an event.
    const bool between_batches = !queue_->batch_left();
    if (!draining_ && between_batches) {
      spawn_evaluates();
      spawn_syncs();
    }
    // Draining, only jobs that found no thread are still due: a sync's last job must run.
    launcher_.run_due_retries();
    if (!draining_ && between_batches) {
      const auto due = state_.timer_deadline();
      if (due && clock_->monotonic() >= *due) {
        state_.enqueue_due();
        continue;
      }
    }
    auto event = queue_->try_take();
    if (!event) break;
    handle(*event);
  }
  flush_record_work();
  if (draining_) {
    // Once no step runs, side by side with the releases of the syncs' locks: the flags no longer
    // change, and a store that does not answer a release must not leave the save less time.
    if (!save_started_ && launcher_.syncs_in_steps() == 0) start_save();
    // A call to the suspended store under way ends at the stop (a read) or by the shutdown
    // deadline (a write or a clear); its end is waited for, so what it did or failed to do is
    // logged before the controller ends.
    if (launcher_.running_syncs() > 0 || !saved_ || !records_.idle()) {
      return {TurnEnd::kWaiting, launcher_.next_retry()};
    }
    ended_ = true;
    return {TurnEnd::kEnded, std::nullopt};
  }
  // Waiting for its start-up read, the controller has taken in no asset yet: nothing is due but
  // the moment the stores will have been silent for too long.
  if (restoring_) {
    if (!args_.restore_silence) return {TurnEnd::kWaiting, std::nullopt};
    return {TurnEnd::kWaiting, args_.restore_silence->silent_at()};
  }
  const auto next = deadline();
  if (args_.hooks.on_idle && queue_->empty()) args_.hooks.on_idle(next);
  return {TurnEnd::kWaiting, next};
}

void Controller::start() {
  // Subscribed first: a signal given before the controller started still ends it. The signal
  // stops the evaluations at once, on the signalling thread, so none waits for this
  // controller's next turn.
  shutdown_subscription_ = args_.shutdown.subscribe([this] {
    stop_.request_stop();
    restore_stop_.request_stop();
    launcher_.stop_evaluations();
    queue_->post(ShutdownRequested{});
  });
  for (const auto& entry : args_.input.assets) {
    assets_.insert_or_assign(entry.name, entry.yaml);
    // Read here only when the input came without it (a test's own input).
    if (args_.input.compiled.contains(entry.name)) continue;
    if (auto asset = compile::read_compiled_asset(entry.yaml); asset.ok()) {
      args_.input.compiled.emplace(
          entry.name, std::make_shared<const compile::CompiledAsset>(std::move(*asset)));
    }
  }
  if (!args_.limits) args_.limits = std::make_shared<kind::connection::ConcurrencyLimits>();
  semaphores_ = build_connection_semaphores(args_.input.compiled, args_.settings.default_timeout,
                                            *args_.limits);
  // Started after the signal: nothing to restore for a controller that evaluates nothing.
  if (stopping()) {
    finish_restore(nullptr);
    return;
  }
  start_restore();
}

void Controller::start_restore() {
  restoring_ = true;
  std::vector<std::string> names;
  names.reserve(args_.input.assets.size());
  for (const auto& entry : args_.input.assets) names.push_back(entry.name);
  restore_ = std::make_shared<StartupRead>(std::move(names), args_.stores.readiness,
                                           args_.stores.suspended, *clock_, args_.restore_silence);
  // Each call is ended by the restore's stop (the signal, an abort, or the read given up) and by
  // the store's own request limit; none is made once the run's signal is given, even before this
  // controller hears it. The jobs own what they read with, so the controller may end before they
  // do.
  auto read = restore_;
  const base::Bound bound{restore_stop_.get_token()};
  base::thread::WorkerPool& pool = *args_.pools.readiness;
  run_side_by_side(
      pool, read->items(), pool.max_threads(), restore_stop_.get_token(),
      [read, bound, signal = args_.shutdown.token()](std::size_t item) {
        if (!signal.stop_requested()) read->read(item, bound);
      },
      [queue = queue_](std::size_t jobs) { queue->post(ReadinessRestored{jobs}); });
}

bool Controller::restore_silent() const { return restore_->silent(); }

void Controller::give_up_restore() {
  restore_stop_.request_stop();
  const StartupRead::Found found = restore_->found();
  if (found.flags_read < restore_->assets()) {
    const auto limit = std::chrono::duration<double>(args_.restore_silence->limit());
    base::log_warn(kLogTarget, "readiness not restored in time, evaluating afresh",
                   {{"assets", std::to_string(restore_->assets() - found.flags_read)},
                    {"error", fmt::format("no answer from the store for {:g}s", limit.count())}});
  }
  finish_restore(&found);
}

void Controller::finish_restore(const StartupRead::Found* found) {
  restoring_ = false;
  if (found != nullptr) {
    if (found->failure) {
      base::log_warn(kLogTarget, "failed to restore readiness, starting fresh",
                     {{"error", *found->failure}});
    }
    held_ = found->flags;
    if (!found->flags.empty()) {
      std::size_t ready = 0;
      for (const auto& [asset, flag] : found->flags) ready += flag ? 1 : 0;
      state_.restore_readiness(found->flags);
      base::log_info(kLogTarget, "restored readiness from previous run",
                     {{"count", std::to_string(ready)}});
    }
    state_.restore_records(found->records);
  }
  state_.register_assets(args_.input.assets);
}

void Controller::flush_record_work() {
  for (auto work = state_.take_record_work(); !work.empty(); work = state_.take_record_work()) {
    for (auto& call : work) {
      // A call that no thread took ends here, failed, and the state hears of it at once.
      for (const auto& refused : records_.add(std::move(call))) state_.on_record_done(refused);
    }
  }
}

void Controller::handle(ControllerEvent& event) {
  std::visit(
      Overloaded{
          [this](EvaluateDone& done) {
            // Abandoned evaluations still report; their outcomes no longer count. The signal
            // stops the whole run's work before this controller hears it, so such a report may
            // arrive first: the task marks it.
            if (done.abandoned) return;
            // One that ended before the signal wrote its rows: the flag saved must agree with
            // them, however late this controller takes it in.
            if (draining_) {
              state_.keep_readiness(completion_of(done));
            } else {
              handle_evaluate_completion(done);
            }
          },
          [this](state::SyncCompletion& completion) {
            launcher_.sync_ended(completion.asset);
            // A sync may end as a skip at the signal before this controller hears it: from the
            // signal on, an end counts as one of the drain.
            if (draining_ || stopping()) {
              drain_sync_completion(completion);
            } else {
              handle_sync_completion(completion);
            }
          },
          [this](LockAttempted& attempted) { launcher_.on_lock_attempted(attempted, draining_); },
          [this](JobRefused& refused) { launcher_.on_job_refused(refused); },
          [this](StepsEnded& ended) { launcher_.steps_ended(ended.asset); },
          [this](ShutdownRequested&) { shutdown_requested_ = true; },
          [this](ReadinessRestored& restored) {
            // Given up before it ended: what it read was taken then.
            if (!restoring_) return;
            // Once draining, nothing is evaluated: what was read no longer counts.
            if (draining_) {
              finish_restore(nullptr);
              return;
            }
            if (restored.jobs == 0 && restore_->items() > 0) {
              base::log_warn(kLogTarget, "readiness not restored in time, evaluating afresh",
                             {{"assets", std::to_string(restore_->assets())},
                              {"error", "no thread to restore it on"}});
              finish_restore(nullptr);
              return;
            }
            // Its last calls found the stores silent and left their items unread.
            if (restore_silent()) {
              give_up_restore();
              return;
            }
            const StartupRead::Found found = restore_->found();
            finish_restore(&found);
          },
          [this](ReadinessSaved&) { saved_ = true; },
          [this](state::RecordDone& done) {
            auto next = records_.ended(done.work.asset);
            // A read serves a sync, and none starts once draining: one that the stop cut short
            // is dropped like those it never began, with no warning of a store that failed. One
            // that failed otherwise is warned about as it failed.
            const bool dropped = draining_ && done.work.kind == state::RecordWork::Kind::kRead &&
                                 state::failed_by_stop(done);
            if (!dropped) state_.on_record_done(done);
            for (const auto& refused : next) state_.on_record_done(refused);
          },
          [](WakeRequested&) {},
      },
      event);
}

std::shared_ptr<CancellableSemaphore> Controller::semaphore_of(const std::string& asset) const {
  auto it = semaphores_.find(asset);
  return it == semaphores_.end() ? nullptr : it->second;
}

void Controller::notify(notify::NotifyEvent event) const {
  if (args_.notifications) (void)args_.notifications->submit(std::move(event));
}

void Controller::spawn_evaluates() {
  while (auto asset = state_.next_spawnable(args_.settings.max_evaluate_concurrency)) {
    auto yaml = assets_.find(*asset);
    if (yaml == assets_.end()) {
      // Not an asset of this controller: it must not stay marked as evaluating.
      state_.on_evaluate_complete({*asset, state::AbnormalEnd{"no compiled asset"}});
      continue;
    }
    reconciler::EvaluateTaskInput input{*asset,
                                        yaml->second,
                                        args_.input.cache_dir,
                                        args_.settings.state_dir,
                                        args_.settings.default_timeout,
                                        state_.evaluation_follows_sync(*asset)};
    if (auto compiled = args_.input.compiled.find(*asset); compiled != args_.input.compiled.end()) {
      input.compiled = compiled->second;
    }
    launcher_.start_evaluate(std::move(input), semaphore_of(*asset));
  }
}

void Controller::spawn_syncs() {
  while (auto asset = state_.next_syncable(args_.settings.max_sync_concurrency)) {
    auto yaml = assets_.find(*asset);
    if (yaml == assets_.end()) {
      state_.on_sync_complete({*asset, state::AbnormalEnd{"no compiled asset"}});
      continue;
    }
    base::log_info(kLogTarget, "starting sync", {base::found_field("asset", *asset)});
    reconciler::SyncTaskInput input{*asset,
                                    yaml->second,
                                    args_.settings.default_timeout,
                                    args_.stores.sync_lock,
                                    args_.settings.lock,
                                    args_.log_store};
    launcher_.start_sync(std::move(input), semaphore_of(*asset));
  }
}

void Controller::handle_evaluate_completion(EvaluateDone& done) {
  // The rows were written by the task before it posted.
  const state::EvaluateCompletion completion = completion_of(done);
  if (const auto* error = std::get_if<EvaluateError>(&completion.outcome)) {
    notify(notify::NotifyEvent::evaluation_failed(done.asset, error->to_string()));
  }
  if (auto suspended = state_.on_evaluate_complete(completion)) {
    notify(notify::NotifyEvent::suspended(suspended->asset, suspended->reason));
  }
}

void Controller::handle_sync_completion(state::SyncCompletion& completion) {
  // The rows were written by the task before it posted.
  if (const auto* result = std::get_if<SyncExecutionResult>(&completion.outcome);
      result != nullptr && state::is_lock_skip(*result)) {
    notify(notify::NotifyEvent::lock_skipped(completion.asset, completion.asset));
  }
  if (auto suspended = state_.on_sync_complete(completion)) {
    notify(notify::NotifyEvent::suspended(suspended->asset, suspended->reason));
  }
}

void Controller::begin_drain() {
  draining_ = true;
  base::log_info(kLogTarget, "shutting down controller");
  // Reads of the suspended store serve syncs, which no longer start; writes and clears still land
  // within the shutdown deadline.
  for (const auto& refused : records_.drop_reads()) state_.on_record_done(refused);
  launcher_.stop_evaluations();
  // Syncs waiting to retry their lock give up now instead of waiting out their retries.
  launcher_.cut_short_retries();
  if (const std::size_t running = launcher_.running_syncs(); running > 0) {
    base::log_info(kLogTarget, "waiting for in-flight sync tasks to finish",
                   {{"count", std::to_string(running)}});
  }
}

void Controller::start_save() {
  save_started_ = true;
  auto save = std::make_shared<ReadinessSave>(state_.readiness_map(), held_, args_.stores.readiness,
                                              shutdown_deadline_);
  base::thread::WorkerPool& pool = *args_.pools.readiness;
  // A flag whose call waited for a thread past the deadline is dropped there, without a call to
  // the store; the save ends with one warning that counts what it did not write.
  run_side_by_side(
      pool, save->items(), pool.max_threads(), {}, [save](std::size_t item) { save->write(item); },
      [save, queue = queue_](std::size_t jobs) {
        save->report(jobs);
        queue->post(ReadinessSaved{});
      });
}

void Controller::drain_sync_completion(const state::SyncCompletion& completion) {
  // A sync that ends now is recorded like any other (its task wrote its rows and output files),
  // and a failed one is logged; the state is not changed and nothing is notified.
  if (const auto* error = std::get_if<SyncError>(&completion.outcome)) {
    base::log_error(kLogTarget, "sync failed during shutdown",
                    {base::found_field("asset", completion.asset), {"error", error->to_string()}});
  } else if (const auto* result = std::get_if<SyncExecutionResult>(&completion.outcome);
             result != nullptr && !result->success) {
    base::log_error(
        kLogTarget, "sync failed during shutdown",
        {base::found_field("asset", completion.asset), {"error", failed_stage_text(*result)}});
  }
}

}  // namespace vrel::runtime::serve::controller
