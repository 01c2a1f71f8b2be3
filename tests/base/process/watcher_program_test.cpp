// The watcher program's memory file is made executable where the kernel would otherwise refuse
// to run it; where every watcher must be a forked copy instead, one warning says why. The kernel's
// settings are played by stand-ins for memfd_create, never changed.
#include "base/process/watcher_program.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process/group_watch.h"
#include "base/process/group_watcher/image.h"
#include "support/log_capture.h"

namespace vrel::base::process {
namespace {
namespace VREL_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The kernel's flags (Linux 6.3), which older headers lack.
constexpr unsigned kMfdExec = 0x0010;
constexpr unsigned kMfdNoexecSeal = 0x0008;

int real_memfd(const char* name, unsigned flags) {
  const int fd = ::memfd_create(name, flags);
  return fd < 0 ? -errno : fd;
}

// A kernel older than MFD_EXEC: the flag is unknown, every memory file executable.
int exec_flag_unknown(const char* name, unsigned flags) {
  return (flags & kMfdExec) != 0 ? -EINVAL : real_memfd(name, flags);
}
// vm.memfd_noexec=1: a memory file made without MFD_EXEC cannot be executed.
int noexec_by_default(const char* name, unsigned flags) {
  return real_memfd(name, (flags & kMfdExec) != 0 ? flags : flags | kMfdNoexecSeal);
}
// vm.memfd_noexec=2: no memory file may be executable.
int exec_forbidden(const char* name, unsigned flags) {
  return (flags & kMfdExec) != 0 ? -EACCES : real_memfd(name, flags | kMfdNoexecSeal);
}
// A memory file that is made but cannot be executed, whatever was asked for.
int never_executable(const char* name, unsigned flags) {
  return real_memfd(name, (flags & ~kMfdExec) | kMfdNoexecSeal);
}

bool kernel_seals_memory_files_noexec() {
  const int fd = real_memfd("probe", MFD_CLOEXEC | kMfdNoexecSeal);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::filesystem::path exe_of(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
}

class WatcherProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (group_watcher::program_image().empty()) {
      GTEST_SKIP() << "the group watcher program is not built for this architecture";
    }
    if (!kernel_seals_memory_files_noexec()) {
      GTEST_SKIP() << "the kernel predates MFD_NOEXEC_SEAL (Linux 6.3)";
    }
  }
  void TearDown() override { set_memfd_create_for_testing(nullptr); }
};

TEST_F(WatcherProgramTest, TheProgramRunsWhereTheKernelAllowsAndOneWarningSaysWhyWhereNot) {
  struct Case {
    const char* name;
    MemfdCreate create;
    // Empty when the program runs; else the reason the warning gives.
    std::string reason;
  };
  const Case cases[] = {
      {"a kernel that does not know MFD_EXEC", &exec_flag_unknown, ""},
      {"vm.memfd_noexec=1", &noexec_by_default, ""},
      {"vm.memfd_noexec=2", &exec_forbidden, "memfd_create: Permission denied"},
      {"exec refused", &never_executable, "starting it from /proc/self/fd/4: Permission denied"},
  };
  vrel::testing::LogCapture::installed().take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_memfd_create_for_testing(c.create);
    for (int i = 0; i < 2; ++i) {
      auto watch = GroupWatch::start();
      ASSERT_TRUE(watch.ok()) << watch.error();
      const std::string exe = exe_of(watch->group()).string();
      if (c.reason.empty()) {
        EXPECT_TRUE(exe.starts_with("/memfd:vrel-watch")) << exe;
      } else {
        EXPECT_EQ(exe, exe_of(::getpid()).string()) << "a forked copy of this process";
      }
    }
    // Once per process, however many watchers are forked.
    const std::vector<std::string> warnings = vrel::testing::take_warning_lines();
    if (c.reason.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      EXPECT_THAT(warnings, ElementsAre(HasSubstr(
                                "vrel_core::base::process the group watcher program cannot run: "
                                "each watcher is a forked copy of this process")));
      EXPECT_THAT(warnings, ElementsAre(HasSubstr("reason=" + c.reason)));
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::process
