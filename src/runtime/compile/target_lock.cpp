#include "runtime/compile/target_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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

// What a directory entry of this mode is, where a regular file was wanted; none for a regular
// file.
std::optional<std::string_view> other_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a file that is not a regular file";
}

// How each use words its failures: a writer's as Write errors (the texts its callers have always
// shown), a reader's as Io errors, which name the target's files.
struct Wording {
  TargetUse use;
  const fs::path& target_dir;
  fs::path lock_path;

  // `verb` is a writer's ("create", "lock"); a reader names the lock file and the reason alone.
  CompileError lock_file(std::string_view verb, int error) const {
    if (use == TargetUse::kWrite) return write_error(verb, lock_path, error);
    return file_io_error(lock_path, error);
  }
  CompileError found(std::string_view kind) const {
    const std::string text =
        fmt::format("{}: found {}, not a regular file", base::shown_path(lock_path), kind);
    if (use == TargetUse::kWrite) return CompileError::write("failed to lock " + text);
    return CompileError::io(text);
  }
  CompileError unreachable(int error) const {
    if (use == TargetUse::kWrite) return write_error("open", target_dir, error);
    // What a reader of the target reads first: a path that leads to no folder fails as that of
    // the graph in it does, with the same errno.
    return file_io_error(target_dir / kGraphFileName, error);
  }
  CompileError stopped() const {
    if (use == TargetUse::kWrite) {
      return CompileError::stopped(CompileError::write(
          fmt::format("the compile was stopped before it wrote {}", base::shown_path(target_dir))));
    }
    return CompileError::stopped(CompileError::io(
        fmt::format("{}: stopped while a compile was writing it", base::shown_path(target_dir))));
  }
  CompileError busy() const {
    if (use == TargetUse::kWrite) {
      return CompileError::write(fmt::format(
          "failed to lock {}: another compile held it for {} minutes, so this one wrote nothing",
          base::shown_path(target_dir), kTargetLockWait.count()));
    }
    return CompileError::io(fmt::format("{}: a compile held its lock for {} minutes",
                                        base::shown_path(target_dir), kTargetLockWait.count()));
  }
  CompileError kept_changing() const {
    const std::string text =
        fmt::format("{}: its folder was replaced again and again for {} minutes",
                    base::shown_path(target_dir), kTargetLockWait.count());
    if (use == TargetUse::kWrite) return CompileError::write("failed to lock " + text);
    return CompileError::io(text);
  }
};

// The lock file opened for `use`, or none: for a reader of a target without one, and for a
// writer in a folder that takes no new file (`not_created` then says why).
Result<base::UniqueFd, CompileError> open_lock_file(int dir, const Wording& wording,
                                                    int& not_created) {
  const std::string name(kTargetLockFileName);
  // Without following a link and without blocking (a FIFO would wait for a writer): what else
  // stands under the name is no lock of ours.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const bool write = wording.use == TargetUse::kWrite;
  base::UniqueFd fd(write ? ::openat(dir, name.c_str(), O_RDWR | O_CREAT | flags, 0666)
                          : ::openat(dir, name.c_str(), O_RDONLY | flags));
  if (!fd.valid()) {
    const int error = errno;
    struct stat info;
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto kind = other_kind(info.st_mode)) return Err{wording.found(*kind)};
    }
    if (!write) {
      if (error == ENOENT) return base::UniqueFd();
      return Err{wording.lock_file("open", error)};
    }
    if (error != EACCES && error != EROFS) return Err{wording.lock_file("create", error)};
    // A folder that takes no new file (a read-only disk, a folder of another user's): the lock
    // file there is opened to read only, which flock locks all the same on a local disk.
    fd = base::UniqueFd(::openat(dir, name.c_str(), O_RDONLY | flags));
    if (!fd.valid()) {
      if (errno != ENOENT) return Err{wording.lock_file("create", error)};
      not_created = error;
      return base::UniqueFd();
    }
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Err{wording.lock_file("open", errno)};
  if (auto kind = other_kind(info.st_mode)) return Err{wording.found(*kind)};
  return fd;
}

}  // namespace

CompileError HeldTarget::lock_not_created_error() const {
  return write_error("create", target_dir_ / kTargetLockFileName, lock_not_created_);
}

Result<HeldTarget, CompileError> hold_target(const fs::path& target_dir, TargetUse use,
                                             std::stop_token stop, const base::Clock& clock) {
  const Wording wording{use, target_dir, target_dir / kTargetLockFileName};
  const base::Bound wait = base::Bound{stop, std::nullopt, &clock}.within(kTargetLockWait);
  const bool write = use == TargetUse::kWrite;
  for (;;) {
    if (write) VREL_TRY_VOID(create_target_directories(target_dir / kAssetsDirName));
    HeldTarget held;
    held.target_dir_ = target_dir;
    auto dir = base::open_directory(target_dir);
    if (!dir.ok()) return Err{wording.unreachable(dir.error().error_number)};
    held.dir_ = std::move(dir).value();
    base::UniqueFd lock = VREL_TRY(open_lock_file(held.dir(), wording, held.lock_not_created_));
    if (!lock.valid()) return held;
    auto locked = base::lock_within(lock.get(), wait,
                                    write ? base::LockMode::kExclusive : base::LockMode::kShared);
    if (!locked.ok()) {
      if (!base::flock_refused(locked.error())) {
        return Err{wording.lock_file("lock", locked.error())};
      }
      base::log_warn(kCompileLogTarget,
                     "the compiled target's file system takes no file lock: a compile of it must "
                     "not run beside another compile or a reader of it",
                     {{"target", base::shown_path(target_dir)},
                      {"error", base::os_error_text(locked.error())}});
      return held;
    }
    if (*locked == base::Locked::kStopped) return Err{wording.stopped()};
    if (*locked == base::Locked::kBusy) return Err{wording.busy()};
    if (base::path_leads_to(wording.lock_path, lock.get())) {
      held.lock_ = std::move(lock);
      return held;
    }
    // Each new start follows another party's change of the folder; the wait bounds them all.
    if (const base::Bound::Passed passed = wait.passed()) {
      return Err{passed.by_stop ? wording.stopped() : wording.kept_changing()};
    }
  }
}

}  // namespace vrel::runtime::compile
