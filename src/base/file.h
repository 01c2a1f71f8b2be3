// The file layer every module shares: whole-file reads, whole-file replacement by rename, plain
// writes, directory creation and listing, file locks taken within a bound, and the wordings of an
// errno value. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bound.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vrel::base {

// The operating system's text for an errno value: "No such file or directory".
std::string os_error_text(int error_number);

// The same followed by the number: "No such file or directory (os error 2)", as the compiler's
// messages give it.
std::string os_error_text_with_code(int error_number);

// A failure of a call on a path: the errno, and the text "<path>: <os_error_text>" (for a file
// that is not valid UTF-8, EILSEQ and "<path>: file is not valid UTF-8"; for a refusal of
// read_file, its text). Every path in the file layer's texts is shown by base::shown_path.
struct FileError {
  int error_number = 0;
  std::string message;

  std::string to_string() const { return message; }
};

template <class T>
using FileResult = Result<T, FileError>;

FileError file_error(const std::filesystem::path& path, int error_number);

// For map_error over the errno results below: the errno as `path`'s FileError.
inline auto file_error_for(const std::filesystem::path& path) {
  return [path](int error_number) { return file_error(path, error_number); };
}

// Why a text given as a file's or folder's path names none: "empty path", or "embedded null
// character in path" (every call of the operating system would cut it there); null when it is
// usable.
const char* path_text_fault(std::string_view text);

// The largest file that read_file reads whole: 2 GiB, generous for the largest inputs met in
// practice (the manifests of big dbt projects reach hundreds of megabytes). A larger file is
// refused before a byte is read, so no file can fill the memory of the process.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 31;

// Why read_file gave up: the errno of the call that failed, or a refusal of the file layer's own
// (a path holding a NUL character, what is not a regular file, a file larger than
// kMaxReadBytes), whose text names the path.
struct ReadError {
  int error_number = 0;
  // Empty for a failed call.
  std::string refusal;
  // The path that was read, as a message shows it.
  std::string path;

  // What follows a caller's own prefix, always naming the file: "<path>: <os_error_text>" for a
  // failed call (a socket's "No such device or address" included), else the refusal.
  std::string text() const;
};

// The whole content of a regular file, or why not (ENOENT for a missing file, EISDIR for a
// directory). The file is opened without blocking, so a FIFO or a device at the path is refused
// at once ("<path> is not a regular file") instead of waiting for a writer, and a file that holds
// more than kMaxReadBytes, or grows past them while read, is refused ("<path> is larger than
// 2147483648 bytes").
Result<std::string, ReadError> read_file(const std::filesystem::path& path);

// The same for `name`, a path relative to the open directory `dir_fd` (or to the working
// directory for AT_FDCWD), with `shown` (the path that leads there) in place of it in the texts.
Result<std::string, ReadError> read_file_at(int dir_fd, const std::filesystem::path& name,
                                            const std::filesystem::path& shown);

// The whole content of an open file from its start, whatever its offset (which is left alone).
// Past kMaxReadBytes it fails with EFBIG.
Result<std::string, int> read_open_file(int fd);

// Whether replace_file waits for the new bytes to reach the disk before the rename.
enum class Flush {
  // Readers see the old file or the new one, also when this process is killed midway; after a
  // power loss the file may hold either, on file systems that order data before renames.
  kNone,
  // As kNone, and the new bytes are on disk before they take the file's name, so no file
  // system can leave the name on an empty file after a power loss.
  kData,
};

// Makes `path` hold exactly `bytes`: they go to a new temporary file in the same directory
// (".vrel-tmp-<pid>-<n>", mode 0666 less the umask), which is then renamed over `path`. Names
// taken already are passed over a bounded number of times (kTemporaryNameAttempts), and a path
// holding a NUL character is refused with EINVAL, so a name that can never be had is an error. A
// reader, in this process or another, meets the old content or the new one, never a part; two
// writers at once leave one of the two contents whole. On failure the temporary file is
// removed and the errno of the failing call is returned; a process killed midway may leave its
// temporary file behind, which no reader of ours takes for a record and which a later
// replace_file in the same directory removes (see remove_stale_temporaries).
Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                               Flush flush = Flush::kData);

// The same for `name` (a path relative to the open directory `dir_fd`, or to the working
// directory for AT_FDCWD); the temporary file goes next to it.
Result<void, int> replace_file_at(int dir_fd, const std::filesystem::path& name,
                                  std::string_view bytes, Flush flush = Flush::kData);

// One file of replace_files: its name in the directory and the bytes it is to hold.
struct NamedBytes {
  std::string name;
  std::string bytes;
};

// replace_file with Flush::kData for many files of the directory `dir` at once, for a writer of
// many records: each one's bytes go to a temporary file there, all of them reach the disk in one
// flush (the one file's data for a single file, the file system's once for more: one wait for the
// disk instead of one per file, which for thousands of records is most of the time), and then
// each is renamed over its name, in order. As far as it gets, in order, like a writer of one file
// after another: a file that cannot be written (a name that is not a plain file name in `dir` is
// EINVAL) or renamed ends the call with its failure and the files before it in place, the rest
// unchanged. `bound` is looked at before the flush and before the first rename: once it has
// passed, every temporary file is removed and nothing changes (ECANCELED, naming `dir`). Each
// failure names the file it concerns.
FileResult<void> replace_files(const std::filesystem::path& dir, std::span<const NamedBytes> files,
                               const Bound& bound = {});

// Who lists a directory that write_temporary writes in for the temporaries of killed writers.
enum class Sweep {
  // The file layer, as for replace_file.
  kFileLayer,
  // The caller, which keeps the directory on a SweepSchedule of its own, or sweeps it itself
  // under a lock that every writer there holds, so that the directory is not listed twice.
  kCaller,
};

// For a writer that publishes a file some other way than by rename (a link that must not replace
// what is there): writes `bytes`, unflushed, to a new temporary file in `dir`, named like
// replace_file's own (and swept by the file layer like them unless `sweep` says the caller does),
// and returns its path. The caller removes it once published; a process killed before then leaves
// it to remove_stale_temporaries. On failure nothing is left behind.
Result<std::filesystem::path, int> write_temporary(const std::filesystem::path& dir,
                                                   std::string_view bytes,
                                                   Sweep sweep = Sweep::kFileLayer);

// The same in `dir` relative to the open directory `dir_fd` (empty for that directory itself);
// the path returned is relative to `dir_fd` too. With Flush::kData the bytes are on disk before it
// returns: the first step of replace_file and replace_files.
Result<std::filesystem::path, int> write_temporary_at(int dir_fd, const std::filesystem::path& dir,
                                                      std::string_view bytes,
                                                      Sweep sweep = Sweep::kFileLayer,
                                                      Flush flush = Flush::kNone);

// How many taken names a writer passes over before it gives up with EEXIST. Only a writer that
// had this process id before and was killed leaves names to pass over, and the sweep removes
// them; the bound turns a name that can never be created into an error instead of a loop.
inline constexpr int kTemporaryNameAttempts = 10000;

// How old a temporary file of a writer that no longer runs must be before it is removed. A
// writer holds its temporary file for one write, flush and rename only; the margin covers a
// writer on another machine sharing the directory, whose process id means nothing here.
inline constexpr std::chrono::seconds kStaleTemporaryAge = std::chrono::hours(1);

// Removes the temporary files that replace_file and write_temporary left in `dir` (a path relative
// to `dir_fd`, or to the working directory for AT_FDCWD) when their writer is gone: the process
// id in the name is not a running process on this host and the file was last changed at least
// `min_age` ago. The files of running processes (also one that reuses a dead writer's id) and of
// this process stay. Such files are named ".vrel-tmp-<pid>-<n>"; ".acquire-<pid>-<n>.tmp", the
// name under which the local sync lock once wrote its records, is judged the same way, so that
// lock directories lose those leftovers too. Returns how many were removed; an unreadable
// directory removes none. replace_file and write_temporary call it for their directory at their
// first write there, and again once `kStaleTemporaryAge` has passed.
std::size_t remove_stale_temporaries(int dir_fd, const std::filesystem::path& dir,
                                     std::chrono::seconds min_age = kStaleTemporaryAge);

// The same sweep for a directory whose every writer holds one lock while it writes there, a lock
// that the caller holds now: each temporary file found there belongs to a writer that has ended,
// so all of them go, whatever process id their names carry (a writer in another pid namespace or
// on another machine carries one that means nothing here) and however young. Returns how many
// were removed; an unreadable directory removes none.
std::size_t remove_temporaries_of_ended_writers(int dir_fd, const std::filesystem::path& dir);

// When each directory is next due for remove_stale_temporaries, for everyone in the process who
// shares one schedule: a directory is swept at the first ask and then at most once per interval,
// whichever object asks, so the listing (as long as the directory) never comes with every write.
// A directory is known by its device, inode and birth time, since a removed directory's inode
// comes back for a new one. Thread-safe; a schedule lives as long as the process.
class SweepSchedule {
 public:
  // At most `capacity` directories are remembered; past it, the one due soonest is forgotten,
  // and is swept early should it be asked for again.
  explicit SweepSchedule(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity) {}

  // Sweeps `dir` (relative to `dir_fd`, or to the working directory for AT_FDCWD) unless it was
  // swept less than `interval` ago on `clock`; a sweep timed on another clock counts as none. A
  // directory that cannot be looked at (not there yet) is not swept. True when it swept.
  bool sweep_if_due(int dir_fd, const std::filesystem::path& dir, std::chrono::nanoseconds interval,
                    const Clock& clock);

 private:
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::int64_t, std::uint32_t>;
  struct Due {
    const Clock* clock;
    Clock::MonoTime at;
  };

  std::size_t capacity_;
  std::mutex mutex_;
  std::map<Key, Due> due_;
};

// What lock_within found.
enum class Locked {
  // The flock is the open file's now.
  kHeld,
  // Another open file still held it when the bound's deadline came.
  kBusy,
  // The bound's stop was requested first.
  kStopped,
};

// Which flock lock_within takes.
enum class LockMode {
  // Held by one open file at a time, and by none while a shared one is held: a writer's.
  kExclusive,
  // Held by any number of open files at once while none holds it exclusive: a reader's.
  kShared,
};

// Takes the flock of the open file `fd` without blocking; while another open file (in this
// process or another) holds it in a way that excludes `mode`, tries again after short pauses
// (from 100 us, doubled up to 10 ms, Bound::pause) until it is free or `wait` passes, a stop
// counting first. Any other failure of flock is its errno (see flock_refused). The one way the
// system waits for a file lock (hold_lock_file builds on it): nothing blocks in flock, so a stop
// or a deadline always ends the wait.
Result<Locked, int> lock_within(int fd, const Bound& wait, LockMode mode = LockMode::kExclusive);

// Whether `path` (following symbolic links) still leads to the open file `fd`: the same device
// and inode. A flock taken on an open file guards `path` only while this holds, since the file
// may have been removed or replaced, or its folder removed and made anew, since it was opened;
// every holder of a file lock checks it once the lock is taken (hold_lock_file).
bool path_leads_to(const std::filesystem::path& path, int fd);

// What hold_lock_file found.
enum class LockFileHeld {
  // The flock is the open file's, and the path still leads to that file: nobody else can act on
  // what the path gives while the flock is held.
  kHeld,
  // The flock was had, but the path leads to another file now (the file replaced or removed, or
  // its folder removed and made anew, meanwhile), and the wait has time left: the caller opens
  // what the path gives now and holds that instead.
  kChanged,
  // The same, but the wait's deadline has come: others kept changing the file until then.
  kKeptChanging,
  // Another open file held the flock in a way that excludes the mode asked for when the wait's
  // deadline came.
  kBusy,
  // The wait's stop was requested first.
  kStopped,
};

// Takes the flock of `fd`, a lock file opened from `path`, in `mode` within `wait`
// (lock_within), then checks that `path` still leads to it (path_leads_to): the one way a holder
// takes the lock of a file that others may replace or remove. Any other failure of flock is its
// errno (see flock_refused). On anything but kHeld, `fd` may still hold the flock until it is
// closed; the caller drops it.
Result<LockFileHeld, int> hold_lock_file(int fd, const std::filesystem::path& path,
                                         const Bound& wait, LockMode mode = LockMode::kExclusive);

// Whether another open file holds the flock of `fd` exclusive at this moment, for a waiter's
// message that says who kept it out: a shared flock is tried without waiting and let go at once,
// so `fd` must hold none of its own. False too where flock fails otherwise.
bool flock_held_exclusive(int fd);

// Why what stands at `path`, of mode `mode` (as lstat gives it where the name is not followed,
// as stat gives it where it is), can be no lock file: "<path>: found a FIFO, not a regular file"
// (a symbolic link, a directory, a FIFO, a socket, a device); none for a regular file. The one
// wording of every holder of a lock file.
std::optional<std::string> not_a_lock_file(const std::filesystem::path& path, unsigned mode);

// Whether an errno of lock_within says that the file system takes no flock on that file, rather
// than that the call failed: ENOLCK (a network file system whose lock service does not run),
// EOPNOTSUPP and ENOSYS, and EBADF, which a network file system that emulates flock with record
// locks gives for a file open to read only.
bool flock_refused(int error_number);

// For tests of what callers make of a file system that takes no flock, which no file system here
// gives: from now on every lock_within fails at once with `error_number` (one that
// flock_refused names), as on such a file system; 0 puts flock back. No code of the library calls
// it.
void refuse_flock_for_tests(int error_number);

// Fails as create_dirs does for a text that cannot be a path (below), and succeeds for any other:
// for a caller that makes several folders, to refuse such a text before it makes any.
FileResult<void> check_usable_path(const std::filesystem::path& path);

// The directory and its missing parents, mode 0777 less the umask; an existing one is success. A
// symbolic link to nothing on the way is named as such ("<dir>: <link> is a symbolic link to
// nothing", or "<dir>: is a symbolic link to nothing" for the directory itself), since the
// operating system only says that something exists there. A text that cannot be a path
// (base::not_a_path: a key, a token) is refused before anything is made, named by its kind:
// "base64 text of 186 bytes where a path belongs: Invalid argument" (EINVAL), or, too long for a
// path, "a text of 5000 bytes where a path belongs: File name too long" (ENAMETOOLONG). The one
// way the library makes folders, so that no folder is ever named with a secret.
FileResult<void> create_dirs(const std::filesystem::path& dir);

// Creates or truncates the file (mode 0666 less the umask) and writes all bytes. For files that no
// reader looks at while they are written (a private temporary, a new output file).
FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// read_file and replace_file with a failure that names the path.
FileResult<std::string> read_named_file(const std::filesystem::path& path);
FileResult<void> replace_named_file(const std::filesystem::path& path, std::string_view bytes,
                                    Flush flush = Flush::kData);

// The whole file, which must be valid UTF-8.
FileResult<std::string> read_text_file(const std::filesystem::path& path);

// Whether `name` (relative to `dir_fd`, or to the working directory for AT_FDCWD) is a regular
// file that holds exactly `bytes`. What is there is opened without blocking and read only when
// it is a regular file of that size; anything that cannot be read holds nothing.
bool file_holds_at(int dir_fd, const std::filesystem::path& name, std::string_view bytes);

// replace_file_at, except that a regular file that holds `bytes` already is left untouched, so
// its readers and its modification time see no change. What is there is opened without blocking
// and compared only when it is a regular file: anything else (a FIFO, a device) is replaced
// without being read.
Result<void, int> replace_file_unless_same_at(int dir_fd, const std::filesystem::path& name,
                                              std::string_view bytes, Flush flush);

// An open directory, for reaching many files in it without walking its path each time, and for
// reaching them in this very directory even when its path leads to another one meanwhile. Opened
// as a path only (O_PATH): like a path through it, it needs search permission alone; the files
// and folders below it are opened, listed, written and renamed through it.
FileResult<UniqueFd> open_directory(const std::filesystem::path& dir);

// The same for `name` relative to the open directory `dir_fd`, with `shown` in the texts.
FileResult<UniqueFd> open_directory_at(int dir_fd, const std::filesystem::path& name,
                                       const std::filesystem::path& shown);

// Whether anything is at the path, following symbolic links: false only when nothing is
// (ENOENT, a dangling link included); any other failure to look (a path through a file, a link
// loop, a name too long, no permission) is an error that names the path, never "not there".
FileResult<bool> path_present(const std::filesystem::path& path);

// The same for the entry itself: a symbolic link is present even when it dangles.
FileResult<bool> entry_present(const std::filesystem::path& path);

// Removes a file: true when removed, false when there was none.
FileResult<bool> remove_file(const std::filesystem::path& path);

// The entry names of a directory in listing order, without "." and ".."; the whole listing is
// read before returning.
FileResult<std::vector<std::string>> list_dir(const std::filesystem::path& dir);

// The same for `name` relative to the open directory `dir_fd`, with `shown` in the texts.
FileResult<std::vector<std::string>> list_dir_at(int dir_fd, const std::filesystem::path& name,
                                                 const std::filesystem::path& shown);

struct DirectoryEntry {
  std::string name;
  // Following symbolic links; a dangling link is no directory.
  bool is_directory = false;
  // Why the entry's kind could not be learned, naming its path: a symbolic link that cannot be
  // followed (no permission to search on the way to its target, a link loop, a name too long),
  // which may well lead to a directory. Never set for a dangling link.
  std::optional<FileError> kind_error;
};

// Like list_dir, with each entry's type taken from the listing itself where it can be, so a walk
// over many files does not stat each of them. An entry whose kind cannot be learned carries its
// error instead of failing the listing, for the caller to fail on or pass over.
FileResult<std::vector<DirectoryEntry>> list_dir_entries(const std::filesystem::path& dir);

// The extension of a file name as a path library sees it: after the last dot, except that a
// name whose only dot leads it (".json") has none. Gives false when there is none.
bool split_extension(std::string_view name, std::string_view& stem, std::string_view& extension);

}  // namespace vrel::base
