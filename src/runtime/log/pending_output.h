// Records of stage output files that a writer has created and no committed row names yet, so
// that the files of a writer killed before its commit can be found and removed. Any thread; one
// record belongs to one writer.
//
// A writer files its record before it writes the files and holds the record's flock until it
// settles it, once its rows are committed or its files removed. A record that is neither settled
// nor locked belongs to a writer that is gone. The store's opening (remove_orphaned_output)
// removes the files of such records that no row names, and then the records.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>

#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "runtime/log/log_error.h"
#include "runtime/log/sqlite.h"

namespace vrel::runtime::log {

// The folder of the records, inside the stage-output folder. Its name holds "..", which no asset
// name may, so it is never an asset's folder of outputs.
inline constexpr const char* kPendingOutputDirName = "..pending";

// How long a record and the files it lists stay untouched after their last change, whatever
// their flock says: the flock proves a writer gone only where every writer's file system shares
// it, and a writer takes seconds from its record to its commit, not an hour.
inline constexpr std::chrono::seconds kOrphanedOutputAge = std::chrono::hours(1);

class PendingOutput {
 public:
  // Files a record listing `files`, paths relative to `logs_dir`, and takes its flock. The
  // record's folder is created when missing. Fails with an I/O error; nothing is left then.
  static base::Result<PendingOutput, LogError> file(const std::filesystem::path& logs_dir,
                                                    std::span<const std::filesystem::path> files);

  PendingOutput(PendingOutput&&) noexcept = default;
  PendingOutput& operator=(PendingOutput&&) noexcept = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  // Dropped unsettled, the record stays without its flock, as a killed writer's does.
  ~PendingOutput() = default;

  // Removes the record: its files are named by committed rows, or removed again. A record that
  // cannot be removed is left to the sweep, which finds its files named or gone.
  void settle();

 private:
  PendingOutput(std::filesystem::path path, base::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  base::UniqueFd fd_;
};

// Removes the files listed by the records below `logs_dir` whose writers are gone (the record's
// flock is free and it was last changed at least kOrphanedOutputAge ago on `clock`) when no row
// of `db` names them and they too are that old, then the records. A row names a file when its
// stored path ends in the file's path below the stage-output folder, so a writer that spelled the
// folder otherwise still counts. A record listing any path in another form than the writer's
// (<asset>/<YYYY>/<MM>/<DD>/<name>.stdout or .stderr, one slash between segments) is left alone
// with all its files, since another spelling of a file a row names would match no row. Returns
// how many files were removed; a failure only leaves records for a later opening.
std::size_t remove_orphaned_output(Database& db, const std::filesystem::path& logs_dir,
                                   const base::Clock& clock);

}  // namespace vrel::runtime::log
