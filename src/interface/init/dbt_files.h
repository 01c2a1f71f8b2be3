// write_init_dbt_files: wires dbt projects into a workspace by writing
// `resources/connection.yaml` (one dbt Connection per profile and target) and
// `resources/origin.yaml` (one dbt Origin per project). Never overwrites either file. Writes
// only those two paths, and reads each project's `dbt_project.yml` and the resource files already
// in `resources`; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/read.h"
#include "base/result.h"
#include "interface/init/init_error.h"

namespace vrel::interface::init {

// The Origin name of a project whose `dbt_project.yml` gives no string `name`.
inline constexpr std::string_view kDefaultProjectName = "my-dbt-project";

struct DbtProjectEntry {
  std::string project_dir;
  std::string profile;
  std::optional<std::string> target;
};

// `projectDir` and `profile` required, `target` a string or null, other keys ignored.
base::Result<DbtProjectEntry, base::json::JsonError> json_read(base::json::Tag<DbtProjectEntry>,
                                                               const base::json::Value& v);

// A JSON array of entries, read strictly; failures carry the reader's message and position.
base::Result<std::vector<DbtProjectEntry>, base::json::JsonError> read_dbt_project_entries(
    std::string_view json_text);

// The paths written; none for a file that was left alone.
struct InitFilesResult {
  std::optional<std::filesystem::path> connection_path;
  std::optional<std::filesystem::path> origin_path;
};

// {"connectionPath": ..., "originPath": ...}, each path as text (U+FFFD for bytes that are not
// UTF-8) or null.
nlohmann::json to_json(const InitFilesResult& result);

// An entry whose `projectDir` is empty or holds a NUL character is refused first ("projectDir:
// empty path", "projectDir: embedded null character in path"). Then anything at `origin.yaml` (a
// dangling symbolic link too) ends the call at once with nothing written. Otherwise every entry is
// checked and turned into documents before either file is written, so a failing entry writes
// nothing: a Connection or Origin name that the resource loader would refuse, one connection name
// given by two different (profile, target) pairs, one Origin name given by two entries (the
// projects' `name`, or the default name), or a name that a resource file of `resources` already
// defines (an Origin's; a Connection's when `connection.yaml` is to be written), fails the call.
// Resource files that do not load do not stop it. Anything at `connection.yaml` is left as it is.
// Values are written through the YAML emitter (quoted where a bare value would read back as
// something else), never pasted.
base::Result<InitFilesResult, InitError> write_init_dbt_files(
    const std::filesystem::path& base_dir, const std::vector<DbtProjectEntry>& entries);

}  // namespace vrel::interface::init
