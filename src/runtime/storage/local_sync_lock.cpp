#include "runtime/storage/local_sync_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/json/write.h"
#include "runtime/storage/lock_info.h"

namespace vrel::runtime::storage {
namespace {

StorageError io_error(base::FileError e) { return StorageError::io(std::move(e.message)); }

// Holds an exclusive flock on the lock directory, so that reading, judging, deleting and
// re-creating a lock file is one step for every acquirer, in this process or another.
class DirectoryLock {
 public:
  static StorageResult<DirectoryLock> take(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Err{io_error(base::file_error(dir, errno))};
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Err{io_error(base::file_error(dir, err))};
    }
    return DirectoryLock(fd);
  }
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Every write of the lock directory removes the temporaries that killed writers left there, by
// the file layer's rule. The directory holds only the locks held now, so a listing is cheap.
void sweep(const std::filesystem::path& dir) {
  (void)base::remove_stale_temporaries(AT_FDCWD, dir);
}

// Makes the lock file appear with its whole record: the record goes to a private file that is
// then linked under the lock's name, which fails when a file is already there. The private file
// is one of the file layer's temporaries, so the one a writer killed before the link leaves is
// swept like any other.
StorageResult<bool> create_with_record(const std::filesystem::path& dir,
                                       const std::filesystem::path& path, std::string_view record) {
  auto temp = base::write_temporary(dir, record);
  if (!temp.ok()) return base::Err{io_error(base::file_error(dir, temp.error()))};
  int rc = ::link(temp->c_str(), path.c_str());
  int err = errno;
  (void)base::remove_file(*temp);
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return base::Err{io_error(base::file_error(path, err))};
}

}  // namespace

StorageResult<bool> LocalSyncLock::acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                           std::string_view execution_id) {
  VREL_TRY_VOID(base::create_dirs(dir_).map_error(io_error));
  VREL_TRY_VOID(validate_filename(name));
  std::filesystem::path path = dir_ / (std::string(name) + ".lock");
  DirectoryLock guard = VREL_TRY(DirectoryLock::take(dir_));

  if (base::path_exists(path)) {
    auto text = base::read_named_file(path);
    if (!text.ok()) return false;  // unreadable counts as held
    auto info = read_lock_info(*text);
    if (info.ok() && !info->is_expired(*clock_)) return false;
    // Unparsable or expired: take it over. Someone releasing meanwhile is fine too.
    VREL_TRY(base::remove_file(path).map_error(io_error));
  }

  sweep(dir_);
  LockInfo record = LockInfo::taken_now(execution_id, ttl, *clock_);
  return create_with_record(dir_, path, base::json::dump_state(to_json(record)));
}

StorageResult<void> LocalSyncLock::release(std::string_view name) {
  VREL_TRY_VOID(validate_filename(name));
  VREL_TRY(base::remove_file(dir_ / (std::string(name) + ".lock")).map_error(io_error));
  sweep(dir_);
  return {};
}

StorageResult<bool> LocalSyncLock::release_if_held(std::string_view name,
                                                   std::string_view holder_id) {
  VREL_TRY_VOID(validate_filename(name));
  std::filesystem::path path = dir_ / (std::string(name) + ".lock");
  if (!base::path_exists(dir_)) return true;  // no lock was ever taken here
  DirectoryLock guard = VREL_TRY(DirectoryLock::take(dir_));
  if (!base::path_exists(path)) return true;
  std::string text = VREL_TRY(base::read_named_file(path).map_error(io_error));
  auto info = read_lock_info(text);
  if (!info.ok() || info->execution_id != holder_id) return false;
  VREL_TRY(base::remove_file(path).map_error(io_error));
  sweep(dir_);
  return true;
}

StorageResult<bool> LocalSyncLock::renew(std::string_view name, std::chrono::nanoseconds ttl,
                                         std::string_view holder_id, const CallBound& bound) {
  VREL_TRY_VOID(validate_filename(name));
  // Local calls take moments (the flock is held only while a record is judged and rewritten):
  // the bound is looked at once, before anything is done.
  if (bound.stop.stop_requested()) return base::Err{StorageError::io("renewal cancelled")};
  if (bound.deadline && base::system_clock().monotonic() >= *bound.deadline) {
    return base::Err{StorageError::io("the time for the renewal has run out")};
  }
  std::filesystem::path path = dir_ / (std::string(name) + ".lock");
  if (!base::path_exists(dir_)) return false;
  DirectoryLock guard = VREL_TRY(DirectoryLock::take(dir_));
  if (!base::path_exists(path)) return false;
  std::string text = VREL_TRY(base::read_named_file(path).map_error(io_error));
  auto info = read_lock_info(text);
  if (!info.ok() || info->execution_id != holder_id) return false;
  sweep(dir_);
  // Replaced whole by a rename: an acquirer that does not wait for the flock (none does) or a
  // crash midway still finds a complete record. Not flushed: the flock is held meanwhile, and a
  // flush here would make every acquire, renewal and release of every asset wait for the disk.
  // A record that a power loss leaves empty or torn does not parse, which an acquirer judges
  // like any unparsable record (taken over) and the holder's renewal as taken over (false).
  LockInfo record = LockInfo::taken_now(holder_id, ttl, *clock_);
  VREL_TRY(
      base::replace_named_file(path, base::json::dump_state(to_json(record)), base::Flush::kNone)
          .map_error(io_error));
  return true;
}

}  // namespace vrel::runtime::storage
