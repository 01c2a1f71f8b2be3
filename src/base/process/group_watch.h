// GroupWatch: a small forked process that leads a child's process group and kills the whole
// group with SIGKILL as soon as the process that started it dies. Owned by one thread at a time.
//
// The watcher holds one end of a socket pair whose other end only this object holds
// (close-on-exec, never passed to a child). When our process dies for any reason (SIGKILL included)
// the kernel closes that end, the watcher reads end of file and kills its group, itself with it.
// When the group's work ends normally, release() tells the watcher to leave without killing
// anything. The watcher ignores every signal it can, so a job runner that signals our own process
// group does not take the watcher down and leave the group behind. Leading the group, it also keeps
// the group's id from passing to an unrelated process until we reap it.
#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vrel::base::process {

class GroupWatch {
 public:
  GroupWatch() = default;
  GroupWatch(GroupWatch&& other) noexcept;
  GroupWatch& operator=(GroupWatch&& other) noexcept;
  GroupWatch(const GroupWatch&) = delete;
  GroupWatch& operator=(const GroupWatch&) = delete;
  // Releases a watch that is still active.
  ~GroupWatch();

  // Forks the watcher as the leader of a new process group; its id is group(). Fails with the
  // errno of the pipe or the fork.
  static Result<GroupWatch, int> start();

  bool active() const { return pid_ > 0; }
  // The group to start children in (posix_spawnattr_setpgroup).
  pid_t group() const { return pid_; }

  // The work is done: the watcher leaves without signalling anyone, and is reaped.
  void release();
  // SIGKILL to the whole group, the watcher included, which is then reaped.
  void kill_group();

 private:
  void reap();

  pid_t pid_ = -1;
  UniqueFd tether_;
};

}  // namespace vrel::base::process
