// The temporary JSON-lines files of the export: one new file per table and run, with a unique
// name, inside `<system temporary directory>/vrel-export-<uid>`. The directory may sit in a
// world-writable place, so it must be ours (created 0700, owned by this user, not a symbolic
// link); the uid in its name keeps two users' exports apart. Files are created exclusively, so
// no run writes through a link or into another run's file. One file belongs to one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "runtime/export/export_error.h"
#include "runtime/export/export_table.h"

namespace vrel::runtime::exporting {

// "vrel-export-{uid}" for this process's effective uid.
std::string private_dir_name();

// This user's private directory below the system temporary directory (TMPDIR, else /tmp, read
// at each call), created with its parents as needed. Io when it cannot be created or is not a
// directory of ours.
ExportResultOr<std::filesystem::path> prepare_private_dir();

// An output stream over a new file of its own (mode 0600).
class JsonlFile {
 public:
  // Creates "{table}.XXXXXX.jsonl" in the private directory, the X's chosen so that the name is
  // new. The caller removes the file when done with it.
  static ExportResultOr<std::unique_ptr<JsonlFile>> create_unique(ExportTable table);
  ~JsonlFile();

  const std::filesystem::path& path() const { return path_; }
  JsonlFile(const JsonlFile&) = delete;
  JsonlFile& operator=(const JsonlFile&) = delete;

  std::ostream& stream() { return stream_; }
  // Writes what is buffered and closes the file; Io on failure. The destructor closes without
  // reporting.
  ExportResultOr<void> close();

 private:
  // Buffered writes to the descriptor; a failed write leaves errno as the call set it.
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    bool flush_all();

   protected:
    int_type overflow(int_type ch) override;
    int sync() override;

   private:
    int fd_;
    std::vector<char> space_;
  };

  JsonlFile(std::filesystem::path path, base::UniqueFd fd);

  std::filesystem::path path_;
  base::UniqueFd fd_;
  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace vrel::runtime::exporting
