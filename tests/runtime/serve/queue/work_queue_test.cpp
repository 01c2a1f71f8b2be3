/*
 * Checks WorkQueue as a first-in-first-out queue of names that holds each name at most once: a
 * repeat enqueue returns false and changes nothing, and a name can be enqueued again only after it
 * is dequeued.
 */
#include "runtime/serve/queue/work_queue.h"

#include <gtest/gtest.h>

namespace vrel::runtime::serve::queue {
namespace {
namespace VREL_UNITY_ID {

TEST(WorkQueueTest, HoldsEachNameOnceInOrderOfFirstEnqueue) {
  WorkQueue queue;
  EXPECT_EQ(queue.dequeue(), std::nullopt);
  EXPECT_TRUE(queue.enqueue("b"));
  EXPECT_TRUE(queue.enqueue("a"));
  EXPECT_FALSE(queue.enqueue("b"));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.dequeue(), "b");
  // Dequeued names are accepted again, at the back.
  EXPECT_TRUE(queue.enqueue("b"));
  EXPECT_EQ(queue.dequeue(), "a");
  EXPECT_EQ(queue.dequeue(), "b");
  EXPECT_EQ(queue.dequeue(), std::nullopt);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.contains("b"));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::queue
