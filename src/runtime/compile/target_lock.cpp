#include "runtime/compile/target_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/bound.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "runtime/compile/file_errors.h"
#include "runtime/compile/output.h"
#include "runtime/compile/template.h"

namespace vrel::runtime::compile {

namespace fs = std::filesystem;
using base::Err;
using base::Result;

namespace {

// Creates the directory and its missing parents with mode 0777 less the umask. A failure names
// the directory, with the operating system's text and code, or with what the file layer found in
// the way (a symbolic link that leads nowhere).
Result<void, CompileError> create_target_directories(const fs::path& dir) {
  auto made = base::create_dirs(dir);
  if (made.ok()) return {};
  const base::FileError& error = made.error();
  if (error.message != base::file_error(dir, error.error_number).message) {
    return Err{CompileError::write("failed to create " + error.message)};
  }
  return Err{write_error("create", dir, error.error_number)};
}

// How each use words its failures: a writer's stop and the folders it makes as the Write errors
// its callers have always shown, and every failure of the lock itself as a Lock error that says
// what failed, for a reader too.
struct Wording {
  TargetUse use;
  const fs::path& target_dir;

  bool write() const { return use == TargetUse::kWrite; }
  CompileError lock_file(std::string_view verb, const fs::path& file, int error) const {
    return CompileError::lock(fmt::format("failed to {} {}: {}", verb, base::shown_path(file),
                                          base::os_error_text_with_code(error)));
  }
  CompileError found(std::string fault) const {
    return CompileError::lock("failed to lock " + std::move(fault));
  }
  CompileError unreachable(int error) const {
    if (write()) return write_error("open", target_dir, error);
    // What a reader of the target reads first: a path that leads to no folder fails as that of
    // the graph in it does, with the same errno.
    return file_io_error(target_dir / kGraphFileName, error);
  }
  CompileError stopped() const {
    if (write()) {
      return CompileError::stopped(CompileError::write(
          fmt::format("the compile was stopped before it wrote {}", base::shown_path(target_dir))));
    }
    return CompileError::stopped(target_lock("stopped while waiting for a compile to let it go"));
  }
  // `by_compile`: whether a compile held the lock when the wait ended, rather than readers.
  CompileError busy(bool by_compile) const {
    if (write()) {
      return target_lock(fmt::format("{} held it for {} minutes, so this one wrote nothing",
                                     by_compile ? "another compile" : "its readers",
                                     kTargetLockWait.count()));
    }
    return target_lock(fmt::format("a compile held it for {} minutes", kTargetLockWait.count()));
  }
  CompileError kept_changing() const {
    return target_lock(fmt::format("its folder was replaced again and again for {} minutes",
                                   kTargetLockWait.count()));
  }

 private:
  CompileError target_lock(std::string_view why) const {
    return CompileError::lock(
        fmt::format("failed to lock {}: {}", base::shown_path(target_dir), why));
  }
};

// The file `name` in the target folder `dir` opened for `use` (its path is `path`, for the
// texts), or none: for a reader where there is none, and for a writer in a folder that takes no
// new file where there is none (`not_created` then says why).
Result<base::UniqueFd, CompileError> open_lock_file(int dir, std::string_view name,
                                                    const fs::path& path, const Wording& wording,
                                                    int& not_created) {
  const std::string file(name);
  // Without following a link and without blocking (a FIFO would wait for a writer): what else
  // stands under the name is no lock of ours.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  base::UniqueFd fd(wording.write() ? ::openat(dir, file.c_str(), O_RDWR | O_CREAT | flags, 0666)
                                    : ::openat(dir, file.c_str(), O_RDONLY | flags));
  if (!fd.valid()) {
    int error = errno;
    struct stat info;
    const bool there = ::fstatat(dir, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (there) {
      if (auto fault = base::not_a_lock_file(path, info.st_mode)) {
        return Err{wording.found(std::move(*fault))};
      }
    }
    if (!wording.write()) {
      if (error == ENOENT) return base::UniqueFd();
      return Err{wording.lock_file("open", path, error)};
    }
    if (error == EACCES || error == EROFS) {
      // A folder that takes no new file (a read-only disk, a folder of another user's), or a file
      // there of another user's: it is opened to read only, which flock locks all the same on a
      // local disk.
      fd = base::UniqueFd(::openat(dir, file.c_str(), O_RDONLY | flags));
      if (!fd.valid()) {
        if (errno == ENOENT) {
          not_created = error;
          return base::UniqueFd();
        }
        error = errno;
      }
    }
    if (!fd.valid()) return Err{wording.lock_file(there ? "open" : "create", path, error)};
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Err{wording.lock_file("open", path, errno)};
  if (auto fault = base::not_a_lock_file(path, info.st_mode)) {
    return Err{wording.found(std::move(*fault))};
  }
  return fd;
}

// Whether the warning about a target whose file system takes no flock is to be given now: once
// per target (by the path it was named by) in a process. A caller that polls a target (a
// dashboard asking for its status every few seconds) would otherwise log it at every call,
// though the file system's answer stays the same. Keeps kWarnedTargets paths at most.
bool first_refusal(const fs::path& target_dir) {
  static std::mutex mutex;
  // Never destroyed: targets may be read from static destructors.
  static auto* const warned = new std::deque<std::string>();
  const std::lock_guard lock(mutex);
  if (std::find(warned->begin(), warned->end(), target_dir.native()) != warned->end()) {
    return false;
  }
  if (warned->size() >= kWarnedTargets) warned->pop_front();
  warned->push_back(target_dir.native());
  return true;
}

}  // namespace

CompileError HeldTarget::lock_not_created_error() const {
  return write_error("create", target_dir_ / kTargetLockFileName, lock_not_created_);
}

Result<HeldTarget, CompileError> hold_target(const fs::path& target_dir, TargetUse use,
                                             std::stop_token stop, const base::Clock& clock) {
  const Wording wording{use, target_dir};
  const fs::path lock_path = target_dir / kTargetLockFileName;
  const fs::path pending_path = target_dir / kTargetPendingFileName;
  const base::Bound wait = base::Bound{stop, std::nullopt, &clock}.within(kTargetLockWait);
  const bool write = use == TargetUse::kWrite;
  const base::LockMode mode = write ? base::LockMode::kExclusive : base::LockMode::kShared;
  for (;;) {
    if (write) VREL_TRY_VOID(create_target_directories(target_dir / kAssetsDirName));
    HeldTarget held;
    held.target_dir_ = target_dir;
    auto dir = base::open_directory(target_dir);
    if (!dir.ok()) return Err{wording.unreachable(dir.error().error_number)};
    held.dir_ = std::move(dir).value();
    base::UniqueFd lock = VREL_TRY(open_lock_file(held.dir(), kTargetLockFileName, lock_path,
                                                  wording, held.lock_not_created_));
    if (!lock.valid()) return held;
    // The turn: none where there is no pending file and none can be made (a target of an earlier
    // version in a folder that takes no new file), where the lock is then taken as flock gives it.
    int pending_not_created = 0;
    base::UniqueFd pending = VREL_TRY(open_lock_file(held.dir(), kTargetPendingFileName,
                                                     pending_path, wording, pending_not_created));
    // Both waits, for the turn and for the lock, are on the one bound.
    const auto not_had = [&](base::LockFileHeld taken) -> std::optional<CompileError> {
      switch (taken) {
        case base::LockFileHeld::kStopped:
          return wording.stopped();
        case base::LockFileHeld::kBusy:
          // A reader waits for compiles alone. A compile waits for readers, which hold the lock
          // shared (also while another compile has the turn and waits for them), or for a compile,
          // which holds it exclusive.
          return wording.busy(!write || base::flock_held_exclusive(lock.get()));
        case base::LockFileHeld::kKeptChanging:
          return wording.kept_changing();
        case base::LockFileHeld::kHeld:
        case base::LockFileHeld::kChanged:
          break;
      }
      return std::nullopt;
    };
    if (pending.valid()) {
      auto turn = base::hold_lock_file(pending.get(), pending_path, wait, mode);
      if (!turn.ok()) {
        // A file system that refuses flock refuses the lock's below, where it is warned about.
        if (!base::flock_refused(turn.error())) {
          return Err{wording.lock_file("lock", pending_path, turn.error())};
        }
        pending.reset();
      } else {
        if (auto failed = not_had(*turn)) return Err{std::move(*failed)};
        if (*turn == base::LockFileHeld::kChanged) continue;
      }
    }
    auto locked = base::hold_lock_file(lock.get(), lock_path, wait, mode);
    if (!locked.ok()) {
      if (!base::flock_refused(locked.error())) {
        return Err{wording.lock_file("lock", lock_path, locked.error())};
      }
      if (first_refusal(target_dir)) {
        base::log_warn(kCompileLogTarget,
                       "the compiled target's file system takes no file lock: a compile of it "
                       "must not run beside another compile or a reader of it",
                       {{"target", base::shown_path(target_dir)},
                        {"error", base::os_error_text(locked.error())}});
      }
      return held;
    }
    if (auto failed = not_had(*locked)) return Err{std::move(*failed)};
    if (*locked == base::LockFileHeld::kChanged) continue;
    held.lock_ = std::move(lock);
    // A reader lets the turn go at once, so the next compile may queue; a writer keeps it.
    if (write) held.pending_ = std::move(pending);
    return held;
  }
}

}  // namespace vrel::runtime::compile
