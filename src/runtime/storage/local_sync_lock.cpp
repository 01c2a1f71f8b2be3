#include "runtime/storage/local_sync_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json/write.h"
#include "base/unique_fd.h"
#include "runtime/storage/lock_info.h"

namespace vrel::runtime::storage {
namespace {

namespace fs = std::filesystem;
using base::UniqueFd;

// The first pause between two tries at a busy flock, doubled after each try up to the longest.
constexpr std::chrono::nanoseconds kFirstPause = std::chrono::microseconds(100);
constexpr std::chrono::nanoseconds kLongestPause = std::chrono::milliseconds(10);

StorageError io_error(base::FileError e) { return StorageError::io(std::move(e.message)); }

StorageError io_error_at(const fs::path& path, int error_number) {
  return io_error(base::file_error(path, error_number));
}

fs::path lock_path(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".lock");
}

// How long one call may wait, in all, for the flocks of lock files that other parties hold.
struct Wait {
  base::Clock::MonoTime deadline;
  std::stop_token stop;
};

Wait wait_within(const CallBound& bound) {
  auto deadline = base::system_clock().monotonic() + LocalSyncLock::kFileLockWaitCap;
  if (bound.deadline && *bound.deadline < deadline) deadline = *bound.deadline;
  return {deadline, bound.stop};
}

// The file that a lock's name gives at one moment, open, so that it stays that file whatever
// happens to the name, and its record's text. The text is the file's for good: no writer of ours
// ever changes a lock file in place.
struct LockFile {
  UniqueFd fd;
  std::string text;
};

// A failure that says nothing about the file, only that the process is short of resources.
bool out_of_resources(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM;
}

// What `path` names now: none when nothing is there; the errno when it cannot be read as a file
// (a directory under the name, no permission). Opened without blocking, so that a FIFO put under
// the name cannot hold the call.
base::Result<std::optional<LockFile>, int> open_lock_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<LockFile>();
    return base::Err{errno};
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return base::Err{errno};
  if (S_ISDIR(info.st_mode)) return base::Err{EISDIR};
  if (!S_ISREG(info.st_mode)) return base::Err{EINVAL};
  std::string text = VREL_TRY(base::read_open_file(fd.get()));
  return std::optional<LockFile>(LockFile{std::move(fd), std::move(text)});
}

enum class Hold {
  // The flock is ours and the name still gives the file: nobody else can change the lock now.
  kHeld,
  // Another party replaced or removed the file meanwhile: look again at what the name gives.
  kChanged,
  // Another party holds the flock and did not let go within the call's wait.
  kBusy,
  kStopped,
};

// Takes the flock of `file` (without blocking, tried again after short pauses within `wait`),
// then checks that `path` still gives that file. Every change of an existing lock file is made
// under this, so two parties never both act on the same record: the second finds it changed.
StorageResult<Hold> hold(const LockFile& file, const fs::path& path, const Wait& wait) {
  const base::Clock& clock = base::system_clock();
  std::chrono::nanoseconds pause = kFirstPause;
  while (::flock(file.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Err{io_error_at(path, errno)};
    if (wait.stop.stop_requested()) return Hold::kStopped;
    const auto now = clock.monotonic();
    if (now >= wait.deadline) return Hold::kBusy;
    if (!base::wait_until(clock, std::min(now + pause, wait.deadline), wait.stop)) {
      return Hold::kStopped;
    }
    pause = std::min(pause * 2, kLongestPause);
  }
  struct stat open_info;
  struct stat named_info;
  if (::fstat(file.fd.get(), &open_info) == 0 && ::stat(path.c_str(), &named_info) == 0 &&
      open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino) {
    return Hold::kHeld;
  }
  // Each new look follows another party's change; the wait bounds them all the same.
  return clock.monotonic() >= wait.deadline ? Hold::kBusy : Hold::kChanged;
}

// The error of a change that could not get its flock in time.
StorageError not_held(Hold held, const fs::path& path) {
  if (held == Hold::kStopped) {
    return StorageError::io(
        fmt::format("{}: stopped while another party was changing this lock", path.string()));
  }
  return StorageError::io(
      fmt::format("{}: another party is changing this lock and has not finished", path.string()));
}

// A complete record in one of the file layer's temporaries in the lock directory, removed unless
// it was put under a lock's name. A writer killed before then leaves it to the sweep.
class Temporary {
 public:
  static StorageResult<Temporary> write(const fs::path& dir, std::string_view text) {
    auto path = base::write_temporary(dir, text);
    if (!path.ok()) return base::Err{io_error_at(dir, path.error())};
    return Temporary(std::move(*path));
  }
  Temporary(Temporary&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (!path_.empty()) (void)base::remove_file(path_);
  }

  // Links the record under `path`, which fails when any file is there already: the one way a new
  // lock file appears, always with its whole record. True when created; false when another
  // acquirer was faster.
  StorageResult<bool> link_as(const fs::path& path) {
    if (::link(path_.c_str(), path.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    return base::Err{io_error_at(path, errno)};
  }

  // Puts the record under `path` in place of the file there, in one step: a reader meets the old
  // file or the new one. Not flushed, so no lock operation waits for the disk; a record that a
  // power loss leaves empty or torn does not parse, which an acquirer takes over like any
  // unparsable record and its holder's renewal finds taken over.
  StorageResult<void> rename_to(const fs::path& path) {
    if (::rename(path_.c_str(), path.c_str()) != 0) return base::Err{io_error_at(path, errno)};
    path_.clear();
    return {};
  }

 private:
  explicit Temporary(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string record_text(std::string_view holder, std::chrono::nanoseconds ttl,
                        const base::Clock& clock) {
  return base::json::dump_state(to_json(LockInfo::taken_now(holder, ttl, clock)));
}

}  // namespace

void LocalSyncLock::sweep_if_due() {
  const MonoRep now = clock_->monotonic().time_since_epoch().count();
  MonoRep due = next_sweep_.load();
  if (now < due) return;
  // A directory that is not there yet holds no leftovers; the first use that finds it sweeps it.
  if (!base::path_exists(dir_)) return;
  const MonoRep interval =
      std::chrono::duration_cast<base::Clock::MonoTime::duration>(kSweepInterval).count();
  // One of the operations that find the sweep due makes it; the others go on at once.
  if (!next_sweep_.compare_exchange_strong(due, now + interval)) return;
  (void)base::remove_stale_temporaries(AT_FDCWD, dir_);
}

StorageResult<bool> LocalSyncLock::acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                           std::string_view execution_id, const CallBound& bound) {
  VREL_TRY_VOID(base::create_dirs(dir_).map_error(io_error));
  VREL_TRY_VOID(validate_filename(name));
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const Wait wait = wait_within(bound);
  std::optional<Temporary> record;  // written once it is needed, before any flock is taken
  for (;;) {
    auto found = open_lock_file(path);
    if (!found.ok() && out_of_resources(found.error())) {
      return base::Err{io_error_at(path, found.error())};
    }
    if (!found.ok()) return false;  // unreadable counts as held
    if (*found) {
      auto info = read_lock_info((*found)->text);
      if (info.ok() && !info->is_expired(*clock_)) return false;
    }
    if (!record)
      record.emplace(VREL_TRY(Temporary::write(dir_, record_text(execution_id, ttl, *clock_))));
    if (!*found) return record->link_as(path);
    // Unparsable or expired: replaced by the new record, unless another party changed the file
    // first (then what is there now is judged afresh). A party still busy with this very lock
    // when the wait ends counts as a holder.
    const Hold held = VREL_TRY(hold(**found, path, wait));
    if (held == Hold::kChanged) continue;
    if (held != Hold::kHeld) return false;
    VREL_TRY_VOID(record->rename_to(path));
    return true;
  }
}

StorageResult<void> LocalSyncLock::release(std::string_view name, const CallBound& bound) {
  VREL_TRY_VOID(validate_filename(name));
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const Wait wait = wait_within(bound);
  for (;;) {
    auto found = open_lock_file(path);
    if (found.ok() && !*found) return {};  // nothing to release; the directory is not made
    if (found.ok()) {
      const Hold held = VREL_TRY(hold(**found, path, wait));
      if (held == Hold::kChanged) continue;
      if (held != Hold::kHeld) return base::Err{not_held(held, path)};
    }
    // What cannot be opened as a file no acquirer takes over (it counts as held), so it needs
    // no flock; removing it fails for a directory as before.
    VREL_TRY(base::remove_file(path).map_error(io_error));
    return {};
  }
}

StorageResult<bool> LocalSyncLock::release_if_held(std::string_view name,
                                                   std::string_view holder_id,
                                                   const CallBound& bound) {
  VREL_TRY_VOID(validate_filename(name));
  if (!base::path_exists(dir_)) return true;  // no lock was ever taken here
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const Wait wait = wait_within(bound);
  for (;;) {
    auto found = open_lock_file(path);
    if (!found.ok()) return base::Err{io_error_at(path, found.error())};
    if (!*found) return true;
    auto info = read_lock_info((*found)->text);
    if (!info.ok() || info->execution_id != holder_id) return false;
    const Hold held = VREL_TRY(hold(**found, path, wait));
    if (held == Hold::kChanged) continue;
    if (held != Hold::kHeld) return base::Err{not_held(held, path)};
    VREL_TRY(base::remove_file(path).map_error(io_error));
    return true;
  }
}

StorageResult<bool> LocalSyncLock::renew(std::string_view name, std::chrono::nanoseconds ttl,
                                         std::string_view holder_id, const CallBound& bound) {
  VREL_TRY_VOID(validate_filename(name));
  if (bound.stop.stop_requested()) return base::Err{StorageError::io("renewal cancelled")};
  if (bound.deadline && base::system_clock().monotonic() >= *bound.deadline) {
    return base::Err{StorageError::io("the time for the renewal has run out")};
  }
  if (!base::path_exists(dir_)) return false;
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const Wait wait = wait_within(bound);
  std::optional<Temporary> record;
  for (;;) {
    auto found = open_lock_file(path);
    if (!found.ok()) return base::Err{io_error_at(path, found.error())};
    if (!*found) return false;
    auto info = read_lock_info((*found)->text);
    if (!info.ok() || info->execution_id != holder_id) return false;
    // The record's time is taken before any wait for the flock, so the record never runs later
    // than the renewal its holder counts on.
    if (!record)
      record.emplace(VREL_TRY(Temporary::write(dir_, record_text(holder_id, ttl, *clock_))));
    const Hold held = VREL_TRY(hold(**found, path, wait));
    if (held == Hold::kChanged) continue;
    if (held != Hold::kHeld) return base::Err{not_held(held, path)};
    VREL_TRY_VOID(record->rename_to(path));
    return true;
  }
}

}  // namespace vrel::runtime::storage
