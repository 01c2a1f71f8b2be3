// The local suspension directory `<state>/suspended` as halt, resume and operators see it: one
// `<asset_name>.json` record per suspended asset. Plain blocking file-system calls without locks
// or shared state; any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "runtime/serve/suspended/suspended_info.h"

namespace vrel::runtime::serve::halt {

using base::FileError;
using base::FileResult;

// `<dir>/<name>.json`. A name that validate_filename refuses is an invalid-input error whose
// text is "invalid filename: {name}".
FileResult<std::filesystem::path> suspended_path(const std::filesystem::path& dir,
                                                 std::string_view name);

// Every record in the directory, sorted by asset_name (stable): only files whose extension is
// exactly "json" count, and one that does not hold a record is passed over. A missing directory
// is an empty list; a directory or file that cannot be read fails the whole listing.
FileResult<std::vector<suspended::SuspendedInfo>> list_suspended(const std::filesystem::path& dir);

// Deletes `<dir>/<name>.json`: true when removed, false when there was none.
FileResult<bool> remove_suspended(const std::filesystem::path& dir, std::string_view name);

}  // namespace vrel::runtime::serve::halt
