// ChildTether: a file whose existence keeps a test's long-running child alive. The child runs
// `shell_loop()`, which waits for as long as the file exists; the tether removes it when it goes
// out of scope, so a child never outlives its test, whatever assertion fails first.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace vrel::testing {

class ChildTether {
 public:
  ChildTether();
  ~ChildTether();
  ChildTether(const ChildTether&) = delete;
  ChildTether& operator=(const ChildTether&) = delete;

  // A shell command that returns once the tether is gone.
  std::string shell_loop() const;
  // Lets go now: children waiting on it end within a moment.
  void release();

 private:
  TempDir dir_;
};

}  // namespace vrel::testing
