// The two ways a group watcher runs, for the tests that must hold in each: the program spawned
// from memory, and the forked copy every watcher is where that program cannot run.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/process/group_watcher/image.h"
#include "base/process/watcher_program.h"

namespace vrel::base::process {

enum class WatchMode { kProgram, kForked };

// A test run once with each kind of watcher. The forked copies are forced the way a machine that
// cannot run the program forces them: its memory file cannot be made.
class InEachWatchMode : public ::testing::TestWithParam<WatchMode> {
 protected:
  void SetUp() override {
    if (GetParam() == WatchMode::kProgram && group_watcher::program_image().empty()) {
      GTEST_SKIP() << "the group watcher program is not built for this architecture";
    }
    set_memfd_create_for_testing(GetParam() == WatchMode::kForked ? &no_memory_file : nullptr);
  }
  void TearDown() override { set_memfd_create_for_testing(nullptr); }

  bool program() const { return GetParam() == WatchMode::kProgram; }

 private:
  static int no_memory_file(const char*, unsigned) { return -ENOSYS; }
};

inline void PrintTo(WatchMode mode, std::ostream* out) {
  *out << (mode == WatchMode::kProgram ? "the program" : "a forked copy");
}

inline std::string watch_mode_name(const ::testing::TestParamInfo<WatchMode>& info) {
  return info.param == WatchMode::kProgram ? "Program" : "Forked";
}

// The parameters of an InEachWatchMode suite: INSTANTIATE_TEST_SUITE_P(Watchers, Suite,
// kWatchModes, watch_mode_name).
inline const auto kWatchModes = ::testing::Values(WatchMode::kProgram, WatchMode::kForked);

}  // namespace vrel::base::process
