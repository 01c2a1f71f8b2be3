#include "runtime/storage/local_sync_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json/write.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "runtime/storage/lock_info.h"

namespace vrel::runtime::storage {
namespace {

namespace fs = std::filesystem;
using base::UniqueFd;

StorageError io_error_at(const fs::path& path, int error_number) {
  return io_error(base::file_error(path, error_number));
}

// What stands under a lock's name where a regular file should, as every holder of a lock file
// words it; none for a regular file.
std::optional<StorageError> not_a_lock_file(const fs::path& path, const struct stat& info) {
  auto fault = base::not_a_lock_file(path, info.st_mode);
  if (!fault) return std::nullopt;
  return StorageError::io(std::move(*fault));
}

fs::path lock_path(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".lock");
}

// How long one call may wait, in all, for the flocks of lock files that other parties hold: the
// caller's bound, cut to the cap. Always has a deadline.
base::Bound wait_within(const base::Bound& bound) {
  return bound.within(LocalSyncLock::kFileLockWaitCap);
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

// What a lock's name gives at one moment.
struct Found {
  // None when nothing is there, or something that cannot be opened (`unreadable`).
  std::optional<LockFile> file;
  // The errno of a file there that cannot be opened (no permission); 0 otherwise.
  int unreadable = 0;
};

StorageError too_large(const fs::path& path) {
  return StorageError::io(
      fmt::format("{} is larger than {} bytes", base::shown_path(path), base::kMaxReadBytes));
}

// Opened without blocking, so that a FIFO put under the name cannot hold the call. Something
// that is not a regular file (a FIFO, a directory, a device, a socket, which cannot be opened at
// all) is an error of its own, since no lock record can ever be there; so is a file larger than
// the file layer reads, which no writer of ours made, and a process short of descriptors or
// memory, which says nothing about the file.
StorageResult<Found> open_lock_file(const fs::path& path) {
  auto unreadable = [&](int error_number) -> StorageResult<Found> {
    if (out_of_resources(error_number)) return base::Err{io_error_at(path, error_number)};
    if (error_number == EFBIG) return base::Err{too_large(path)};
    return Found{std::nullopt, error_number};
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int error_number = errno;
    if (error_number == ENOENT) return Found{};
    // Only a file that is there can count as held: a name that cannot be looked at (a lock
    // folder that cannot be searched) says nothing about any lock file.
    if (!VREL_TRY(base::entry_present(path).map_error(io_error))) return Found{};
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
      if (auto fault = not_a_lock_file(path, info)) return base::Err{std::move(*fault)};
    }
    return unreadable(error_number);
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return unreadable(errno);
  if (auto fault = not_a_lock_file(path, info)) return base::Err{std::move(*fault)};
  if (static_cast<std::uint64_t>(info.st_size) > base::kMaxReadBytes) {
    return base::Err{too_large(path)};
  }
  auto text = base::read_open_file(fd.get());
  if (!text.ok()) return unreadable(text.error());
  return Found{LockFile{std::move(fd), std::move(*text)}, 0};
}

// Takes the flock of `file` within `wait` and checks that `path` still gives that file
// (base::hold_lock_file). Every change of an existing lock file is made under this, so two parties
// never both act on the same record: the second finds it changed.
StorageResult<base::LockFileHeld> hold(const LockFile& file, const fs::path& path,
                                       const base::Bound& wait) {
  return base::hold_lock_file(file.fd.get(), path, wait).map_error([&](int error_number) {
    return io_error_at(path, error_number);
  });
}

// The error of a change that could not get its flock in time.
StorageError not_held(base::LockFileHeld held, const fs::path& path) {
  if (held == base::LockFileHeld::kStopped) {
    return StorageError::stopped(StorageError::io(fmt::format(
        "{}: stopped while another party was changing this lock", base::shown_path(path))));
  }
  if (held == base::LockFileHeld::kKeptChanging) {
    return StorageError::io(fmt::format(
        "{}: other parties kept replacing this lock until the time for the call ran out",
        base::shown_path(path)));
  }
  return StorageError::io(fmt::format(
      "{}: another party is changing this lock and has not finished", base::shown_path(path)));
}

// A complete record in one of the file layer's temporaries in the lock directory, removed unless
// it was put under a lock's name. A writer killed before then leaves it to the sweep.
class Temporary {
 public:
  static StorageResult<Temporary> write(const fs::path& dir, std::string_view text) {
    // The directory is on the lock's sweep schedule alone (sweep_if_due).
    auto path = base::write_temporary(dir, text, base::Sweep::kCaller);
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
  // The process's, not this object's: a lock made for a single call lists nothing when another
  // swept the directory lately. Never destroyed: locks may be used from static destructors.
  static base::SweepSchedule* const schedule = new base::SweepSchedule(kSweptDirectories);
  // A directory that is not there yet holds no leftovers; the first use that finds it sweeps it.
  (void)schedule->sweep_if_due(AT_FDCWD, dir_, kSweepInterval, *clock_);
}

StorageResult<bool> LocalSyncLock::do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                              std::string_view execution_id,
                                              const base::Bound& bound) {
  VREL_TRY_VOID(base::create_dirs(dir_).map_error(io_error));
  VREL_TRY_VOID(validate_filename(name));
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const base::Bound wait = wait_within(bound);
  std::optional<Temporary> record;  // written once it is needed, before any flock is taken
  for (;;) {
    Found found = VREL_TRY(open_lock_file(path));
    if (found.unreadable != 0) return false;  // unreadable counts as held
    if (found.file) {
      auto info = read_lock_info(found.file->text);
      if (info.ok() && !info->is_expired(*clock_)) return false;
    }
    if (!record)
      record.emplace(VREL_TRY(Temporary::write(dir_, record_text(execution_id, ttl, *clock_))));
    if (!found.file) return record->link_as(path);
    // Unparsable or expired: replaced by the new record, unless another party changed the file
    // first (then what is there now is judged afresh). A party still busy with this very lock
    // when the wait ends counts as a holder.
    const base::LockFileHeld held = VREL_TRY(hold(*found.file, path, wait));
    if (held == base::LockFileHeld::kChanged) continue;
    if (held != base::LockFileHeld::kHeld) return false;
    VREL_TRY_VOID(record->rename_to(path));
    return true;
  }
}

StorageResult<void> LocalSyncLock::do_release(std::string_view name, const base::Bound& bound) {
  VREL_TRY_VOID(validate_filename(name));
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const base::Bound wait = wait_within(bound);
  for (;;) {
    Found found = VREL_TRY(open_lock_file(path));
    if (!found.file && found.unreadable == 0)
      return {};  // nothing there; the directory is not made
    if (found.file) {
      const base::LockFileHeld held = VREL_TRY(hold(*found.file, path, wait));
      if (held == base::LockFileHeld::kChanged) continue;
      if (held != base::LockFileHeld::kHeld) return base::Err{not_held(held, path)};
    }
    // A file that cannot be opened no acquirer takes over (it counts as held), so it needs no
    // flock.
    VREL_TRY(base::remove_file(path).map_error(io_error));
    return {};
  }
}

StorageResult<bool> LocalSyncLock::do_release_if_held(std::string_view name,
                                                      std::string_view holder_id,
                                                      const base::Bound& bound) {
  VREL_TRY_VOID(validate_filename(name));
  // No directory: no lock was ever taken here. One that cannot be looked at is no answer.
  if (!VREL_TRY(base::path_present(dir_).map_error(io_error))) return true;
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const base::Bound wait = wait_within(bound);
  for (;;) {
    Found found = VREL_TRY(open_lock_file(path));
    if (found.unreadable != 0) return base::Err{io_error_at(path, found.unreadable)};
    if (!found.file) return true;
    auto info = read_lock_info(found.file->text);
    if (!info.ok() || info->execution_id != holder_id) return false;
    const base::LockFileHeld held = VREL_TRY(hold(*found.file, path, wait));
    if (held == base::LockFileHeld::kChanged) continue;
    if (held != base::LockFileHeld::kHeld) return base::Err{not_held(held, path)};
    VREL_TRY(base::remove_file(path).map_error(io_error));
    return true;
  }
}

StorageResult<bool> LocalSyncLock::do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                                            std::string_view holder_id, const base::Bound& bound) {
  VREL_TRY_VOID(validate_filename(name));
  if (const base::Bound::Passed passed = bound.passed()) {
    if (passed.by_stop)
      return base::Err{StorageError::stopped(StorageError::io("renewal cancelled"))};
    return base::Err{StorageError::io("the time for the renewal has run out")};
  }
  if (!VREL_TRY(base::path_present(dir_).map_error(io_error))) return false;
  sweep_if_due();
  const fs::path path = lock_path(dir_, name);
  const base::Bound wait = wait_within(bound);
  std::optional<Temporary> record;
  for (;;) {
    Found found = VREL_TRY(open_lock_file(path));
    if (found.unreadable != 0) return base::Err{io_error_at(path, found.unreadable)};
    if (!found.file) return false;
    auto info = read_lock_info(found.file->text);
    if (!info.ok() || info->execution_id != holder_id) return false;
    // The record's time is taken before any wait for the flock, so the record never runs later
    // than the renewal its holder counts on.
    if (!record)
      record.emplace(VREL_TRY(Temporary::write(dir_, record_text(holder_id, ttl, *clock_))));
    const base::LockFileHeld held = VREL_TRY(hold(*found.file, path, wait));
    if (held == base::LockFileHeld::kChanged) continue;
    if (held != base::LockFileHeld::kHeld) return base::Err{not_held(held, path)};
    VREL_TRY_VOID(record->rename_to(path));
    return true;
  }
}

}  // namespace vrel::runtime::storage
