// WorkQueue: a first-in-first-out queue of asset names that holds each name at most once. A plain
// value owned by one serve controller and used only in its turns, one at a time; no locking.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

namespace vrel::runtime::serve::queue {

class WorkQueue {
 public:
  // Appends the name at the back; false, and nothing changes, when it is already waiting.
  bool enqueue(std::string name);
  // The oldest name, removed; none when the queue is empty.
  std::optional<std::string> dequeue();

  bool contains(const std::string& name) const { return members_.contains(name); }
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  // The waiting names, oldest first.
  const std::deque<std::string>& order() const { return order_; }

 private:
  std::deque<std::string> order_;
  // Exactly the names in order_, so a duplicate is refused without scanning.
  std::unordered_set<std::string> members_;
};

}  // namespace vrel::runtime::serve::queue
