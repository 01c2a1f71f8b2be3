/*
 * Sets up a workspace in a fixed order. Both directory paths are checked first, then the
 * directories are made and the config is written only when absent. The log database is then opened
 * once to create it. Stale watermarks are cleared only when that database did not exist before.
 */
#include "interface/init/workspace.h"

#include <string_view>

#include "base/file.h"
#include "runtime/log/log_store.h"

namespace vrel::interface::init {
namespace {

constexpr std::string_view kDatabaseName = "logs.db";
constexpr std::string_view kWatermarksDirName = "watermarks";

base::Result<void, InitError> create_dirs(const std::filesystem::path& dir) {
  // An empty path names the current directory, which exists.
  if (dir.empty()) return {};
  auto created = base::create_dirs(dir);
  if (!created.ok()) return base::Err{InitError::io(created.error().message)};
  return {};
}

// Removes the entries of `dir` whose extension is exactly "json" (".json" alone has none).
base::Result<void, InitError> remove_watermarks(const std::filesystem::path& dir) {
  auto names = base::list_dir(dir);
  if (!names.ok()) return base::Err{InitError::io(names.error().message)};
  for (const std::string& name : *names) {
    std::string_view stem, extension;
    if (!base::split_extension(name, stem, extension) || extension != "json") continue;
    // The first removal that fails ends the loop, so later matching files stay.
    auto removed = base::remove_file(dir / name);
    if (!removed.ok()) return base::Err{InitError::io(removed.error().message)};
  }
  return {};
}

}  // namespace

base::Result<void, InitError> init_workspace(const std::filesystem::path& base_dir,
                                             const std::filesystem::path& state_dir,
                                             std::stop_token stop) {
  // Both folders are refused before either is made when one cannot be a path.
  for (const std::filesystem::path& dir : {base_dir / "resources", state_dir}) {
    auto usable = base::check_usable_path(dir);
    if (!usable.ok()) return base::Err{InitError::io(usable.error().message)};
  }
  VREL_TRY_VOID(create_dirs(base_dir / "resources"));
  VREL_TRY_VOID(create_dirs(state_dir));

  const std::filesystem::path config = state_dir / "config.yaml";
  if (!VREL_TRY(base::path_present(config).map_error(InitError::file))) {
    auto written = base::write_file(config, kInitialConfig);
    if (!written.ok()) return base::Err{InitError::io(written.error().message)};
  }

  const std::filesystem::path database = state_dir / kDatabaseName;
  // Checked before the store opens, since opening creates the file; checked afterwards, every
  // database would look old and stale watermarks would survive.
  const bool database_existed = VREL_TRY(base::path_present(database).map_error(InitError::file));
  {
    // Opened in its own scope only so the database and its tables exist, then released at once.
    auto store = runtime::log::LogStore::open(database, state_dir / "logs", base::system_clock(),
                                              std::move(stop));
    if (!store.ok()) return base::Err{InitError::log(store.error().to_string())};
  }

  const std::filesystem::path watermarks = state_dir / kWatermarksDirName;
  // Only a directory that is present is listed, so a missing one is simply created below.
  if (!database_existed && VREL_TRY(base::path_present(watermarks).map_error(InitError::file))) {
    VREL_TRY_VOID(remove_watermarks(watermarks));
  }
  // Runs after any removal too, so the directory exists on every successful return.
  return create_dirs(watermarks);
}

}  // namespace vrel::interface::init
