/*
 * Runs a controller's suspended-store calls one at a time per asset, each as a pool job that posts
 * its RecordDone to the controller's queue. add() queues a call, ended() frees the asset's running
 * slot, and drop_reads() removes queued reads. Each of them then calls start_next(), which submits
 * the asset's next call and returns the calls the pool refuses as failed RecordDones. An asset's
 * entry is erased once nothing runs or waits for it, so idle() only checks that the map is empty.
 */
#include "runtime/serve/controller/record_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace vrel::runtime::serve::controller {
namespace {

using state::RecordDone;
using state::RecordWork;

RecordDone failed(RecordWork work, std::string why) {
  // The work is kept in the result so the state can tell which call failed; the refusal is
  // reported as an io storage error.
  return {std::move(work), base::Err{storage::StorageError::io(std::move(why))}};
}

RecordDone make_call(storage::SuspendedStore& store, const RecordWork& work,
                     const std::stop_token& stop, const ShutdownDeadline& shutdown) {
  // A read is bounded only by the controller's stop. A write or a clear goes through
  // through_shutdown, so a stop cuts it and it is made again within the deadline.
  if (work.kind == RecordWork::Kind::kRead) {
    return state::call_store(store, work, base::Bound{stop});
  }
  return shutdown.through_shutdown(stop, base::Bound{}, [&](const base::Bound& bound) {
    return state::call_store(store, work, bound);
  });
}

}  // namespace

RecordQueue::RecordQueue(std::shared_ptr<storage::SuspendedStore> store,
                         std::shared_ptr<ControllerQueue> queue, base::thread::WorkerPool* pool,
                         std::stop_token stop, std::shared_ptr<const ShutdownDeadline> shutdown)
    : store_(std::move(store)),
      queue_(std::move(queue)),
      pool_(pool),
      stop_(std::move(stop)),
      shutdown_(std::move(shutdown)) {}

std::vector<RecordDone> RecordQueue::add(RecordWork work) {
  // The asset is copied before `work` is moved into the deque.
  const std::string asset = work.asset;
  calls_[asset].waiting.push_back(std::move(work));
  std::vector<RecordDone> done;
  start_next(asset, done);
  return done;
}

std::vector<RecordDone> RecordQueue::ended(const std::string& asset) {
  std::vector<RecordDone> done;
  auto calls = calls_.find(asset);
  // An asset with no entry has nothing to start, so nothing is returned.
  if (calls == calls_.end()) return done;
  calls->second.running = false;
  start_next(asset, done);
  return done;
}

std::vector<RecordDone> RecordQueue::drop_reads() {
  std::vector<std::string> assets;
  for (auto& [asset, calls] : calls_) {
    // Only waiting reads are removed; a read already under way runs on until its end is posted.
    std::erase_if(calls.waiting,
                  [](const RecordWork& work) { return work.kind == RecordWork::Kind::kRead; });
    // Every asset is revisited: removing reads can leave an entry empty, which is then erased, or
    // can unblock a write.
    assets.push_back(asset);
  }
  std::vector<RecordDone> done;
  for (const std::string& asset : assets) start_next(asset, done);
  return done;
}

void RecordQueue::start_next(const std::string& asset, std::vector<RecordDone>& done) {
  auto calls = calls_.find(asset);
  while (calls != calls_.end() && !calls->second.running && !calls->second.waiting.empty()) {
    RecordWork work = std::move(calls->second.waiting.front());
    calls->second.waiting.pop_front();
    // The job copies the shared pointers and the stop token, so it keeps what it uses even if this
    // queue is gone.
    auto job = [store = store_, queue = queue_, work, stop = stop_, shutdown = shutdown_] {
      queue->post(make_call(*store, work, stop, *shutdown));
    };
    bool taken = false;
    // A job the pool refuses (closed, or no thread or memory for it) ends here, as a failed call.
    try {
      taken = pool_->submit(std::move(job));
    } catch (const std::exception&) {
      taken = false;
    }
    if (taken) {
      calls->second.running = true;
      return;
    }
    // After a refusal the loop tries the asset's next waiting call, so one add() may return
    // several failures.
    done.push_back(failed(std::move(work), "no thread to reach the store on"));
  }
  if (calls != calls_.end() && !calls->second.running && calls->second.waiting.empty()) {
    calls_.erase(calls);
  }
}

}  // namespace vrel::runtime::serve::controller
