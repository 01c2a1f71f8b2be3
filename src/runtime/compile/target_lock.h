// The compiled target's lock: a compile holds it exclusive while it writes the target, and every
// reader shared while it reads, so that a reader sees one compile's target whole. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "runtime/compile/error/error.h"

namespace vrel::runtime::compile {

// The file in the target whose flock a compile holds exclusive from before it reads the old
// `graph.json` until its last rename, and a reader holds shared while it reads the graph and the
// asset files: two compiles of one target, in one process or in two, run one after the other and
// the second describes the target whole, and a reader never meets a target half-written. Inside
// the target, so every path that leads to the target (a symbolic link to it included) leads to
// this one file. Hidden and beside the assets folder, not in it: no listing of the assets sees
// it. It stays for good: a lock file removed while a compile waits on its flock would let the
// next compile lock a new file beside it.
inline constexpr std::string_view kTargetLockFileName = ".vrel-compile.lock";

// The file beside it that lets a compile that waits in: flock gives a waiting exclusive lock no
// turn while shared ones come and go, so readers whose reads follow one another without a break
// would keep a compile out for good. A compile holds this one exclusive from before it waits for
// the lock until it lets the lock go, and a reader holds it shared only while it takes the lock
// shared: once a compile waits, new readers wait behind it, and it is let in as soon as the
// readers that hold the lock are done. Made by a compile beside the lock file and kept for good
// like it; a target without it (made before it was, or where no compile could make it) is locked
// as before, without the turn.
inline constexpr std::string_view kTargetPendingFileName = ".vrel-compile.pending";

// The longest a compile or a reader waits for the target's lock (a compile also waits for the
// readers that hold it, each for one read; a reader for a compile that waits or writes). The lock
// is held for a compile's write of its files alone (seconds; not its dbt run or its resolution),
// so a wait of minutes covers a long queue of compiles or a slow network disk, and only a holder
// that is stopped (Ctrl-Z, a paused container) or hung reaches it; the waiter then fails naming
// the target and what held it (readers or a compile) rather than wait for ever. A stop (Ctrl-C)
// ends the wait at once.
inline constexpr std::chrono::minutes kTargetLockWait{5};

// How many targets the warning about a file system that takes no flock is given for once in a
// process (see hold_target): a process reads one target, or a few. Past it the target warned
// about first is forgotten, and warned about again should it come back.
inline constexpr std::size_t kWarnedTargets = 64;

// How a caller uses the target while it holds the lock.
enum class TargetUse {
  // A compile: the lock exclusive, taken in its turn (kTargetPendingFileName). The target and its
  // assets folder are made when missing, and so are the lock file and the pending file.
  kWrite,
  // A reader: the lock shared, through the lock file opened to read only, behind any compile that
  // waits for it. A target without the lock file (shipped without it, or never compiled here) is
  // read as it is.
  kRead,
};

// The target folder, open, with its lock held as its use asks, or without it where it cannot be
// had (see locked()). The lock is let go when this goes.
class HeldTarget {
 public:
  HeldTarget() = default;

  // The target folder that was locked, through which every path below it is reached: should the
  // target's path lead to another folder later (the folder removed and made anew), the caller
  // still works in the one it locked and never beside a compile of the other.
  int dir() const { return dir_.get(); }

  // Whether the lock is held. It is not for a reader of a target without the lock file, where
  // the file system takes no flock (said in a warning naming the target, once per target in a
  // process), and for a writer that could not create the lock file (lock_not_created).
  bool locked() const { return lock_.valid(); }

  // For a writer: the errno (EACCES or EROFS) with which the lock file could not be created in a
  // target folder that takes no new file, 0 otherwise. Such a writer holds no lock and may only
  // find that nothing changes; anything else it fails with lock_not_created_error().
  int lock_not_created() const { return lock_not_created_; }
  CompileError lock_not_created_error() const;

 private:
  friend base::Result<HeldTarget, CompileError> hold_target(const std::filesystem::path&, TargetUse,
                                                            std::stop_token, const base::Clock&);

  std::filesystem::path target_dir_;
  base::UniqueFd dir_;
  // A writer's turn, let go after the lock (members go in reverse order).
  base::UniqueFd pending_;
  base::UniqueFd lock_;
  int lock_not_created_ = 0;
};

// Opens the target at `target_dir` and takes its lock for `use`, waiting for a holder that
// excludes it until `stop` is requested or kTargetLockWait has passed on `clock`. A writer first
// takes the pending file exclusive (waiting for a compile that waits or writes), then the lock; a
// reader takes the pending file shared (waiting for a compile that holds it), the lock shared,
// and lets the pending file go. Once a flock is taken, the file at its path must still be the one
// locked (base::hold_lock_file); where it is not (the folder was removed, or made anew, while
// this waited) it all starts over with the folder the path now leads to. A regular file alone
// will do as the lock or pending file: whatever else stands under its name (a symbolic link, a
// FIFO, a directory) fails the call, saying what was found. A file system that takes no flock
// (base::flock_refused) leaves the lock untaken, with a warning naming the target, given once
// per target in a process (kWarnedTargets).
//
// The failures say what failed, for either use: "failed to lock <target>: another compile held
// it for 5 minutes, so this one wrote nothing" (or "its readers held it"), "failed to lock
// <target>: a compile held it for 5 minutes" for a reader, "failed to lock <target>: stopped
// while waiting for a compile to let it go" for a reader's stop, "failed to open <file>: ...",
// "failed to create <file>: ..." (a writer, where there was none; not where the folder takes no
// new file: see lock_not_created), "failed to lock <file>: ..." (Lock errors); a writer's stop
// is "the compile was stopped before it wrote <target>", and its folders that cannot be made or
// opened "failed to create <dir>: ...", "failed to open <target>: ..." (Write errors). A target
// that a reader cannot reach fails as its `graph.json` would ("failed to read assets directory:
// <target>/graph.json: No such file or directory (os error 2)", an Io error).
// The failure a stop makes, a writer's or a reader's, is marked CompileError::by_stop().
base::Result<HeldTarget, CompileError> hold_target(const std::filesystem::path& target_dir,
                                                   TargetUse use, std::stop_token stop,
                                                   const base::Clock& clock);

}  // namespace vrel::runtime::compile
