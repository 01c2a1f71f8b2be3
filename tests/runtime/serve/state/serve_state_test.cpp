/*
 * Table-driven tests of ServeState's queues, timers, failure counting and suspension records over
 * the chain up -> a -> down. Each Case restores readiness, registers the three assets with its own
 * intervals and flags, runs its `given` steps, then runs `when` with logs captured and compares
 * one Then snapshot taken from the state, the in-memory store and the log. Steps are closures over
 * a Harness that holds a manual clock, the store and the state. The state never calls the store
 * itself: it hands out record work, which the Harness performs and feeds back after each step. The
 * last tests drive the state by hand to check when, and how often, a record is read.
 */
#include "runtime/serve/state/serve_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/serve/memory_suspended_store.h"
#include "support/log_capture.h"

namespace vrel::runtime::serve::state {
namespace {
namespace VREL_UNITY_ID {

using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionResult;
using evaluate::result::ConditionStatus;
using evaluate::result::EvaluateError;
using sync::error::SyncError;
using sync::result::SyncExecutionResult;

// Every case serves the chain up -> a -> down.
const std::vector<compile::GraphEdge> kEdges = {{"up", "a"}, {"a", "down"}};
// The order in which run_case registers the assets and observe looks up failure counts and
// backoff; an asset outside this list never shows up in `failures` or `backoff`.
const std::vector<std::string> kAssets = {"up", "a", "down"};

// One fresh Harness per case, so the clock, the store records and the run counter never carry over
// from one case to the next.
struct Harness {
  // Declared before `state`, which is built from it, so the clock is constructed first; moving
  // this field below `state` would hand the state an unconstructed clock.
  base::ManualClock clock;
  // Shared with the state's record work via call_store; steps also reach into it directly to plant
  // or erase records and to switch its failure flags.
  std::shared_ptr<testing::MemorySuspendedStore> store =
      std::make_shared<testing::MemorySuspendedStore>();
  // Built on the fixed edge list, so every case sees `a` as the downstream of `up` and `down` as
  // the downstream of `a`.
  ServeState state{kEdges, clock};
  // Numbers the execution ids given out by `synced` and `skipped`; both increment it, so a skip
  // uses up a number too, and the third result of a case is run-3.
  int sync_runs = 0;

  // Makes every call the state asked of the store, in order, as its controller does off its
  // turn, and hands each end back; then the calls those ends asked for.
  void answer_store() {
    // Loops until the state has no work left, because handing back the end of one call can make
    // the state ask for another, as when a read that found a record is made again for a request
    // that came in while it ran.
    for (auto work = state.take_record_work(); !work.empty(); work = state.take_record_work()) {
      // Calls are made and their ends returned one at a time, in the order the state handed them
      // out.
      for (auto& call : work) state.on_record_done(call_store(*store, std::move(call), {}));
    }
  }
};

// One action on the state; returns what the action answered, as text.
using Step = std::function<std::string(Harness&)>;

// Renders the optional event a completion returns as "asset: reason", for example "a: 3
// consecutive sync failures", or "none" when the completion raised no suspension.
std::string event_text(const std::optional<SuspendedEvent>& event) {
  return event ? event->asset + ": " + event->reason : "none";
}

// With a limit, `next_spawnable` starts nothing once that many evaluations run: spawn(1) with one
// evaluation under way answers "none", and spawn(0) never starts one.
Step spawn(std::optional<std::uint64_t> limit = std::nullopt) {
  return [=](Harness& h) {
    // Pops the front of the evaluate queue into `evaluating` when it starts anything; the outcome
    // names the asset that started.
    auto asset = h.state.next_spawnable(limit);
    return asset ? "evaluate " + *asset : std::string("none");
  };
}

// Same as `spawn`, for the sync queue and `syncing`, with the limit counting syncs under way.
Step start_sync(std::optional<std::uint64_t> limit = std::nullopt) {
  return [=](Harness& h) {
    auto asset = h.state.next_syncable(limit);
    return asset ? "sync " + *asset : std::string("none");
  };
}

// A true answer means the request got past every check, not that the sync is queued: the record
// read it asked for must come back empty first, which answer_store does after the step.
Step request(std::string asset) {
  return [=](Harness& h) { return std::string(h.state.request_sync(asset) ? "true" : "false"); };
}

// Moves every asset that is due onto the evaluate queue, or holds it back; the empty answer
// matches a Then whose outcome is left at its default.
Step due() {
  return [](Harness& h) {
    h.state.enqueue_due();
    return std::string();
  };
}

// When the timer fires next, in seconds from now.
Step timer() {
  // Reports the state's next deadline as whole seconds after the manual clock's monotonic now,
  // truncated by duration_cast, or "no timer" when nothing is armed.
  return [](Harness& h) {
    auto at = h.state.timer_deadline();
    if (!at) return std::string("no timer");
    return "timer in " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(*at - h.clock.monotonic())
                   .count()) +
           "s";
  };
}

// Only moves the clock; nothing becomes due, queued or retried until a later `due` step asks the
// state.
Step advance(int seconds) {
  return [=](Harness& h) {
    h.clock.advance(std::chrono::seconds(seconds));
    return std::string();
  };
}

// Answers whether the evaluation of `asset` now under way is the one that is judged against the
// count taken before its sync.
Step follows_sync(std::string asset) {
  return [=](Harness& h) {
    return std::string(h.state.evaluation_follows_sync(asset) ? "true" : "false");
  };
}

// An evaluation of `total` conditions of which the first `ready` are Ready.
Step evaluated(std::string asset, int ready, int total) {
  // Builds conditions c0, c1, ... of kind "Command"; evaluated("a", 2, 3) gives c0 and c1 Ready
  // and c2 drifted, so the cases expect a ready count of 2 and readiness false.
  return [=](Harness& h) {
    std::vector<ConditionResult> conditions;
    for (int i = 0; i < total; ++i) {
      conditions.push_back({"c" + std::to_string(i), "Command",
                            i < ready ? ConditionStatus::ready() : ConditionStatus::drifted("no")});
    }
    // Readiness and the Ready count seen in the cases come from this result: true only when every
    // condition is Ready.
    auto result = AssetEvalResult::from_conditions(asset, std::move(conditions));
    // Feeds the result to the state as an evaluation of `asset` and renders any suspension event
    // it returns.
    return event_text(h.state.on_evaluate_complete({asset, std::move(result)}));
  };
}

// An evaluation that failed with a command error; the cases treat it as not Ready with a Ready
// count of 0, logged as "command error: boom".
Step eval_error(std::string asset) {
  return [=](Harness& h) {
    return event_text(h.state.on_evaluate_complete({asset, EvaluateError::command("boom")}));
  };
}

// An evaluation task that ended abnormally rather than with a result or an error; the cases expect
// the asset freed and rescheduled without any readiness or count recorded.
Step eval_crashed(std::string asset) {
  return [=](Harness& h) {
    return event_text(h.state.on_evaluate_complete({asset, AbnormalEnd{"panicked"}}));
  };
}

// A run of the `run` stage. Execution ids count the sync results of the case: run-1, run-2, ...
Step synced(std::string asset, bool success) {
  // A result with exactly one `run` stage, exit code 0 on success and 1 on failure, and an
  // execution id taken from the run counter.
  return [=](Harness& h) {
    SyncExecutionResult result;
    // Pre-increment makes the first result of a case run-1; the suspension cases depend on the
    // third being run-3.
    result.execution_id = "run-" + std::to_string(++h.sync_runs);
    result.asset_name = asset;
    sync::result::StageResult stage;
    stage.stage = sync::result::Stage::kRun;
    stage.exit_code = success ? 0 : 1;
    result.stages.push_back(stage);
    result.success = success;
    return event_text(h.state.on_sync_complete({asset, std::move(result)}));
  };
}

// A sync skipped because another holder kept the lock: successful, without stages.
Step skipped(std::string asset) {
  // No stages and success set: the cases show such a result neither counts a failure nor clears
  // one, yet puts the asset in backoff.
  return [=](Harness& h) {
    SyncExecutionResult result;
    // Uses the shared counter with a different prefix, so a later `synced` in the same case gets
    // the next number after it.
    result.execution_id = "holder-" + std::to_string(++h.sync_runs);
    result.asset_name = asset;
    result.success = true;
    return event_text(h.state.on_sync_complete({asset, std::move(result)}));
  };
}

// A sync that returned an error; it counts as a failed run, and a suspension it raises carries no
// execution id.
Step sync_error(std::string asset) {
  return [=](Harness& h) {
    return event_text(h.state.on_sync_complete({asset, SyncError::evaluate("x")}));
  };
}

// A sync task that ended abnormally; the cases count it as a failed run as well.
Step sync_crashed(std::string asset) {
  return [=](Harness& h) {
    return event_text(h.state.on_sync_complete({asset, AbnormalEnd{"panicked"}}));
  };
}

// A record written from outside the loop (halt, another controller).
Step halted(std::string asset) {
  // Writes straight into the store, bypassing the state; the state only learns of the record
  // through a later read it asks for. The execution id is left empty, so observe shows just
  // "manual halt".
  return [=](Harness& h) {
    h.store->records[asset] = {asset, "manual halt", "t", std::nullopt};
    return std::string();
  };
}

// Erases straight from the store; a record the state already read stays known to it until it reads
// again.
Step resumed(std::string asset) {
  return [=](Harness& h) {
    h.store->records.erase(asset);
    return std::string();
  };
}

// Sets the store's three failure switches, which stay as set for later steps until another
// store_fails changes them; a failing read logs "I/O error: unreachable".
Step store_fails(bool exists, bool write, bool remove) {
  return [=](Harness& h) {
    h.store->fail_exists = exists;
    h.store->fail_write = write;
    h.store->fail_remove = remove;
    return std::string();
  };
}

// Everything a case checks after its last step.
struct Then {
  // Every field defaults to empty, so a case names only what differs. The SyncRequests cases also
  // fill the first three fields by position, so outcome, evaluate_queue and sync_queue must keep
  // their order.
  std::string outcome = {};
  std::vector<std::string> evaluate_queue = {};
  std::vector<std::string> sync_queue = {};
  std::set<std::string> evaluating = {};
  std::set<std::string> syncing = {};
  std::set<std::string> post_sync_pending = {};
  std::map<std::string, bool> readiness = {};
  std::map<std::string, std::uint32_t> ready_counts = {};
  std::map<std::string, std::uint32_t> failures = {};
  std::set<std::string> backoff = {};
  // Seconds from now until each asset with an interval is due.
  std::map<std::string, std::int64_t> due_in = {};
  // Asset to "reason" or "reason [execution id]".
  std::map<std::string, std::string> suspended = {};
  // "level message field=value ...", this module's events of the last step only.
  std::vector<std::string> logs = {};
};

// A case's setup and expectations; `when` may be left empty, in which case the outcome is the
// empty string.
struct Case {
  const char* name = {};
  // Readiness handed to restore_readiness before registration; assets missing from it start with
  // no readiness.
  std::map<std::string, bool> restored = {};
  // Intervals in seconds per asset; assets without one are absent from `due_in`.
  std::map<std::string, int> interval_secs = {};
  // Names listed here are registered with the first of the two flags false, which makes
  // request_sync refuse them ("autoSync false").
  std::set<std::string> no_auto_sync = {};
  // Names listed here are registered with the second flag false, which also makes request_sync
  // refuse them ("no onDrift entry").
  std::set<std::string> no_on_drift = {};
  std::vector<Step> given = {};
  Step when = {};
  Then then = {};
};

// Reads the whole snapshot after the last step, so a case's Then describes the state at its end
// rather than anything in between.
Then observe(Harness& h, std::string outcome, const std::vector<testing::CapturedEvent>& events) {
  Then seen;
  seen.outcome = std::move(outcome);
  // Queues are copied in queue order, so the expected vectors check the order as well as the
  // contents.
  const auto& eq = h.state.evaluate_queue().order();
  seen.evaluate_queue.assign(eq.begin(), eq.end());
  const auto& sq = h.state.sync_queue().order();
  seen.sync_queue.assign(sq.begin(), sq.end());
  // Sets are copied into std::set, so only membership is compared, not the state's own iteration
  // order.
  seen.evaluating.insert(h.state.evaluating().begin(), h.state.evaluating().end());
  seen.syncing.insert(h.state.syncing().begin(), h.state.syncing().end());
  seen.post_sync_pending.insert(h.state.post_sync_pending().begin(),
                                h.state.post_sync_pending().end());
  seen.readiness.insert(h.state.readiness_map().begin(), h.state.readiness_map().end());
  seen.ready_counts.insert(h.state.ready_condition_counts().begin(),
                           h.state.ready_condition_counts().end());
  // Only non-zero failure counts are recorded, so an asset whose count is zero, or was cleared, is
  // simply absent from `failures`.
  for (const auto& asset : kAssets) {
    if (auto count = h.state.guardrail().failure_count(asset)) seen.failures[asset] = count;
    if (h.state.guardrail().is_backoff_active(asset)) seen.backoff.insert(asset);
  }
  // Seconds until each asset's next due time, negative when it is overdue: intervals of 30 s
  // checked after advancing 60 s read -30.
  for (const auto& [asset, at] : h.state.scheduler().next_due()) {
    seen.due_in[asset] =
        std::chrono::duration_cast<std::chrono::seconds>(at - h.clock.monotonic()).count();
  }
  // Suspension records come from the store itself, not the state, so a record written by `halted`
  // and never read by the state still shows up here.
  for (const auto& [asset, info] : h.store->records) {
    seen.suspended[asset] =
        info.reason + (info.execution_id ? " [" + *info.execution_id + "]" : "");
  }
  // Keeps only events logged under kLogTarget; capture.take() in run_case has already dropped
  // those of the given steps.
  for (const auto& event : events) {
    if (event.target != kLogTarget) continue;
    seen.logs.push_back(std::string(base::log_level_name(event.level)) + " " +
                        event.message_with_fields());
  }
  return seen;
}

// Runs one case end to end and checks each field of the snapshot with its own EXPECT_EQ, so a
// failure names the field that differs.
void run_case(const Case& c) {
  // Puts the case's name into every failure message of this call, as all cases of a TEST share one
  // test body.
  SCOPED_TRACE(c.name);
  // One installed capture is shared by every case; run_case empties it with take() before the step
  // it checks.
  auto& capture = testing::LogCapture::installed();
  Harness h;
  std::vector<AssetEntry> entries;
  for (const auto& name : kAssets) {
    // Fields in order: name, an empty second field, no interval yet, then the two flags that the
    // case's no_auto_sync and no_on_drift sets turn off.
    AssetEntry entry{name, "", std::nullopt, !c.no_auto_sync.contains(name),
                     !c.no_on_drift.contains(name)};
    // Only assets the case lists get an interval; an interval of 60 gives a due_in of 60 straight
    // after registration.
    if (auto it = c.interval_secs.find(name); it != c.interval_secs.end()) {
      entry.interval = std::chrono::seconds(it->second);
    }
    entries.push_back(entry);
  }
  // Readiness is restored before registration, and the cases show registration queueing only
  // assets that are not Ready and whose upstreams are: with nothing restored, only `up` is queued.
  h.state.restore_readiness({c.restored.begin(), c.restored.end()});
  h.state.register_assets(entries);
  // Record work is answered after every step, so a request made in `given` has its read done, and
  // its sync queued or held, before the next step runs.
  for (const auto& step : c.given) {
    step(h);
    h.answer_store();
  }
  // Throws away the logs of setup, so `logs` in a Then holds only what the `when` step logged.
  capture.take();
  std::string outcome = c.when ? c.when(h) : "";
  // Answers the work the `when` step asked for before the snapshot, so a request's read is
  // reflected in the sync queue and a suspension's write in `suspended`.
  h.answer_store();
  Then seen = observe(h, std::move(outcome), capture.take());
  const Then& want = c.then;
  EXPECT_EQ(seen.outcome, want.outcome);
  EXPECT_EQ(seen.evaluate_queue, want.evaluate_queue);
  EXPECT_EQ(seen.sync_queue, want.sync_queue);
  EXPECT_EQ(seen.evaluating, want.evaluating);
  EXPECT_EQ(seen.syncing, want.syncing);
  EXPECT_EQ(seen.post_sync_pending, want.post_sync_pending);
  EXPECT_EQ(seen.readiness, want.readiness);
  EXPECT_EQ(seen.ready_counts, want.ready_counts);
  EXPECT_EQ(seen.failures, want.failures);
  EXPECT_EQ(seen.backoff, want.backoff);
  EXPECT_EQ(seen.due_in, want.due_in);
  EXPECT_EQ(seen.suspended, want.suspended);
  EXPECT_EQ(seen.logs, want.logs);
}

TEST(ServeStateTest, RegistrationAndTimer) {
  // Registration and the interval timer. For the case with intervals up 60, a 30 and down 90,
  // advancing 60 s makes up and a due: both are queued in name order, a then up, with due_in up 0,
  // a -30 and down 30 still pending. An asset that is held back, evaluating or queued arms no
  // timer; "timer in 30s" comes from the first asset that can still fire.
  const Case cases[] = {
      {.name = "an upstream without readiness holds the first evaluation back",
       .then = {.evaluate_queue = {"up"}}},
      {.name = "an asset whose readiness is not true and whose upstreams are Ready is queued",
       .restored = {{"up", true}, {"a", false}},
       .then = {.evaluate_queue = {"a"}, .readiness = {{"up", true}, {"a", false}}}},
      {.name = "restored Ready assets are not queued, others with Ready upstreams are",
       .restored = {{"up", false}, {"a", true}},
       .interval_secs = {{"a", 60}},
       .then = {.evaluate_queue = {"up", "down"},
                .readiness = {{"up", false}, {"a", true}},
                .due_in = {{"a", 60}}}},
      {.name = "timer: the asset due first is queued when its upstreams are Ready",
       .restored = {{"up", true}, {"a", true}, {"down", true}},
       .interval_secs = {{"up", 60}, {"down", 90}},
       .given = {advance(60)},
       .when = due(),
       .then = {.evaluate_queue = {"up"},
                .readiness = {{"up", true}, {"a", true}, {"down", true}},
                .due_in = {{"up", 0}, {"down", 30}}}},
      {.name = "timer: every asset that is due is queued, in name order",
       .restored = {{"up", true}, {"a", true}, {"down", true}},
       .interval_secs = {{"up", 60}, {"a", 30}, {"down", 90}},
       .given = {advance(60)},
       .when = due(),
       .then = {.evaluate_queue = {"a", "up"},
                .readiness = {{"up", true}, {"a", true}, {"down", true}},
                .due_in = {{"up", 0}, {"a", -30}, {"down", 30}}}},
      {.name = "timer: an asset not yet due is left alone",
       .restored = {{"up", true}, {"a", true}, {"down", true}},
       .interval_secs = {{"a", 60}},
       .given = {advance(59)},
       .when = due(),
       .then = {.readiness = {{"up", true}, {"a", true}, {"down", true}}, .due_in = {{"a", 1}}}},
      {.name = "timer: an upstream not Ready holds the evaluation back and re-arms the asset",
       .restored = {{"up", false}},
       .interval_secs = {{"a", 60}},
       .given = {advance(60)},
       .when = due(),
       .then = {.evaluate_queue = {"up"},
                .readiness = {{"up", false}},
                .due_in = {{"a", 60}},
                .logs = {"debug evaluate skipped: upstream not ready asset=a"}}},
      {.name = "timer: a held-back asset arms no timer until an evaluation ends",
       .restored = {{"up", false}},
       .interval_secs = {{"a", 60}},
       .given = {advance(60), due(), advance(60)},
       .when = timer(),
       .then = {.outcome = "no timer",
                .evaluate_queue = {"up"},
                .readiness = {{"up", false}},
                .due_in = {{"a", 0}}}},
      {.name = "timer: a held-back asset arms the timer again once an evaluation ended",
       .restored = {{"up", false}},
       .interval_secs = {{"a", 60}},
       .given = {advance(60), due(), advance(30), spawn(), evaluated("up", 1, 1)},
       .when = timer(),
       .then = {.outcome = "timer in 30s",
                .sync_queue = {"a"},
                .readiness = {{"up", true}},
                .ready_counts = {{"up", 1}},
                .due_in = {{"a", 30}}}},
      {.name = "timer: an asset that is evaluating is left alone and arms no timer",
       .interval_secs = {{"up", 60}},
       .given = {spawn(), advance(60), due()},
       .when = timer(),
       .then = {.outcome = "no timer", .evaluating = {"up"}, .due_in = {{"up", 0}}}},
      {.name = "timer: a queued asset arms no timer; the others do",
       .restored = {{"up", true}, {"a", true}, {"down", true}},
       .interval_secs = {{"up", 60}, {"down", 90}},
       .given = {advance(60), due()},
       .when = timer(),
       .then = {.outcome = "timer in 30s",
                .evaluate_queue = {"up"},
                .readiness = {{"up", true}, {"a", true}, {"down", true}},
                .due_in = {{"up", 0}, {"down", 30}}}},
      {.name = "the front of the evaluate queue starts",
       .restored = {{"up", false}, {"a", true}},
       .when = spawn(),
       .then = {.outcome = "evaluate up",
                .evaluate_queue = {"down"},
                .evaluating = {"up"},
                .readiness = {{"up", false}, {"a", true}}}},
      {.name = "no evaluation starts at the limit",
       .restored = {{"up", false}, {"a", true}},
       .given = {spawn()},
       .when = spawn(1),
       .then = {.outcome = "none",
                .evaluate_queue = {"down"},
                .evaluating = {"up"},
                .readiness = {{"up", false}, {"a", true}}}},
      {.name = "a limit of 0 never starts an evaluation",
       .when = spawn(0),
       .then = {.outcome = "none", .evaluate_queue = {"up"}}},
  };
  // Each case gets its own Harness inside run_case, so no case depends on the ones before it.
  for (const auto& c : cases) run_case(c);
}

TEST(ServeStateTest, EvaluationCompletion) {
  // An evaluation that is not Ready asks for a sync of the asset itself; one that turns Ready
  // after no readiness asks for a sync of each downstream; Ready again asks for nothing and
  // re-arms the interval from completion: 60 s after it, though 5 s had passed since it started.
  const Case cases[] = {
      {.name = "not Ready requests a sync",
       .given = {spawn()},
       .when = evaluated("up", 1, 2),
       .then = {.outcome = "none",
                .sync_queue = {"up"},
                .readiness = {{"up", false}},
                .ready_counts = {{"up", 1}},
                .logs = {"info evaluated asset=up ready=false"}}},
      {.name = "Ready after no readiness requests a sync of each downstream",
       .given = {spawn()},
       .when = evaluated("up", 2, 2),
       .then = {.outcome = "none",
                .sync_queue = {"a"},
                .readiness = {{"up", true}},
                .ready_counts = {{"up", 2}},
                .logs = {"info evaluated asset=up ready=true",
                         "debug propagating to downstream downstream=a"}}},
      {.name = "Ready again requests nothing downstream; the asset is due after its interval",
       .restored = {{"up", true}, {"a", true}, {"down", true}},
       .interval_secs = {{"up", 60}},
       .given = {advance(60), due(), spawn(), advance(5)},
       .when = evaluated("up", 2, 2),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", true}, {"down", true}},
                .ready_counts = {{"up", 2}},
                .due_in = {{"up", 60}},
                .logs = {"info evaluated asset=up ready=true"}}},
      {.name = "propagation names a downstream that is already syncing",
       .restored = {{"up", false}, {"a", false}},
       .given = {spawn(), request("a"), start_sync()},
       .when = evaluated("up", 1, 1),
       .then = {.outcome = "none",
                .syncing = {"a"},
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"up", 1}},
                .logs = {"info evaluated asset=up ready=true",
                         "debug propagating to downstream downstream=a"}}},
      {.name = "an error counts as not Ready without Ready conditions",
       .given = {spawn()},
       .when = eval_error("up"),
       .then = {.outcome = "none",
                .sync_queue = {"up"},
                .readiness = {{"up", false}},
                .ready_counts = {{"up", 0}},
                .logs = {"error evaluation failed asset=up error=command error: boom"}}},
      {.name = "a task that ended abnormally frees the asset and reschedules it",
       .interval_secs = {{"up", 60}},
       .given = {spawn(), advance(30)},
       .when = eval_crashed("up"),
       .then = {.outcome = "none",
                .due_in = {{"up", 60}},
                .logs = {"error evaluate task ended abnormally asset=up error=panicked"}}},
  };
  // As above, every case runs on its own Harness.
  for (const auto& c : cases) run_case(c);
}

TEST(ServeStateTest, SyncRequests) {
  // One request, its sync started and ended with an error: the setup every backoff case builds on.
  const std::vector<Step> failed_once = {request("a"), start_sync(), sync_error("a")};
  // The copy keeps `failed_once` intact; after one failure the backoff lasts 30 s, and the cases
  // show a request made exactly 30 s later is accepted again.
  std::vector<Step> failed_once_then_waited = failed_once;
  failed_once_then_waited.push_back(advance(30));
  // These cases fill Then by position: outcome, then the evaluate queue, then the sync queue. A
  // ghost asset, a flag turned off, or a sync already queued or syncing is refused. A planted
  // record or a failed read still answers true but leaves the sync unqueued.
  const Case cases[] = {
      {.name = "accepted", .when = request("a"), .then = {"true", {"up"}, {"a"}}},
      {.name = "an asset of no controller", .when = request("ghost"), .then = {"false", {"up"}}},
      {.name = "autoSync false",
       .no_auto_sync = {"a"},
       .when = request("a"),
       .then = {"false", {"up"}}},
      {.name = "no onDrift entry",
       .no_on_drift = {"a"},
       .when = request("a"),
       .then = {"false", {"up"}}},
      {.name = "already queued",
       .given = {request("a")},
       .when = request("a"),
       .then = {"false", {"up"}, {"a"}}},
      {.name = "already syncing",
       .given = {request("a"), start_sync()},
       .when = request("a"),
       .then = {.outcome = "false", .evaluate_queue = {"up"}, .syncing = {"a"}}},
      {.name = "a suspension record, read before the sync is queued",
       .given = {halted("a")},
       .when = request("a"),
       .then = {.outcome = "true", .evaluate_queue = {"up"}, .suspended = {{"a", "manual halt"}}}},
      {.name = "a record that cannot be read holds the sync back",
       .given = {store_fails(true, false, false)},
       .when = request("a"),
       .then = {.outcome = "true",
                .evaluate_queue = {"up"},
                .logs = {"warn failed to read suspended flag asset=a error=I/O error: "
                         "unreachable"}}},
      {.name = "a record resumed since its last read is read as gone",
       .given = {request("a"), start_sync(), sync_error("a"), halted("a"), advance(30),
                 request("a"), resumed("a")},
       .when = request("a"),
       .then = {.outcome = "true",
                .evaluate_queue = {"up", "a"},
                .sync_queue = {"a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 1}}}},
      {.name = "during its backoff",
       .given = failed_once,
       .when = request("a"),
       .then = {.outcome = "false",
                .evaluate_queue = {"up", "a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 1}},
                .backoff = {"a"}}},
      {.name = "from the backoff's end instant on",
       .given = failed_once_then_waited,
       .when = request("a"),
       .then = {.outcome = "true",
                .evaluate_queue = {"up", "a"},
                .sync_queue = {"a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 1}}}},
      {.name = "no sync starts at the limit",
       .given = {request("a"), start_sync(), request("down")},
       .when = start_sync(1),
       .then =
           {.outcome = "none", .evaluate_queue = {"up"}, .sync_queue = {"down"}, .syncing = {"a"}}},
  };
  for (const auto& c : cases) run_case(c);
}

// The state after one failed run of `a`, whatever made it fail.
Then after_one_failure(std::string log) {
  // The evaluate queue holds `up` from registration and `a` for the evaluation that must follow
  // the sync.
  return {.outcome = "none",
          .evaluate_queue = {"up", "a"},
          .post_sync_pending = {"a"},
          .failures = {{"a", 1}},
          .backoff = {"a"},
          .logs = {std::move(log)}};
}

TEST(ServeStateTest, SyncCompletion) {
  // Three failed runs of `a`, each after the backoff of the one before.
  const std::vector<Step> two_failures = {
      request("a"), start_sync(),       synced("a", false), advance(30),  request("a"),
      start_sync(), synced("a", false), advance(60),        request("a"), start_sync()};
  // Adds a third failure, erases its record, waits out the 120 s backoff that follows, and starts
  // a fourth sync.
  std::vector<Step> three_failures_then_resumed = two_failures;
  for (const Step& step :
       {synced("a", false), resumed("a"), advance(120), request("a"), start_sync()}) {
    // Steps are appended one at a time from an initializer list of closures, which are copied into
    // the vector.
    three_failures_then_resumed.push_back(step);
  }
  // The third consecutive failure raises an event and a record carrying run-3, the id of the run
  // that made it; the fourth, ended by an error, suspends again with no id. A success leaves the
  // count for the evaluation after it to judge, and a skip neither counts nor clears but still
  // backs off.
  const Case cases[] = {
      {.name = "a failed run counts, backs off and queues the post-sync evaluation",
       .given = {request("a"), start_sync()},
       .when = synced("a", false),
       .then = after_one_failure("info sync completed asset=a success=false")},
      {.name = "an error counts as a failed run",
       .given = {request("a"), start_sync()},
       .when = sync_error("a"),
       .then = after_one_failure("error sync failed asset=a error=evaluate error: x")},
      {.name = "a task that ended abnormally counts as a failed run",
       .given = {request("a"), start_sync()},
       .when = sync_crashed("a"),
       .then = after_one_failure("error sync task ended abnormally asset=a error=panicked")},
      {.name = "the third failure in a row suspends with that run's execution id",
       .given = two_failures,
       .when = synced("a", false),
       .then = {.outcome = "a: 3 consecutive sync failures",
                .evaluate_queue = {"up", "a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 3}},
                .backoff = {"a"},
                .suspended = {{"a", "3 consecutive sync failures [run-3]"}},
                .logs = {"info sync completed asset=a success=false"}}},
      {.name = "each further failure suspends again",
       .given = three_failures_then_resumed,
       .when = sync_error("a"),
       .then = {.outcome = "a: 4 consecutive sync failures",
                .evaluate_queue = {"up", "a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 4}},
                .backoff = {"a"},
                .suspended = {{"a", "4 consecutive sync failures"}},
                .logs = {"error sync failed asset=a error=evaluate error: x"}}},
      {.name = "a successful run leaves the count to the evaluation that follows it",
       .given = {request("a"), start_sync(), synced("a", false), advance(30), request("a"),
                 start_sync()},
       .when = synced("a", true),
       .then = {.outcome = "none",
                .evaluate_queue = {"up", "a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 1}},
                .logs = {"info sync completed asset=a success=true"}}},
      {.name = "a skip neither counts nor clears, but waits a backoff",
       .given = {request("a"), start_sync(), synced("a", false), advance(30), request("a"),
                 start_sync()},
       .when = skipped("a"),
       .then = {.outcome = "none",
                .evaluate_queue = {"up", "a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .logs = {"info sync completed asset=a success=true"}}},
  };
  // As above, each case starts fresh.
  for (const auto& c : cases) run_case(c);
}

TEST(ServeStateTest, PostSyncEvaluationAndUnsuspension) {
  // `a` evaluated with 2 of 3 conditions Ready, synced, and its post-sync evaluation started.
  const std::vector<Step> after_sync = {spawn(), evaluated("a", 2, 3), start_sync(),
                                        synced("a", true), spawn()};
  // Readiness restored for `up` alone, so `a` is queued at registration and `down` waits behind
  // it.
  const std::map<std::string, bool> up_ready = {{"up", true}};
  // Takes the base steps by value, so each call returns a new vector and the shared base stays
  // unchanged.
  auto with = [](std::vector<Step> steps, std::initializer_list<Step> more) {
    steps.insert(steps.end(), more);
    return steps;
  };
  // `a` failed a sync, carries a record that its next sync request read (after its backoff), and
  // its post-sync evaluation started.
  const std::vector<Step> suspended_after_failure = {
      request("a"), start_sync(), sync_error("a"), halted("a"), advance(30), request("a"), spawn()};
  // The same, with the record written after the state last read it.
  const std::vector<Step> halted_unseen = {request("a"), start_sync(), sync_error("a"), halted("a"),
                                           spawn()};
  // After a sync, the next evaluation is compared with the count taken before it: 2 then 1
  // suspends ("2 → 1"), 2 then 2 does not but counts the sync as failed, and 3 of 3 is Ready.
  // Ready with a known record asks to remove it and clears the failures; a failed read or removal
  // leaves both, with a warning.
  const Case cases[] = {
      {.name = "fewer Ready conditions than before the sync suspend",
       .restored = up_ready,
       .given = after_sync,
       .when = evaluated("a", 1, 3),
       .then = {.outcome = "a: degradation after sync: ready conditions 2 \u2192 1",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 1}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .suspended = {{"a", "degradation after sync: ready conditions 2 \u2192 1"}},
                .logs = {"info evaluated asset=a ready=false"}}},
      {.name = "as many Ready conditions as before do not, but the sync counts as failed",
       .restored = up_ready,
       .given = after_sync,
       .when = evaluated("a", 2, 3),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 2}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .logs = {"info evaluated asset=a ready=false"}}},
      {.name = "more Ready conditions than before do not",
       .restored = up_ready,
       .given = after_sync,
       .when = evaluated("a", 3, 3),
       .then = {.outcome = "none",
                .sync_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}},
                .ready_counts = {{"a", 3}},
                .logs = {"info evaluated asset=a ready=true",
                         "debug propagating to downstream downstream=down"}}},
      {.name = "an error after the sync counts as no Ready condition",
       .restored = up_ready,
       .given = after_sync,
       .when = eval_error("a"),
       .then = {.outcome = "a: degradation after sync: ready conditions 2 \u2192 0",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .suspended = {{"a", "degradation after sync: ready conditions 2 \u2192 0"}},
                .logs = {"error evaluation failed asset=a error=command error: boom"}}},
      {.name = "without a count before the sync there is no check",
       .restored = up_ready,
       .given = {request("a"), start_sync(), synced("a", true), spawn()},
       .when = evaluated("a", 0, 2),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .logs = {"info evaluated asset=a ready=false"}}},
      {.name = "a failed suspension write is a warning and still an event",
       .restored = up_ready,
       .given = with(after_sync, {store_fails(false, true, false)}),
       .when = evaluated("a", 1, 3),
       .then =
           {.outcome = "a: degradation after sync: ready conditions 2 \u2192 1",
            .readiness = {{"up", true}, {"a", false}},
            .ready_counts = {{"a", 1}},
            .failures = {{"a", 1}},
            .backoff = {"a"},
            .logs = {"info evaluated asset=a ready=false",
                     "warn failed to write suspended flag asset=a error=I/O error: disk full"}}},
      {.name = "Ready with a record removes it and clears failures",
       .restored = up_ready,
       .given = suspended_after_failure,
       .when = evaluated("a", 2, 2),
       .then = {.outcome = "none",
                .sync_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}},
                .ready_counts = {{"a", 2}},
                .logs = {"info evaluated asset=a ready=true",
                         "debug propagating to downstream downstream=down",
                         "info asset is Ready, auto-unsuspending asset=a"}}},
      {.name = "a store that cannot tell leaves the record and the failures",
       .restored = up_ready,
       .given = with(suspended_after_failure, {store_fails(true, false, false)}),
       .when = evaluated("a", 2, 2),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", true}},
                .ready_counts = {{"a", 2}},
                .failures = {{"a", 1}},
                .suspended = {{"a", "manual halt"}},
                .logs = {"info evaluated asset=a ready=true",
                         "debug propagating to downstream downstream=down",
                         "warn failed to read suspended flag asset=down error=I/O error: "
                         "unreachable"}}},
      {.name = "and the next Ready evaluation tries again",
       .restored = up_ready,
       .given =
           with(suspended_after_failure, {store_fails(true, false, false), evaluated("a", 2, 2),
                                          store_fails(false, false, false)}),
       .when = evaluated("a", 2, 2),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", true}},
                .ready_counts = {{"a", 2}},
                .logs = {"info evaluated asset=a ready=true",
                         "info asset is Ready, auto-unsuspending asset=a"}}},
      {.name = "a failed removal is a warning",
       .restored = up_ready,
       .given = with(suspended_after_failure, {store_fails(false, false, true)}),
       .when = evaluated("a", 2, 2),
       .then = {.outcome = "none",
                .sync_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}},
                .ready_counts = {{"a", 2}},
                .failures = {{"a", 1}},
                .suspended = {{"a", "manual halt"}},
                .logs = {"info evaluated asset=a ready=true",
                         "debug propagating to downstream downstream=down",
                         "warn failed to remove suspended flag asset=a error=I/O error: "
                         "read-only"}}},
      {.name = "a record written since the state last read it stays, without a call to the store",
       .restored = up_ready,
       .given = halted_unseen,
       .when = evaluated("a", 2, 2),
       .then = {.outcome = "none",
                .sync_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}},
                .ready_counts = {{"a", 2}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .suspended = {{"a", "manual halt"}},
                .logs = {"info evaluated asset=a ready=true",
                         "debug propagating to downstream downstream=down"}}},
  };
  // Each case gets its own Harness.
  for (const auto& c : cases) run_case(c);
}

// An evaluation that was already running when a sync ended shows the state before the sync: the
// sync's own evaluation waits for it instead of being dropped, and only that one is compared.
TEST(ServeStateTest, EvaluationRunningWhenASyncEndsDoesNotReplaceThePostSyncOne) {
  // `a` is evaluated not Ready and its sync starts; 60 s later its interval is due, so a second
  // evaluation starts beside the sync. The sync then ends and queues the post-sync evaluation
  // while that earlier one still runs.
  const std::vector<Step> race = {
      spawn(),           evaluated("a", 1, 2),  // not Ready: a sync is requested
      start_sync(),      advance(60),          due(),
      spawn(),            // a due evaluation runs beside the sync
      synced("a", true),  // the post-sync evaluation is queued
  };
  // Captures the shared steps by reference and copies them before appending, so every case builds
  // on the same unmodified race.
  auto with = [&](std::initializer_list<Step> more) {
    std::vector<Step> steps = race;
    steps.insert(steps.end(), more);
    return steps;
  };
  const std::map<std::string, bool> up_ready = {{"up", true}};
  // The post-sync evaluation waits while the earlier one runs. The earlier one, from before the
  // sync, is neither compared nor allowed to ask for a sync. The next evaluation to start is the
  // one that follows the sync, compared with the count of 1 taken before it. If that one ends
  // abnormally, the one after it takes its place.
  const Case cases[] = {
      {.name = "the post-sync evaluation waits while the earlier one runs",
       .restored = up_ready,
       .interval_secs = {{"a", 60}},
       .given = race,
       .when = spawn(),
       .then = {.outcome = "none",
                .evaluate_queue = {"a"},
                .evaluating = {"a"},
                .post_sync_pending = {"a"},
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 1}},
                .due_in = {{"a", 0}}}},
      {.name = "the earlier evaluation is neither checked nor asks for another sync",
       .restored = up_ready,
       .interval_secs = {{"a", 60}},
       .given = with({spawn()}),
       .when = evaluated("a", 0, 2),
       .then = {.outcome = "none",
                .evaluate_queue = {"a"},
                .post_sync_pending = {"a"},
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .due_in = {{"a", 60}},
                .logs = {"info evaluated asset=a ready=false"}}},
      {.name = "the evaluation started next follows the sync",
       .restored = up_ready,
       .interval_secs = {{"a", 60}},
       .given = with({spawn(), evaluated("a", 1, 2), spawn()}),
       .when = follows_sync("a"),
       .then = {.outcome = "true",
                .evaluating = {"a"},
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 1}},
                .due_in = {{"a", 60}}}},
      {.name = "and is the one compared with the count before",
       .restored = up_ready,
       .interval_secs = {{"a", 60}},
       .given = with({spawn(), evaluated("a", 1, 2), spawn()}),
       .when = evaluated("a", 0, 2),
       .then = {.outcome = "a: degradation after sync: ready conditions 1 \u2192 0",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .due_in = {{"a", 60}},
                .suspended = {{"a", "degradation after sync: ready conditions 1 \u2192 0"}},
                .logs = {"info evaluated asset=a ready=false"}}},
      {.name =
           "a post-sync evaluation that ended abnormally leaves the next one to follow the sync",
       .restored = up_ready,
       .interval_secs = {{"a", 60}},
       .given = with({spawn(), evaluated("a", 1, 2), spawn()}),
       .when = eval_crashed("a"),
       .then = {.outcome = "none",
                .post_sync_pending = {"a"},
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 1}},
                .due_in = {{"a", 60}},
                .logs = {"error evaluate task ended abnormally asset=a error=panicked"}}},
  };
  // As above, each case runs on its own Harness.
  for (const auto& c : cases) run_case(c);
}

// A sync whose steps succeed but leave the asset drifted is a failed run: without that it would
// be asked for again at once, for ever.
TEST(ServeStateTest, TheEvaluationAfterASuccessfulSyncJudgesIt) {
  // Readiness restored for `up`, so a Ready `a` propagates to `down`.
  const std::map<std::string, bool> up_ready = {{"up", true}};
  // `a` synced with success and its post-sync evaluation started.
  const std::vector<Step> synced_once = {request("a"), start_sync(), synced("a", true), spawn()};
  // Two such runs that left `a` drifted, each after the backoff of the one before, and a third.
  std::vector<Step> third_run;
  // Two runs that each leave `a` drifted, each followed by waiting out its backoff of 30 then 60
  // s, so the third run's request is accepted at once.
  for (int backoff : {30, 60}) {
    third_run.insert(third_run.end(), synced_once.begin(), synced_once.end());
    third_run.push_back(evaluated("a", 0, 1));
    third_run.push_back(advance(backoff));
  }
  // The third run is left with its post-sync evaluation running, for the `when` step to judge.
  third_run.insert(third_run.end(), synced_once.begin(), synced_once.end());
  // A post-sync evaluation that is not Ready, or fails, counts the successful sync as failed and
  // backs off instead of asking for another sync. The third such failure suspends with the id of
  // the sync it judged, run-3. After a skip, the evaluation judges nothing and asks for no sync
  // while the backoff runs.
  const Case cases[] = {
      {.name = "Ready: a success, nothing counted",
       .restored = up_ready,
       .given = synced_once,
       .when = evaluated("a", 1, 1),
       .then = {.outcome = "none",
                .sync_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}},
                .ready_counts = {{"a", 1}},
                .logs = {"info evaluated asset=a ready=true",
                         "debug propagating to downstream downstream=down"}}},
      {.name = "not Ready: a failure that backs off instead of syncing again at once",
       .restored = up_ready,
       .given = synced_once,
       .when = evaluated("a", 0, 1),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .logs = {"info evaluated asset=a ready=false"}}},
      {.name = "an evaluation error: a failure too",
       .restored = up_ready,
       .given = synced_once,
       .when = eval_error("a"),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .failures = {{"a", 1}},
                .backoff = {"a"},
                .logs = {"error evaluation failed asset=a error=command error: boom"}}},
      {.name = "the third in a row suspends with that sync's execution id",
       .restored = up_ready,
       .given = third_run,
       .when = evaluated("a", 0, 1),
       .then = {.outcome = "a: 3 consecutive sync failures: sync did not make the asset Ready",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .failures = {{"a", 3}},
                .backoff = {"a"},
                .suspended = {{"a",
                               "3 consecutive sync failures: sync did not make the asset Ready "
                               "[run-3]"}},
                .logs = {"info evaluated asset=a ready=false"}}},
      {.name = "an evaluation after a skip judges nothing and asks for no sync in its backoff",
       .restored = up_ready,
       .given = {request("a"), start_sync(), skipped("a"), spawn()},
       .when = evaluated("a", 0, 1),
       .then = {.outcome = "none",
                .readiness = {{"up", true}, {"a", false}},
                .ready_counts = {{"a", 0}},
                .backoff = {"a"},
                .logs = {"info evaluated asset=a ready=false"}}},
  };
  // Each case gets its own Harness.
  for (const auto& c : cases) run_case(c);
}

// The record is read for a sync only once every other check lets the sync through, once per
// request, and never on the turn: the state asks, and queues the sync when the answer comes.
TEST(ServeStateTest, ASyncRequestReadsTheRecordOnlyOfAnAssetThatWouldSync) {
  // Built by hand rather than through run_case, so each request's record work can be inspected
  // before it is answered.
  Harness h;
  // `a` has its first flag false and is refused; `b` passes every check.
  h.state.register_assets(std::vector<AssetEntry>{{"a", "", std::nullopt, false, true},
                                                  {"b", "", std::nullopt, true, true}});
  EXPECT_FALSE(h.state.request_sync("ghost"));
  EXPECT_FALSE(h.state.request_sync("a"));
  // Refused requests ask for no read at all.
  EXPECT_TRUE(h.state.take_record_work().empty());
  EXPECT_TRUE(h.state.request_sync("b"));
  // The read for `b` is still out, so a second request is refused and adds no second read.
  EXPECT_FALSE(h.state.request_sync("b")) << "asked again while its read was under way";
  auto work = h.state.take_record_work();
  ASSERT_EQ(work.size(), 1u);
  // Exactly one read, for `b`, and no sync queued until its end comes back.
  EXPECT_EQ(work[0].kind, RecordWork::Kind::kRead);
  EXPECT_EQ(work[0].asset, "b");
  EXPECT_TRUE(h.state.sync_queue().empty());
  // The end is handed back by hand as "no record found", so the store is never called, as
  // exists_calls checks below.
  h.state.on_record_done({work[0], false});
  EXPECT_EQ(h.state.sync_queue().order(), std::deque<std::string>{"b"});
  EXPECT_EQ(h.store->exists_calls, 0);
}

// A read that found a record may have been made before the record went (resume): a request made
// while it was under way reads the record once more rather than being lost.
TEST(ServeStateTest, ARequestMadeWhileItsReadRanReadsTheRecordAgain) {
  // A single asset that passes every check, driven by hand so the read's end can be chosen.
  Harness h;
  h.state.register_assets(std::vector<AssetEntry>{{"a", "", std::nullopt, true, true}});
  ASSERT_TRUE(h.state.request_sync("a"));
  auto first = h.state.take_record_work();
  ASSERT_EQ(first.size(), 1u);
  // Refused while the read is out, but the state keeps it, as the queue below shows.
  EXPECT_FALSE(h.state.request_sync("a"));
  // The first read is answered "record found", so no sync is queued from it.
  h.state.on_record_done({first[0], true});
  EXPECT_TRUE(h.state.sync_queue().empty());
  // The request made during that read now gets a read of its own; the store holds no record, so
  // the sync is queued after exactly one store call.
  h.answer_store();
  EXPECT_EQ(h.state.sync_queue().order(), std::deque<std::string>{"a"});
  EXPECT_EQ(h.store->exists_calls, 1);
}

// A record that cannot be read may be a suspension: the sync waits, and its read is tried again
// on the timer, at a growing pause and then at the last one, for as long as the store fails and
// the asset still wants its sync; the sync starts once a read finds no record.
TEST(ServeStateTest, AnUnreadRecordIsReadAgainUntilTheStoreAnswers) {
  // A failing store and one request: the first read fails and the sync waits.
  const std::vector<Step> failing = {store_fails(true, false, false), request("a")};
  // Takes the base by value, like the helper above, so each composed list is a fresh copy.
  auto with = [](std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // The first read plus three retries after pauses of 5, 10 and 20 s: four failed reads.
  const std::vector<Step> four_failures =
      with(failing, {advance(5), due(), advance(10), due(), advance(20), due()});
  // A fifth failure after a pause of 40 s.
  const std::vector<Step> five_failures = with(four_failures, {advance(40), due()});
  // Far longer than the whole schedule: 20 more tries at the last pause.
  std::vector<Step> long_outage = five_failures;
  // Twenty more retries, each 40 s apart: the pause grows no further than that.
  for (int i = 0; i < 20; ++i) long_outage.insert(long_outage.end(), {advance(40), due()});
  // The store answers again, and the 40 s pause passes; the read itself is asked for only by a
  // later due().
  const std::vector<Step> back = {store_fails(false, false, false), advance(40)};
  // `down` (its upstreams Ready) waits for its record, which cannot be read.
  const std::map<std::string, bool> upstreams_ready = {{"up", true}, {"a", true}};
  const std::vector<Step> down_failing = {store_fails(true, false, false), request("down")};
  // `down` turns Ready while the read asked for its sync is under way, and that read then finds
  // no record; `again` asks for the sync once more first.
  auto ready_during_read = [](bool again) {
    return [=](Harness& h) {
      EXPECT_TRUE(h.state.request_sync("down"));
      auto reads = h.state.take_record_work();
      // Evaluates `down` Ready while its read is out; with `again`, a second evaluation finds it
      // not Ready, which asks for the sync once more.
      evaluated("down", 1, 1)(h);
      if (again) evaluated("down", 0, 1)(h);
      // The store does not fail here, so every read comes back with no record.
      for (auto& read : reads) h.state.on_record_done(call_store(*h.store, std::move(read), {}));
      return timer()(h);
    };
  };
  // The read due after the last pause is asked and fails again: when the next one is due.
  const auto fails_after_the_last_pause = [](Harness& h) {
    h.clock.advance(std::chrono::seconds(40));
    h.state.enqueue_due();
    h.answer_store();
    return timer()(h);
  };
  // The retry pauses run 5, 10, 20, then 40 s; a request while waiting asks for nothing more. The
  // fifth failure warns once that the sync waits; later failures log at debug, with no further
  // warning. Once the store answers, an empty read queues the sync and a found record still holds
  // it. A Ready evaluation, even one that ends while the read is under way, ends the wait.
  const Case cases[] = {
      {.name = "the retry is due after the first pause",
       .given = failing,
       .when = timer(),
       .then = {.outcome = "timer in 5s", .evaluate_queue = {"up"}}},
      {.name = "nothing is asked before it",
       .given = with(failing, {advance(4), due()}),
       .when = timer(),
       .then = {.outcome = "timer in 1s", .evaluate_queue = {"up"}}},
      {.name = "a read that comes back empty queues the sync",
       .given = with(failing, {store_fails(false, false, false), advance(5)}),
       .when = due(),
       .then = {.evaluate_queue = {"up"}, .sync_queue = {"a"}}},
      {.name = "the pause doubles at each failure",
       .given = with(failing, {advance(5), due()}),
       .when = timer(),
       .then = {.outcome = "timer in 10s", .evaluate_queue = {"up"}}},
      {.name = "a sync request meanwhile asks nothing more",
       .given = with(failing, {advance(5), due()}),
       .when = request("a"),
       .then = {.outcome = "false", .evaluate_queue = {"up"}}},
      {.name = "the fifth failure warns that the sync waits, and the read is tried again",
       .given = four_failures,
       .when = fails_after_the_last_pause,
       .then = {.outcome = "timer in 40s",
                .evaluate_queue = {"up"},
                .logs = {"warn failed to read suspended flag asset=a error=I/O error: unreachable",
                         "warn sync not started: suspended flag not read asset=a attempts=5"}}},
      {.name = "every later failure waits the last pause, without a warning",
       .given = long_outage,
       .when = fails_after_the_last_pause,
       .then = {.outcome = "timer in 40s",
                .evaluate_queue = {"up"},
                .logs = {"debug failed to read suspended flag asset=a error=I/O error: "
                         "unreachable"}}},
      {.name = "a store that answers after the whole schedule lets the sync start",
       .given = with(long_outage, back),
       .when = due(),
       .then = {.evaluate_queue = {"up"}, .sync_queue = {"a"}}},
      {.name = "and a record it finds still holds the sync back",
       .given = with(long_outage, {halted("a")}),
       .when =
           [&](Harness& h) {
             // Runs the `back` steps by hand inside this step, so the record planted in `given` is
             // read in the same step.
             for (const Step& step : back) step(h);
             // Asks for the due read and answers it; the record it finds leaves no sync and no
             // timer.
             h.state.enqueue_due();
             h.answer_store();
             return timer()(h);
           },
       .then = {.outcome = "no timer",
                .evaluate_queue = {"up"},
                .suspended = {{"a", "manual halt"}}}},
      {.name = "a new wait warns again at its own fifth failure",
       .given = with(
           with(long_outage, back),
           {due(), start_sync(), sync_error("a"), advance(30), store_fails(true, false, false),
            request("a"), advance(5), due(), advance(10), due(), advance(20), due(), advance(40)}),
       .when = due(),
       .then = {.evaluate_queue = {"up", "a"},
                .post_sync_pending = {"a"},
                .failures = {{"a", 1}},
                .logs = {"warn failed to read suspended flag asset=a error=I/O error: unreachable",
                         "warn sync not started: suspended flag not read asset=a attempts=5"}}},
      {.name = "an evaluation that finds the asset Ready ends the wait",
       .restored = upstreams_ready,
       .given = with(down_failing, {evaluated("down", 1, 1), store_fails(false, false, false)}),
       .when =
           [](Harness& h) {
             // Five seconds is the first pause; `down` turned Ready in `given`, so the due retry
             // asks for no read and arms no further timer.
             h.clock.advance(std::chrono::seconds(5));
             h.state.enqueue_due();
             h.answer_store();
             return timer()(h);
           },
       .then = {.outcome = "no timer",
                .evaluate_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}, {"down", true}},
                .ready_counts = {{"down", 1}}}},
      {.name = "and so does one that comes while the read is under way",
       .restored = upstreams_ready,
       .when = ready_during_read(false),
       .then = {.outcome = "no timer",
                .evaluate_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}, {"down", true}},
                .ready_counts = {{"down", 1}},
                .logs = {"info evaluated asset=down ready=true"}}},
      {.name = "unless the sync is asked for again before the read ends",
       .restored = upstreams_ready,
       .when = ready_during_read(true),
       .then = {.outcome = "no timer",
                .evaluate_queue = {"down"},
                .sync_queue = {"down"},
                .readiness = {{"up", true}, {"a", true}, {"down", false}},
                .ready_counts = {{"down", 0}},
                .logs = {"info evaluated asset=down ready=true",
                         "info evaluated asset=down ready=false"}}},
  };
  // Each case gets its own Harness.
  for (const auto& c : cases) run_case(c);
}

TEST(ServeStateTest, SuspensionRecordCarriesTheWallClockTime) {
  // Built by hand, without registration; suspend_asset needs no registered asset.
  Harness h;
  // Advancing the manual clock by 120 ms gives the written time its .120 milliseconds.
  h.clock.advance(std::chrono::milliseconds(120));
  // Suspending only hands out a write; the record reaches the store when answer_store performs it.
  h.state.suspend_asset("a", "why", std::nullopt);
  h.answer_store();
  ASSERT_TRUE(h.store->records.contains("a"));
  EXPECT_EQ(h.store->records["a"],
            (suspended::SuspendedInfo{"a", "why", "2023-11-14T22:13:20.120+00:00", std::nullopt}));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::state
