// GroupWatch: a small process that leads a child's process group and kills the whole group with
// SIGKILL as soon as the process that started it dies or its lease runs out. Owned by one thread
// at a time. The watcher is a program of its own (group_watcher/, watcher_program.h) spawned from
// memory or, where that cannot run, a forked copy of this process; ps shows either as vrel-watch.
//
// The watcher holds one end of a socket pair whose other end only this object holds
// (close-on-exec, never passed to a child). When our process dies for any reason (SIGKILL included)
// the kernel closes that end, the watcher reads end of file and kills its group, itself with it.
// When the group's work ends normally, release() tells the watcher to leave without killing
// anything. The watcher ignores every signal it can, so a job runner that signals our own process
// group does not take the watcher down and leave the group behind. Leading the group, it also keeps
// the group's id from passing to an unrelated process until we reap it.
//
// With a Lease, the watcher also holds the lease's deadline (on CLOCK_BOOTTIME) and kills the
// group when it passes: the work never outlives the lease its holder last secured, even while our
// own process is stopped (SIGSTOP, a paused container) and can neither renew nor kill. New
// deadlines reach it over the tether as fixed-size messages (a SOCK_SEQPACKET pair keeps their
// boundaries); the Lease sends them while the watch is attached to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vrel::base::process {

class Lease;

// Tells a watcher its new deadline: nanoseconds on CLOCK_BOOTTIME (an instant already past ends
// the group at once). Never blocks and never raises SIGPIPE; a watcher that is gone is ignored.
void send_deadline(int tether, std::int64_t boot_nanos);

class GroupWatch {
 public:
  GroupWatch() = default;
  GroupWatch(GroupWatch&& other) noexcept;
  GroupWatch& operator=(GroupWatch&& other) noexcept;
  GroupWatch(const GroupWatch&) = delete;
  GroupWatch& operator=(const GroupWatch&) = delete;
  // Releases a watch that is still active.
  ~GroupWatch();

  // Starts the watcher as the leader of a new process group; its id is group(). With a lease, the
  // watcher gets its deadline and stays attached to it until release() or kill_group().
  // Fails with the errno of the socket pair, the spawn or the fork.
  static Result<GroupWatch, int> start(std::shared_ptr<Lease> lease = nullptr);

  bool active() const { return pid_ > 0; }
  // The group to start children in (posix_spawnattr_setpgroup).
  pid_t group() const { return pid_; }

  // The work is done: the watcher leaves without signalling anyone, and is reaped.
  void release();
  // SIGKILL to the whole group, the watcher included, which is then reaped.
  void kill_group();

 private:
  void reap();
  void detach();

  pid_t pid_ = -1;
  UniqueFd tether_;
  std::shared_ptr<Lease> lease_;
};

}  // namespace vrel::base::process
