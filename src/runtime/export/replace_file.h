// replace_file: the whole-file write of the export's state files (watermarks, the marker),
// made through a temporary file and a rename so a crash or a concurrent reader never meets a
// torn file. Stateless; any thread. The shared file layer is to offer the same operation under
// the same name and signature; this one goes once it does.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vrel::runtime::exporting {

// Makes `path` hold exactly `bytes`: they go to a new file ".vrel-tmp-<pid>-<n>" next to it
// (mode 0666 less the umask), are flushed to disk, and the file is renamed over `path`. On
// failure the temporary file is removed and the errno of the failing call is returned.
base::Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vrel::runtime::exporting
