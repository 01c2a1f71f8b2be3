/*
 * A deque keeps the arrival order and a set the membership, and both change together in each call.
 */
#include "runtime/serve/queue/work_queue.h"

#include <utility>

namespace vrel::runtime::serve::queue {

bool WorkQueue::enqueue(std::string name) {
  // insert copies the name, so it can still be moved into order_ afterwards.
  if (!members_.insert(name).second) return false;
  order_.push_back(std::move(name));
  return true;
}

std::optional<std::string> WorkQueue::dequeue() {
  if (order_.empty()) return std::nullopt;
  std::string name = std::move(order_.front());
  order_.pop_front();
  members_.erase(name);
  return name;
}

}  // namespace vrel::runtime::serve::queue
