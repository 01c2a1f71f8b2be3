#include "runtime/log/pending_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace vrel::runtime::log {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".pending";

// A record lists the few output files of one sync; anything much larger is no record of ours.
constexpr off_t kMaxRecordBytes = 64 * 1024;

// Every output file lies at <asset>/<YYYY>/<MM>/<DD>/<name> below the stage-output folder.
constexpr std::size_t kOutputPathComponents = 5;

LogError io_error(const fs::path& path, int error_number) {
  return LogError::io(base::file_error(path, error_number).message);
}

// A listed path exactly as the writer writes it: <asset>/<YYYY>/<MM>/<DD>/<stamp>_<stage> with a
// stage output's suffix, relative, one slash between segments and none of them empty, "." or
// "..". Rows name their files in that form alone and are matched by text, so any other spelling
// (a doubled slash, a "./") could name a file that a row names while matching no row.
bool is_output_path(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != kOutputPathComponents) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  const std::string_view name = parts[4];
  return parts[1].size() == 4 && parts[2].size() == 2 && parts[3].size() == 2 &&
         (name.ends_with(".stdout") || name.ends_with(".stderr"));
}

// The last `count` components of a stored path ("a/b/c" for 2 gives "b/c"), or the whole text.
std::string_view tail_components(std::string_view path, std::size_t count) {
  std::size_t start = path.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (start == 0) return path;
    start = path.rfind('/', start - 1);
    if (start == std::string_view::npos) return path;
  }
  return path.substr(start + 1);
}

bool older_than_margin(const struct stat& info, const base::Clock& clock) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return clock.now() - changed >= kOrphanedOutputAge;
}

// The paths below the stage-output folder that the committed rows name.
base::Result<std::set<std::string, std::less<>>, SqliteError> named_output_paths(Database& db) {
  auto query =
      VREL_TRY(db.prepare("SELECT stdout_path, stderr_path FROM sync_logs\n"
                          "WHERE stdout_path IS NOT NULL OR stderr_path IS NOT NULL"));
  std::set<std::string, std::less<>> named;
  while (VREL_TRY(query.step())) {
    for (int column = 0; column < 2; ++column) {
      if (query.column_type(column) != SQLITE_TEXT) continue;
      named.emplace(tail_components(query.column_text(column), kOutputPathComponents));
    }
  }
  return named;
}

// A record whose writer is gone: held under its flock while it is swept.
struct StaleRecord {
  fs::path path;
  base::UniqueFd fd;
  std::vector<fs::path> files;
};

// The record at `path` when its writer is gone, or none.
std::optional<StaleRecord> open_stale_record(const fs::path& path, const base::Clock& clock) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // A live writer holds it; a record settled since it was listed has no name left.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink == 0 ||
      info.st_size > kMaxRecordBytes || !older_than_margin(info, clock)) {
    return std::nullopt;
  }
  auto text = base::read_open_file(fd.get());
  if (!text.ok()) return std::nullopt;
  StaleRecord record{path, std::move(fd), {}};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view file = rest.substr(0, end);
    // A record that is not all ours is left alone, with every file it names.
    if (!is_output_path(file)) return std::nullopt;
    record.files.emplace_back(std::string(file));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return record;
}

}  // namespace

base::Result<PendingOutput, LogError> PendingOutput::file(const fs::path& logs_dir,
                                                          std::span<const fs::path> files) {
  const fs::path dir = logs_dir / kPendingOutputDirName;
  if (auto made = base::create_dirs(dir); !made.ok()) {
    return base::Err{LogError::io(std::move(made).error().message)};
  }
  std::string text;
  for (const fs::path& file : files) {
    if (!text.empty()) text += '\0';
    text += file.native();
  }
  // The record takes its name only once it is whole and locked, so a sweep never meets a record
  // being written.
  auto temp = base::write_temporary(dir, text);
  if (!temp.ok()) return base::Err{io_error(dir, temp.error())};
  auto fail = [&](int error_number) -> base::Result<PendingOutput, LogError> {
    ::unlink(temp->c_str());
    return base::Err{io_error(*temp, error_number)};
  };
  base::UniqueFd fd(::open(temp->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno);
  // The process id keeps the names of writers on one host apart; the id's clock, across hosts.
  fs::path path = dir / fmt::format("{}-{}{}", ::getpid(), base::generate_uuid(), kRecordSuffix);
  if (::rename(temp->c_str(), path.c_str()) != 0) return fail(errno);
  return PendingOutput(std::move(path), std::move(fd));
}

void PendingOutput::settle() {
  if (!fd_.valid()) return;
  // Removed while still locked, so a sweep waiting for the flock finds no name left.
  ::unlink(path_.c_str());
  fd_.reset();
}

std::size_t remove_orphaned_output(Database& db, const fs::path& logs_dir,
                                   const base::Clock& clock) {
  const fs::path dir = logs_dir / kPendingOutputDirName;
  auto names = base::list_dir(dir);
  if (!names.ok()) return 0;
  std::vector<StaleRecord> stale;
  for (const std::string& name : *names) {
    if (!std::string_view(name).ends_with(kRecordSuffix)) continue;
    if (auto record = open_stale_record(dir / name, clock)) stale.push_back(std::move(*record));
  }
  if (stale.empty()) return 0;
  // One pass over the rows for all records: they are few, the rows many.
  auto named = named_output_paths(db);
  if (!named.ok()) return 0;
  std::size_t removed = 0;
  for (StaleRecord& record : stale) {
    bool swept = true;
    for (const fs::path& file : record.files) {
      if (named->contains(base::decode_utf8_lossy(file.native()))) continue;
      const fs::path path = logs_dir / file;
      struct stat info;
      if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) swept = false;
        continue;
      }
      // Written again since: a writer that found it there may be about to name it.
      if (!older_than_margin(info, clock)) {
        swept = false;
        continue;
      }
      auto gone = base::remove_file(path);
      if (!gone.ok()) {
        swept = false;
      } else if (*gone) {
        ++removed;
      }
    }
    if (swept) ::unlink(record.path.c_str());
  }
  return removed;
}

}  // namespace vrel::runtime::log
