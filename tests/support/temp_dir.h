// Temporary directories and small file helpers for tests. A TempDir removes its tree when it
// goes out of scope; write_file creates missing parent directories; the listings find the
// folders and files of data-driven cases.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// The file's text, empty while it does not exist (a child process may not have written it yet).
std::string read_file_if_present(const std::filesystem::path& path);

// The names of the folders directly below `dir` (one data-driven case each), sorted.
std::vector<std::string> subdirectory_names(const std::filesystem::path& dir);

// Every file below `dir`, at any depth, whose extension is `extension` (".json"), sorted.
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& dir,
                                                        std::string_view extension);

// `text` without its final line feeds, as expectation files end.
std::string without_final_newlines(std::string text);

// The directory the test program started in: a fresh temporary directory whose "home"
// subdirectory is HOME for the whole run.
const std::filesystem::path& test_root();

}  // namespace vrel::testing
