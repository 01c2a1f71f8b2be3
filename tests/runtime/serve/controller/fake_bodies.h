// FakeBodies: task bodies for controller tests that record each start and then block until the
// test hands them their outcome (or the task is told to stop). Thread-safe: the controller's task
// threads call the bodies while the test thread gives verdicts and looks.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/serve/controller/task_launcher.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/granting_lock.h"

namespace vrel::testing {

class FakeBodies : public runtime::serve::controller::TaskBodies {
 public:
  using AssetEvalResult = runtime::evaluate::result::AssetEvalResult;
  using EvaluateError = runtime::evaluate::result::EvaluateError;
  using SyncExecutionResult = runtime::sync::result::SyncExecutionResult;
  using SyncError = runtime::sync::error::SyncError;
  using SyncRunRecord = runtime::sync::SyncRunRecord;
  // A verdict that makes the body throw.
  struct Throw {};
  using EvaluateVerdict = std::variant<AssetEvalResult, EvaluateError, Throw>;
  // A result, an error with no stage run, a record as the body gives it (an error after stages
  // ran), or a throw.
  using SyncVerdict = std::variant<SyncExecutionResult, SyncError, SyncRunRecord, Throw>;

  runtime::serve::reconciler::EvaluateOutcome evaluate(
      const runtime::serve::reconciler::EvaluateTaskInput& input,
      const runtime::serve::reconciler::TaskContext& context) override {
    std::string label = "evaluate " + input.asset + (input.follows_sync ? " after sync" : "");
    auto verdict = await(evaluations_, label, input.asset, context.stop);
    if (!verdict) return {"", "", EvaluateError::command("stopped")};
    if (std::holds_alternative<Throw>(*verdict)) throw std::runtime_error("boom");
    runtime::serve::reconciler::EvaluateOutcome outcome{
        "2024-05-06T07:08:09+00:00", "2024-05-06T07:08:10+00:00", EvaluateError::command("unset")};
    if (auto* result = std::get_if<AssetEvalResult>(&*verdict)) outcome.result = *result;
    if (auto* error = std::get_if<EvaluateError>(&*verdict)) outcome.result = *error;
    return outcome;
  }

  SyncRunRecord sync(const runtime::serve::reconciler::SyncTaskInput& input,
                     const runtime::serve::reconciler::TaskContext& context) override {
    auto verdict = await(syncs_, "sync " + input.asset, input.asset, context.stop);
    SyncRunRecord record;
    record.result.asset_name = input.asset;
    record.result.success = false;
    if (!verdict) {
      record.error = SyncError::make(SyncError::Kind::kIo, "stopped");
    } else if (std::holds_alternative<Throw>(*verdict)) {
      throw std::runtime_error("boom");
    } else if (auto* error = std::get_if<SyncError>(&*verdict)) {
      record.error = *error;
    } else if (auto* given = std::get_if<SyncRunRecord>(&*verdict)) {
      record = *given;
    } else {
      record.result = std::get<SyncExecutionResult>(*verdict);
    }
    return record;
  }

  // The lock is always free unless `real_locks` is set: then the controller's own lock back-end
  // is asked, as in a real run. An attempt at the lock of an asset in `lock_gates` is held in
  // that gate until the test releases it (or the attempt is told to stop), then takes the lock.
  bool real_locks = false;
  std::map<std::string, testing::Gate*> lock_gates;
  runtime::serve::reconciler::LockAttempt lock(
      const runtime::serve::reconciler::SyncTaskInput& input, std::string_view holder,
      std::uint32_t attempt, const runtime::serve::reconciler::TaskContext& context) override {
    {
      std::lock_guard lock(mutex_);
      locked_.push_back(input.asset);
    }
    if (auto gate = lock_gates.find(input.asset); gate != lock_gates.end()) {
      gate->second->pass(context.stop);
    }
    if (real_locks) return TaskBodies::lock(input, holder, attempt, context);
    return {std::make_shared<runtime::storage::HeldLock>(free_lock_, input.asset,
                                                         std::string(holder), std::chrono::hours(1),
                                                         "vrel_core::runtime::serve::reconciler"),
            std::nullopt};
  }

  // The assets whose lock was attempted, once per attempt, as the attempts began.
  std::vector<std::string> locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }
  // The assets whose free lock was released, in the order of the releases.
  std::vector<std::string> released() const { return free_lock_->released(); }

  void finish_evaluate(const std::string& asset, EvaluateVerdict verdict) {
    give(evaluations_, asset, std::move(verdict));
  }
  void finish_sync(const std::string& asset, SyncVerdict verdict) {
    give(syncs_, asset, std::move(verdict));
  }

  // Every body started so far, as "evaluate a", "evaluate a after sync" or "sync a".
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // The bodies that were told to stop before their verdict came.
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // The most bodies that ran at the same time.
  int max_running() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

  // Waits (under the watchdog) until the bodies started so far are `want`, in any order.
  [[nodiscard]] bool started_are(std::vector<std::string> want) const {
    std::sort(want.begin(), want.end());
    return eventually([&] {
      auto seen = started();
      std::sort(seen.begin(), seen.end());
      return seen == want;
    });
  }

 private:
  // Grants, renews and releases everything.
  class FreeLock : public GrantingLock {
   public:
    runtime::storage::StorageResult<bool> do_release_if_held(std::string_view name,
                                                             std::string_view,
                                                             const base::Bound&) override {
      std::lock_guard lock(mutex_);
      released_.emplace_back(name);
      return true;
    }
    std::vector<std::string> released() const {
      std::lock_guard lock(mutex_);
      return released_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> released_;
  };

  template <class Verdict>
  std::optional<Verdict> await(std::map<std::string, std::deque<Verdict>>& verdicts,
                               const std::string& label, const std::string& asset,
                               std::stop_token stop) {
    std::unique_lock lock(mutex_);
    started_.push_back(label);
    max_running_ = std::max(max_running_, ++running_);
    auto& waiting = verdicts[asset];
    const bool got = changed_.wait(lock, stop, [&] { return !waiting.empty(); });
    --running_;
    if (!got) {
      stopped_.push_back(label);
      return std::nullopt;
    }
    Verdict verdict = std::move(waiting.front());
    waiting.pop_front();
    return verdict;
  }

  template <class Verdict>
  void give(std::map<std::string, std::deque<Verdict>>& verdicts, const std::string& asset,
            Verdict verdict) {
    {
      std::lock_guard lock(mutex_);
      verdicts[asset].push_back(std::move(verdict));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, std::deque<EvaluateVerdict>> evaluations_;
  std::map<std::string, std::deque<SyncVerdict>> syncs_;
  std::vector<std::string> started_;
  std::vector<std::string> stopped_;
  std::vector<std::string> locked_;
  int running_ = 0;
  int max_running_ = 0;
  std::shared_ptr<FreeLock> free_lock_ = std::make_shared<FreeLock>();
};

}  // namespace vrel::testing
