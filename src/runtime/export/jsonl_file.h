// The temporary JSON-lines file of a table: `<system temporary directory>/vrel-export/
// <table>.jsonl`, one per table name and shared by all runs. The directory may sit in a
// world-writable place, so it must be ours (created 0700, owned by this user, not a symbolic
// link) and the file is never opened through a symbolic link. One file belongs to one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

#include "base/unique_fd.h"
#include "runtime/export/export_error.h"
#include "runtime/export/export_table.h"

namespace vrel::runtime::exporting {

inline constexpr std::string_view kTempDirName = "vrel-export";

// The path of the table's file below the system temporary directory (TMPDIR, else /tmp, read
// at each call), after creating the "vrel-export" directory (its parents as needed). Io when
// the directory cannot be created or is not a directory of ours.
ExportResultOr<std::filesystem::path> prepare_jsonl_path(ExportTable table);

// An output stream over a file created or truncated for writing (mode 0666 less the umask),
// refusing a symbolic link in the file's place.
class JsonlFile {
 public:
  static ExportResultOr<std::unique_ptr<JsonlFile>> create(const std::filesystem::path& path);
  ~JsonlFile();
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
