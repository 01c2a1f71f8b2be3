// PollBackoff: the pause between two looks at a warehouse job that has not finished yet. Each
// wait is twice the last, from 100 ms up to the longest pause (2 s unless the client says), and
// ends early when the caller gives up. One object per polling loop, used by one thread.
#pragma once

#include <chrono>

#include "base/bound.h"

namespace vrel::runtime::kind::connection {

class PollBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{2000};

  explicit PollBackoff(std::chrono::milliseconds longest = kLongest) : longest_(longest) {}

  // Sleeps the current pause on the clock of the caller's deadline; false (at once) when the
  // caller gives up before it is over.
  bool wait(const base::Bound& when);

 private:
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds pause_ = kFirst;
};

}  // namespace vrel::runtime::kind::connection
