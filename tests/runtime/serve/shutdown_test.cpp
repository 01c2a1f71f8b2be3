// serve's wait for its controllers at shutdown, with a grace period, on controllers whose syncs
// run on: each is aborted when its period is over, and the next one's period starts at once,
// however long the aborted one's store calls take. Progress is read from the task bodies and the
// requests a bucket that never answers has had, each wait under the watchdog of `eventually`.
#include "runtime/serve/shutdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/controller/fake_bodies.h"
#include "runtime/serve/controller/silent_bucket.h"
#include "runtime/serve/controller/test_pools.h"
#include "runtime/serve/memory_suspended_store.h"
#include "runtime/serve/test_doubles.h"
#include "support/eventually.h"
#include "support/granting_lock.h"
#include "support/silent_peer.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve {
namespace {
namespace VREL_UNITY_ID {

using controller::ControllerArgs;
using controller::PooledController;
using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionStatus;
using testing::eventually;

// Grants every lock and gives it back to a bucket.
class ReleasedToBucket : public testing::GrantingLock {
 public:
  explicit ReleasedToBucket(std::shared_ptr<storage::SyncLock> bucket)
      : bucket_(std::move(bucket)) {}
  StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder,
                                         const base::Bound& bound) override {
    return bucket_->release_if_held(name, holder, bound);
  }

 private:
  std::shared_ptr<storage::SyncLock> bucket_;
};

// Two controllers whose syncs run until they are stopped, their locks given back to a bucket
// that never answers, with an hour for the store calls at shutdown: the second is aborted when
// its own grace period is over while the first one's release still waits.
TEST(AwaitControllerShutdownTest, AnAbortedControllersStoreCallsHoldUpNoOtherGracePeriod) {
  const std::vector<std::string> names = {"a", "b"};
  testing::TempDir dir;
  auto workspace = testing::compile_workspace(dir / "workspace", testing::noop_resources(names));
  auto peer = std::make_unique<testing::SilentPeer>();
  ASSERT_TRUE(peer->ok());
  auto bucket = controller::silent_bucket(*peer);
  ASSERT_TRUE(bucket);
  testing::FakeBodies bodies;
  bodies.real_locks = true;
  controller::ShutdownSignal shutdown;
  testing::TestPools pools;
  std::vector<std::unique_ptr<PooledController>> controllers;
  for (const auto& name : names) {
    ControllerArgs args;
    args.input.assets = {state::AssetEntry{name, workspace.assets[name], std::nullopt, true, true}};
    args.input.cache_dir = dir / "cache";
    args.stores = {std::make_shared<ReleasedToBucket>(bucket),
                   std::make_shared<testing::MemoryReadinessStore>(),
                   std::make_shared<testing::MemorySuspendedStore>()};
    args.shutdown = shutdown;
    args.settings.shutdown_store_limit = std::chrono::hours(1);
    args.settings.state_dir = dir / "state";
    args.hooks.bodies = &bodies;
    args.pools = pools.handles();
    auto started = pools.controllers.start(std::move(args));
    ASSERT_TRUE(started.ok());
    controllers.push_back(std::move(*started));
  }
  for (const auto& name : names) {
    bodies.finish_evaluate(name, AssetEvalResult::from_conditions(
                                     name, {{"c0", "Command", ConditionStatus::drifted("no")}}));
  }
  ASSERT_TRUE(bodies.started_are({"evaluate a", "evaluate b", "sync a", "sync b"}));

  shutdown.trigger();
  std::thread waiting([&] { await_controller_shutdown(controllers, std::chrono::seconds(1)); });
  const bool both_aborted = eventually([&] {
    auto stopped = bodies.stopped();
    std::sort(stopped.begin(), stopped.end());
    return stopped == std::vector<std::string>{"sync a", "sync b"} && peer->requests() == 2;
  });
  // Closing the bucket's connections ends the releases, so the wait ends either way.
  peer.reset();
  waiting.join();
  EXPECT_TRUE(both_aborted)
      << "the second controller's grace period waited for the first's release";
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve
