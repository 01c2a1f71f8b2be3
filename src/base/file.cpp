#include "base/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace vrel::base {
namespace {

Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{errno};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The C interface would cut such a path at the NUL and act on another file.
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// A fresh temporary file in `dir` (empty for the directory of dir_fd itself). The name carries
// no part of the target's own name, so that a target whose name is as long as the file system
// allows still gets one.
Result<UniqueFd, int> create_temporary(int dir_fd, const std::filesystem::path& dir,
                                       std::filesystem::path& temp) {
  // Cut at the NUL, the name could be one that always exists.
  if (holds_nul(dir)) return Err{EINVAL};
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temp = dir / fmt::format(".vrel-tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) return fd;
    // Left behind by a killed process that had this process id before.
    if (errno == EEXIST || errno == EINTR) continue;
    return Err{errno};
  }
  return Err{EEXIST};
}

// The names of temporary files: a prefix, the writer's process id, a dash and a counter, then
// a suffix.
struct TemporaryForm {
  std::string_view prefix;
  std::string_view suffix;
};
constexpr TemporaryForm kTemporaryForms[] = {{".vrel-tmp-", ""}, {".acquire-", ".tmp"}};

// The process id in "<pid>-<n>"; none for any other text.
std::optional<pid_t> writer_and_counter(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return std::nullopt;
  const std::string_view pid_text = text.substr(0, dash);
  const std::string_view counter = text.substr(dash + 1);
  for (char c : counter) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// The writer's process id in a temporary file's name; none for any other name.
std::optional<pid_t> temporary_writer(std::string_view name) {
  for (const TemporaryForm& form : kTemporaryForms) {
    if (name.size() >= form.prefix.size() + form.suffix.size() && name.starts_with(form.prefix) &&
        name.ends_with(form.suffix)) {
      return writer_and_counter(
          name.substr(form.prefix.size(), name.size() - form.prefix.size() - form.suffix.size()));
    }
  }
  return std::nullopt;
}

// Only ESRCH says that no such process runs; EPERM is a process of another user.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Sweeps `dir` when this process has not swept it for kStaleTemporaryAge, so a long run sees the
// leftovers of writers killed meanwhile, at the cost of one stat per write.
void sweep_now_and_then(int dir_fd, const std::filesystem::path& dir) {
  // Never destroyed: files may be written from static destructors.
  static SweepSchedule* const schedule = new SweepSchedule();
  (void)schedule->sweep_if_due(dir_fd, dir, kStaleTemporaryAge, system_clock());
}

// Removes the temporaries in `dir` whose writers are gone: judged by process id and `min_age`
// when given, all of them when not (the caller holds the lock every writer there holds).
std::size_t sweep_temporaries(int dir_fd, const std::filesystem::path& dir,
                              std::optional<std::chrono::seconds> min_age) {
  UniqueFd fd(::openat(dir_fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  // The listing gets a descriptor of its own; `fd` stays for the removals.
  const int copy = ::dup(fd.get());
  if (copy < 0) return 0;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return 0;
  }
  const pid_t self = ::getpid();
  const time_t now = ::time(nullptr);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const auto writer = temporary_writer(entry->d_name);
    if (!writer) continue;
    if (min_age && (*writer == self || process_runs(*writer))) continue;
    struct stat info;
    if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    if (min_age && now - info.st_mtime < min_age->count()) continue;
    if (::unlinkat(fd.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(int dir_fd, const std::filesystem::path& dir,
                                     std::chrono::seconds min_age) {
  return sweep_temporaries(dir_fd, dir, min_age);
}

std::size_t remove_temporaries_of_ended_writers(int dir_fd, const std::filesystem::path& dir) {
  return sweep_temporaries(dir_fd, dir, std::nullopt);
}

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(::strerror_r(error_number, buf, sizeof buf));
}

std::string os_error_text_with_code(int error_number) {
  return fmt::format("{} (os error {})", os_error_text(error_number), error_number);
}

FileError file_error(const std::filesystem::path& path, int error_number) {
  return FileError{error_number,
                   fmt::format("{}: {}", shown_path(path), os_error_text(error_number))};
}

std::string ReadError::text() const {
  return refusal.empty() ? fmt::format("{}: {}", path, os_error_text(error_number)) : refusal;
}

namespace {

// An open file's content: from its start when `from_start` (its own offset left alone), else from
// its own offset on. EFBIG once it holds more than kMaxReadBytes.
Result<std::string, int> read_rest(int fd, bool from_start) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return Err{errno};
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (size > kMaxReadBytes) return Err{EFBIG};
  // Sized from the file's length, plus room to notice that it grew meanwhile.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (have > kMaxReadBytes) return Err{EFBIG};
      text.resize(std::min<size_t>(text.size() * 2, kMaxReadBytes + 1));
    }
    ssize_t got =
        from_start ? ::pread(fd, text.data() + have, text.size() - have, static_cast<off_t>(have))
                   : ::read(fd, text.data() + have, text.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err{errno};
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have > kMaxReadBytes) return Err{EFBIG};
  text.resize(have);
  return text;
}

ReadError refused(int error_number, std::string text) {
  return ReadError{error_number, std::move(text), {}};
}

ReadError failed(const std::filesystem::path& path, int error_number) {
  return ReadError{error_number, {}, shown_path(path)};
}

ReadError too_large(const std::filesystem::path& path) {
  return refused(EFBIG, fmt::format("{} is larger than {} bytes", shown_path(path), kMaxReadBytes));
}

}  // namespace

Result<std::string, ReadError> read_file(const std::filesystem::path& path) {
  return read_file_at(AT_FDCWD, path, path);
}

Result<std::string, ReadError> read_file_at(int dir_fd, const std::filesystem::path& name,
                                            const std::filesystem::path& path) {
  if (holds_nul(name)) {
    return Err{
        refused(EINVAL, fmt::format("{}: the path holds a NUL character", shown_path(path)))};
  }
  // Without blocking: a FIFO would wait in open for a writer that may never come.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Err{failed(path, errno)};
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Err{failed(path, errno)};
  // A directory keeps the operating system's own word for it.
  if (S_ISDIR(info.st_mode)) return Err{failed(path, EISDIR)};
  if (!S_ISREG(info.st_mode)) {
    return Err{refused(EINVAL, fmt::format("{} is not a regular file", shown_path(path)))};
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxReadBytes) return Err{too_large(path)};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Err{failed(path, errno)};
  }
  auto text = read_rest(fd.get(), false);
  if (!text.ok()) {
    if (text.error() == EFBIG) return Err{too_large(path)};
    return Err{failed(path, text.error())};
  }
  return std::move(text).value();
}

Result<std::string, int> read_open_file(int fd) { return read_rest(fd, true); }

Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                               Flush flush) {
  return replace_file_at(AT_FDCWD, path, bytes, flush);
}

Result<void, int> replace_file_at(int dir_fd, const std::filesystem::path& name,
                                  std::string_view bytes, Flush flush) {
  if (holds_nul(name)) return Err{EINVAL};
  const std::filesystem::path temp =
      VREL_TRY(write_temporary_at(dir_fd, name.parent_path(), bytes, Sweep::kFileLayer, flush));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Err{error};
  }
  return {};
}

FileResult<void> replace_files(const std::filesystem::path& dir, std::span<const NamedBytes> files,
                               const Bound& bound) {
  if (files.empty()) return {};
  if (holds_nul(dir)) return Err{file_error(dir, EINVAL)};
  // Open to read, not as a path only: the flush of the file system needs a descriptor of it.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return Err{file_error(dir, errno)};
  sweep_now_and_then(dir_fd.get(), ".");

  // The temporaries not renamed into place go when this returns, whatever ended it.
  std::vector<std::filesystem::path> temporaries;
  std::size_t renamed = 0;
  struct RemoveLeft {
    int dir_fd;
    const std::vector<std::filesystem::path>& temporaries;
    const std::size_t& renamed;
    ~RemoveLeft() {
      for (std::size_t i = renamed; i < temporaries.size(); ++i) {
        ::unlinkat(dir_fd, temporaries[i].c_str(), 0);
      }
    }
  } remove_left{dir_fd.get(), temporaries, renamed};

  // The first failure ends the writing; the files before it are still put in place.
  std::optional<FileError> failure;
  const auto fail = [&failure](std::filesystem::path path, int error) {
    failure = file_error(path, error);
  };
  temporaries.reserve(files.size());
  for (const NamedBytes& file : files) {
    const std::filesystem::path path = dir / file.name;
    if (file.name.empty() || file.name == "." || file.name == ".." ||
        file.name.find('/') != std::string::npos || holds_nul(file.name)) {
      fail(path, EINVAL);
      break;
    }
    // Swept above; a single file's own data is flushed with it, many files' at once below.
    auto temp = write_temporary_at(dir_fd.get(), {}, file.bytes, Sweep::kCaller,
                                   files.size() > 1 ? Flush::kNone : Flush::kData);
    if (!temp.ok()) {
      fail(path, temp.error());
      break;
    }
    temporaries.push_back(std::move(temp).value());
  }
  if (temporaries.empty()) return Err{std::move(*failure)};
  if (bound.passed()) return Err{file_error(dir, ECANCELED)};
  // syncfs writes back every file of the file system and waits for them: for many new files,
  // one wait where fdatasync of each would wait for the disk once per file.
  if (files.size() > 1 && ::syncfs(dir_fd.get()) != 0) return Err{file_error(dir, errno)};
  if (bound.passed()) return Err{file_error(dir, ECANCELED)};
  for (; renamed < temporaries.size(); ++renamed) {
    if (::renameat(dir_fd.get(), temporaries[renamed].c_str(), dir_fd.get(),
                   files[renamed].name.c_str()) != 0) {
      return Err{file_error(dir / files[renamed].name, errno)};
    }
  }
  if (failure) return Err{std::move(*failure)};
  return {};
}

Result<std::filesystem::path, int> write_temporary(const std::filesystem::path& dir,
                                                   std::string_view bytes, Sweep sweep) {
  return write_temporary_at(AT_FDCWD, dir, bytes, sweep, Flush::kNone);
}

Result<std::filesystem::path, int> write_temporary_at(int dir_fd, const std::filesystem::path& dir,
                                                      std::string_view bytes, Sweep sweep,
                                                      Flush flush) {
  if (holds_nul(dir)) return Err{EINVAL};
  if (sweep == Sweep::kFileLayer) sweep_now_and_then(dir_fd, dir.empty() ? "." : dir);
  std::filesystem::path temp;
  UniqueFd fd = VREL_TRY(create_temporary(dir_fd, dir, temp));
  auto written = write_all(fd.get(), bytes);
  int error = written.ok() ? 0 : written.error();
  if (error == 0 && flush == Flush::kData && ::fdatasync(fd.get()) != 0) error = errno;
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Err{error};
  }
  return temp;
}

bool SweepSchedule::sweep_if_due(int dir_fd, const std::filesystem::path& dir,
                                 std::chrono::nanoseconds interval, const Clock& clock) {
  struct statx info;
  if (::statx(dir_fd, dir.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return false;
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  const Key key{info.stx_dev_major, info.stx_dev_minor, info.stx_ino,
                born ? info.stx_btime.tv_sec : 0, born ? info.stx_btime.tv_nsec : 0};
  const Clock::MonoTime now = clock.monotonic();
  {
    std::lock_guard lock(mutex_);
    auto it = due_.find(key);
    // One of the callers that find the sweep due makes it; the others go on at once.
    if (it != due_.end() && it->second.clock == &clock && now < it->second.at) return false;
    if (it == due_.end() && due_.size() >= capacity_) {
      due_.erase(std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      }));
    }
    due_[key] = {&clock, now + interval};
  }
  (void)remove_stale_temporaries(dir_fd, dir);
  return true;
}

const char* path_text_fault(std::string_view text) {
  if (text.empty()) return "empty path";
  if (text.find('\0') != std::string_view::npos) return "embedded null character in path";
  return nullptr;
}

FileResult<void> check_usable_path(const std::filesystem::path& path) {
  if (auto kind = not_a_path(path)) {
    const bool too_long = kind->starts_with(fmt::format("{} of ", kTooLongKind));
    return Err{file_error(path, too_long ? ENAMETOOLONG : EINVAL)};
  }
  return {};
}

FileResult<void> create_dirs(const std::filesystem::path& dir) {
  // A key or a token written where a folder's path belongs would be made into folders named with
  // its text, for whoever lists the folder above to read; one too long for a path, into folders
  // named with as much of it as fits. Refused before anything is made.
  VREL_TRY_VOID(check_usable_path(dir));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return {};
  if (ec.value() == EEXIST) {
    // The operating system says only "File exists" for a symbolic link to nothing on the way:
    // say what is there.
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : dir) {
      prefix /= part;
      auto entry = entry_present(prefix);
      auto target = path_present(prefix);
      if (entry.ok() && *entry && target.ok() && !*target) {
        return Err{FileError{
            EEXIST, prefix == dir
                        ? fmt::format("{}: is a symbolic link to nothing", shown_path(dir))
                        : fmt::format("{}: {} is a symbolic link to nothing", shown_path(dir),
                                      shown_path(prefix))}};
      }
    }
  }
  return Err{file_error(dir, ec.value())};
}

FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Err{file_error(path, errno)};
  if (auto written = write_all(fd.get(), bytes); !written.ok()) {
    return Err{file_error(path, written.error())};
  }
  if (::close(fd.release()) != 0) return Err{file_error(path, errno)};
  return {};
}

FileResult<std::string> read_named_file(const std::filesystem::path& path) {
  return read_file(path).map_error([](const ReadError& error) {
    return FileError{error.error_number, error.text()};
  });
}

FileResult<void> replace_named_file(const std::filesystem::path& path, std::string_view bytes,
                                    Flush flush) {
  return replace_file(path, bytes, flush).map_error(file_error_for(path));
}

FileResult<std::string> read_text_file(const std::filesystem::path& path) {
  std::string text = VREL_TRY(read_named_file(path));
  if (find_invalid_utf8(text)) {
    return Err{FileError{EILSEQ, fmt::format("{}: file is not valid UTF-8", shown_path(path))}};
  }
  return text;
}

bool file_holds_at(int dir_fd, const std::filesystem::path& name, std::string_view bytes) {
  // Without blocking, and read only once known to be a regular file: a FIFO there would wait for
  // a writer, and a device would never end.
  UniqueFd current_fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (!current_fd.valid() || ::fstat(current_fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<size_t>(info.st_size) != bytes.size()) {
    return false;
  }
  std::string current(bytes.size(), '\0');
  size_t have = 0;
  while (have < current.size()) {
    ssize_t got = ::pread(current_fd.get(), current.data() + have, current.size() - have,
                          static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  return have == current.size() && current == bytes;
}

Result<void, int> replace_file_unless_same_at(int dir_fd, const std::filesystem::path& name,
                                              std::string_view bytes, Flush flush) {
  if (file_holds_at(dir_fd, name, bytes)) return {};
  return replace_file_at(dir_fd, name, bytes, flush);
}

namespace {

// What refuse_flock_for_tests set: 0, or the errno every flock then fails with.
std::atomic<int> refused_flock{0};

int try_flock(int fd, int operation) {
  if (const int error = refused_flock.load(std::memory_order_relaxed); error != 0) {
    errno = error;
    return -1;
  }
  return ::flock(fd, operation);
}

}  // namespace

Result<Locked, int> lock_within(int fd, const Bound& wait, LockMode mode) {
  // Short at first, since most holders let go within microseconds; never so long that a freed
  // lock waits for its next holder for more than a moment.
  constexpr std::chrono::nanoseconds kFirstPause = std::chrono::microseconds(100);
  constexpr std::chrono::nanoseconds kLongestPause = std::chrono::milliseconds(10);
  const int operation = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  std::chrono::nanoseconds pause = kFirstPause;
  while (try_flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Err{errno};
    if (const Bound::Passed passed = wait.passed()) {
      return passed.by_stop ? Locked::kStopped : Locked::kBusy;
    }
    if (!wait.pause(pause)) return Locked::kStopped;
    pause = std::min(pause * 2, kLongestPause);
  }
  return Locked::kHeld;
}

bool path_leads_to(const std::filesystem::path& path, int fd) {
  struct stat open_info;
  struct stat named_info;
  return !holds_nul(path) && ::fstat(fd, &open_info) == 0 &&
         ::stat(path.c_str(), &named_info) == 0 && open_info.st_dev == named_info.st_dev &&
         open_info.st_ino == named_info.st_ino;
}

Result<LockFileHeld, int> hold_lock_file(int fd, const std::filesystem::path& path,
                                         const Bound& wait, LockMode mode) {
  const Locked locked = VREL_TRY(lock_within(fd, wait, mode));
  if (locked == Locked::kStopped) return LockFileHeld::kStopped;
  if (locked == Locked::kBusy) return LockFileHeld::kBusy;
  if (path_leads_to(path, fd)) return LockFileHeld::kHeld;
  // Each new look follows another party's change; the caller's one wait bounds them all.
  if (const Bound::Passed passed = wait.passed()) {
    return passed.by_stop ? LockFileHeld::kStopped : LockFileHeld::kKeptChanging;
  }
  return LockFileHeld::kChanged;
}

bool flock_held_exclusive(int fd) {
  int tried;
  while ((tried = try_flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (tried == 0) {
    (void)::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

std::optional<std::string> not_a_lock_file(const std::filesystem::path& path, unsigned mode) {
  std::string_view kind;
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISLNK(mode)) {
    kind = "a symbolic link";
  } else if (S_ISDIR(mode)) {
    kind = "a directory";
  } else if (S_ISFIFO(mode)) {
    kind = "a FIFO";
  } else if (S_ISSOCK(mode)) {
    kind = "a socket";
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    kind = "a device";
  } else {
    kind = "a file that is not a regular file";
  }
  return fmt::format("{}: found {}, not a regular file", shown_path(path), kind);
}

bool flock_refused(int error_number) {
  return error_number == ENOLCK || error_number == EOPNOTSUPP || error_number == ENOSYS ||
         error_number == EBADF;
}

void refuse_flock_for_tests(int error_number) {
  refused_flock.store(error_number, std::memory_order_relaxed);
}

FileResult<UniqueFd> open_directory(const std::filesystem::path& dir) {
  return open_directory_at(AT_FDCWD, dir, dir);
}

FileResult<UniqueFd> open_directory_at(int dir_fd, const std::filesystem::path& name,
                                       const std::filesystem::path& shown) {
  if (holds_nul(name)) return Err{file_error(shown, EINVAL)};
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Err{file_error(shown, errno)};
  return fd;
}

namespace {

FileResult<bool> present(const std::filesystem::path& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return true;
  if (errno == ENOENT) return false;
  return Err{file_error(path, errno)};
}

}  // namespace

FileResult<bool> path_present(const std::filesystem::path& path) { return present(path, true); }

FileResult<bool> entry_present(const std::filesystem::path& path) { return present(path, false); }

FileResult<bool> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Err{file_error(path, errno)};
}

namespace {

// Calls `each(entry)` for every entry of `name` (relative to `dir_fd`, or to the working
// directory for AT_FDCWD) but "." and "..", in listing order; `dir` is its path in the texts.
template <class Each>
FileResult<void> for_each_entry(int dir_fd, const std::filesystem::path& name,
                                const std::filesystem::path& dir, Each each) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{file_error(dir, errno)};
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    const int error = errno;
    ::close(fd);
    return Err{file_error(dir, error)};
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(handle);
      if (error != 0) return Err{file_error(dir, error)};
      return {};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    each(handle, *entry);
  }
}

}  // namespace

FileResult<std::vector<std::string>> list_dir(const std::filesystem::path& dir) {
  return list_dir_at(AT_FDCWD, dir, dir);
}

FileResult<std::vector<std::string>> list_dir_at(int dir_fd, const std::filesystem::path& name,
                                                 const std::filesystem::path& shown) {
  std::vector<std::string> names;
  VREL_TRY_VOID(for_each_entry(
      dir_fd, name, shown, [&](DIR*, const dirent& entry) { names.emplace_back(entry.d_name); }));
  return names;
}

FileResult<std::vector<DirectoryEntry>> list_dir_entries(const std::filesystem::path& dir) {
  std::vector<DirectoryEntry> entries;
  VREL_TRY_VOID(for_each_entry(AT_FDCWD, dir, dir, [&](DIR* handle, const dirent& entry) {
    DirectoryEntry& out = entries.emplace_back();
    out.name = entry.d_name;
    if (entry.d_type == DT_DIR) {
      out.is_directory = true;
    } else if (entry.d_type == DT_LNK || entry.d_type == DT_UNKNOWN) {
      struct stat info;
      if (::fstatat(::dirfd(handle), entry.d_name, &info, 0) == 0) {
        out.is_directory = S_ISDIR(info.st_mode);
      } else if (errno != ENOENT) {
        out.kind_error = file_error(dir / out.name, errno);
      }
    }
  }));
  return entries;
}

bool split_extension(std::string_view name, std::string_view& stem, std::string_view& extension) {
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  stem = name.substr(0, dot);
  extension = name.substr(dot + 1);
  return true;
}

}  // namespace vrel::base
