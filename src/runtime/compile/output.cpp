#include "runtime/compile/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/bound.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/yaml/parser.h"
#include "base/yaml/reader.h"
#include "runtime/compile/file_errors.h"
#include "runtime/duration/duration_yaml.h"
#include "runtime/kind/document.h"

namespace vrel::runtime::compile {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

namespace {

std::string asset_file_name(std::string_view name) { return fmt::format("{}.yaml", name); }

// Names become file names below the target: a generated name must not escape it, hold a byte
// that a C string would cut at, or be too long for the file system.
Result<void, CompileError> check_asset_file_name(std::string_view name) {
  if (!kind::validate_metadata_name("Asset", name).ok()) {
    return Err{CompileError::parse(kind::KindError::invalid_spec(
        "Asset", fmt::format("asset name {} cannot be used as a file name",
                             base::quote_found(name, base::Marks::kSingle))))};
  }
  if (name.size() > kMaxAssetNameBytes) {
    return Err{CompileError::parse(kind::KindError::invalid_spec(
        "Asset", fmt::format("asset name {} is too long to be a file name ({} bytes, at most {})",
                             base::quote_found(name, base::Marks::kSingle), name.size(),
                             kMaxAssetNameBytes)))};
  }
  return {};
}

// "failed to <verb> <path>: <reason>", the reason being the operating system's text.
CompileError write_error(std::string_view verb, const std::filesystem::path& path, int error) {
  return CompileError::write(fmt::format("failed to {} {}: {}", verb, base::shown_path(path),
                                         base::os_error_text_with_code(error)));
}

// Creates the directory and its missing parents with mode 0777 less the umask. A failure names
// the directory, with the operating system's text and code, or with what the file layer found in
// the way (a symbolic link that leads nowhere).
Result<void, CompileError> create_target_directories(const std::filesystem::path& dir) {
  auto made = base::create_dirs(dir);
  if (made.ok()) return {};
  const base::FileError& error = made.error();
  if (error.message != base::file_error(dir, error.error_number).message) {
    return Err{CompileError::write("failed to create " + error.message)};
  }
  return Err{write_error("create", dir, error.error_number)};
}

// Makes the file at `path` hold exactly `bytes`, replaced whole by rename so that a compile
// killed midway leaves it old or new, never torn. A recompile mostly writes what is there
// already; such a file is left alone. The target is rebuilt by the next compile, so no flush to
// disk is waited for.
Result<void, CompileError> write_target_file(const std::filesystem::path& path,
                                             std::string_view bytes) {
  auto written = base::replace_file_unless_same_at(AT_FDCWD, path, bytes, base::Flush::kNone);
  if (!written.ok()) return Err{write_error("write", path, written.error())};
  return {};
}

// The new texts of the files that change, each waiting in a temporary file beside the file it is
// to replace. Those not yet renamed into place are removed when this goes, so a compile that fails
// leaves none behind (a killed one leaves them to the next compile's sweep).
class StagedFiles {
 public:
  struct File {
    std::string name;
    std::filesystem::path temporary;
  };

  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() {
    for (std::size_t i = published_; i < files_.size(); ++i) ::unlink(files_[i].temporary.c_str());
  }

  void add(std::string name, std::filesystem::path temporary) {
    files_.push_back({std::move(name), std::move(temporary)});
  }

  // Renames each file into place under `dir_fd`, in the order they were staged; the first
  // failure ends it, naming the file below `dir`.
  Result<void, CompileError> publish(int dir_fd, const std::filesystem::path& dir) {
    for (; published_ < files_.size(); ++published_) {
      const File& file = files_[published_];
      if (::renameat(AT_FDCWD, file.temporary.c_str(), dir_fd, file.name.c_str()) != 0) {
        return Err{write_error("write", dir / file.name, errno)};
      }
    }
    return {};
  }

 private:
  std::vector<File> files_;
  std::size_t published_ = 0;
};

// The target's lock file, open. Created when missing; a target folder that takes no new file
// (a read-only disk, a folder of another user's) still opens the one that is there, to read only,
// which flock locks all the same on a local disk. Opened without following a link and without
// blocking, and only a regular file will do: what else stands under the name is no lock of ours.
Result<base::UniqueFd, CompileError> open_target_lock(int target_fd,
                                                      const std::filesystem::path& target_dir) {
  const std::filesystem::path path = target_dir / kTargetLockFileName;
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const std::string name(kTargetLockFileName);
  base::UniqueFd fd(::openat(target_fd, name.c_str(), O_RDWR | O_CREAT | flags, 0666));
  if (!fd.valid()) {
    const int error = errno;
    if (error != EACCES && error != EROFS) return Err{write_error("create", path, error)};
    fd = base::UniqueFd(::openat(target_fd, name.c_str(), O_RDONLY | flags));
    if (!fd.valid()) return Err{write_error("create", path, error)};
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Err{write_error("open", path, errno)};
  if (!S_ISREG(info.st_mode)) {
    return Err{CompileError::write(
        fmt::format("failed to lock {}: not a regular file", base::shown_path(path)))};
  }
  return fd;
}

// The `graph.json` now in the target, before it is replaced. A missing or unreadable graph
// leaves nothing to clean up.
DependencyGraph previous_graph(const std::filesystem::path& graph_path) {
  auto text = read_input_file(graph_path);
  if (!text.ok()) return {};
  auto graph = read_graph_json(*text);
  if (!graph.ok()) return {};
  return std::move(graph).value();
}

}  // namespace

// The record reader binds fields by their own type; a set of ids is reached through this.
struct JobIdsField {
  std::optional<std::set<int64_t>>& out;
};

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, JobIdsField& field) {
  if (c.node().is_null()) {
    field.out.reset();
    return {};
  }
  std::vector<int64_t> ids;
  VREL_TRY_VOID(yaml::read_yaml(c, ids));
  field.out = std::set<int64_t>(ids.begin(), ids.end());
  return {};
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, CompiledAssetSpec& out) {
  JobIdsField job_ids{out.dbt_cloud_job_ids};
  return c.read_record("struct CompiledAssetSpec", [&](yaml::Fields& f) {
    f.field("upstreams", out.upstreams);
    f.field("onDrift", out.on_drift);
    f.field("autoSync", out.auto_sync);
    f.field("dbtCloudJobIds", job_ids);
    f.field("evaluateCacheTtl", out.evaluate_cache_ttl);
    f.field("modelName", out.model_name);
  });
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, CompiledAsset& out) {
  return c.read_record("struct CompiledAsset", [&](yaml::Fields& f) {
    f.required("apiVersion", out.api_version);
    f.required("metadata", out.metadata);
    f.required("spec", out.spec);
    f.field("connection", out.connection);
  });
}

void write_yaml(yaml::Writer& w, const ResolvedOnDriftEntry& entry) {
  auto map = w.mapping();
  w.field("conditions", entry.conditions);
  w.field("conditionsRef", entry.conditions_ref);
  w.field("sync", entry.sync);
  w.field("syncRefName", entry.sync_ref_name);
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, ResolvedOnDriftEntry& out) {
  return c.read_record("struct ResolvedOnDriftEntry", [&](yaml::Fields& f) {
    f.required("conditions", out.conditions);
    f.required("conditionsRef", out.conditions_ref);
    f.required("sync", out.sync);
    f.required("syncRefName", out.sync_ref_name);
  });
}

Result<CompiledAsset, yaml::Error> read_compiled_asset(std::string_view text) {
  // An asset file is one document: a second one is a fault to report, not text to ignore.
  yaml::Document document = VREL_TRY(yaml::parse_single_document(text));
  CompiledAsset asset;
  VREL_TRY_VOID(read_yaml(yaml::Cursor::direct(document.root()), asset));
  return asset;
}

void write_yaml(yaml::Writer& w, const CompiledAssetSpecYaml& view) {
  const ResolvedAsset& asset = view.asset;
  auto map = w.mapping();
  if (!asset.spec.upstreams.empty()) w.field("upstreams", asset.spec.upstreams);
  if (!asset.on_drift.empty()) w.field("onDrift", asset.on_drift);
  w.field("autoSync", asset.spec.auto_sync);
  if (asset.dbt_cloud_job_ids && !asset.dbt_cloud_job_ids->empty()) {
    w.string("dbtCloudJobIds");
    auto ids = w.sequence();
    for (int64_t id : *asset.dbt_cloud_job_ids) w.integer(id);
  }
  if (asset.spec.evaluate_cache_ttl) w.field("evaluateCacheTtl", *asset.spec.evaluate_cache_ttl);
  w.field("modelName", asset.model_name);
}

void write_yaml(yaml::Writer& w, const CompiledAssetYaml& view) {
  auto map = w.mapping();
  w.field("apiVersion", kind::kApiVersion);
  w.field("kind", std::string_view("Asset"));
  w.field("metadata", view.asset.metadata);
  w.field("spec", CompiledAssetSpecYaml{view.asset});
  if (view.asset.connection) w.field("connection", *view.asset.connection);
}

Result<std::string, CompileError> compiled_asset_text(const ResolvedAsset& asset) {
  auto text = yaml::to_yaml(CompiledAssetYaml{asset});
  if (!text.ok()) return Err{CompileError::parse(kind::KindError::yaml(text.error().to_string()))};
  return std::move(text).value();
}

Result<void, CompileError> write_output(const CompileOutput& output,
                                        const std::filesystem::path& target_dir,
                                        std::stop_token stop, const base::Clock& clock) {
  const auto stopped = [&] {
    return CompileError::write(
        fmt::format("the compile was stopped before it wrote {}", base::shown_path(target_dir)));
  };
  if (stop.stop_requested()) return Err{stopped()};
  for (const ResolvedAsset& asset : output.assets) {
    VREL_TRY_VOID(check_asset_file_name(asset.name()));
  }
  const std::filesystem::path assets_dir = target_dir / kAssetsDirName;
  const std::filesystem::path graph_path = target_dir / kGraphFileName;

  VREL_TRY_VOID(create_target_directories(assets_dir));
  const auto open_dir = [](const std::filesystem::path& dir) {
    return base::open_directory(dir).map_error(
        [&](const base::FileError& error) { return write_error("open", dir, error.error_number); });
  };
  base::UniqueFd target = VREL_TRY(open_dir(target_dir));
  // Held until this returns, past the last rename: another compile of the target reads the graph
  // this one leaves, never one that is still changing.
  const base::UniqueFd lock = VREL_TRY(open_target_lock(target.get(), target_dir));
  const base::Bound wait = base::Bound{stop, std::nullopt, &clock}.within(kTargetLockWait);
  auto locked = base::lock_within(lock.get(), wait);
  if (!locked.ok()) {
    return Err{write_error("lock", target_dir / kTargetLockFileName, locked.error())};
  }
  if (*locked == base::Locked::kStopped) return Err{stopped()};
  if (*locked == base::Locked::kBusy) {
    return Err{CompileError::write(fmt::format(
        "failed to lock {}: another compile held it for {} minutes, so this one wrote nothing",
        base::shown_path(target_dir), kTargetLockWait.count()))};
  }
  const DependencyGraph previous = previous_graph(graph_path);
  base::UniqueFd assets = VREL_TRY(open_dir(assets_dir));
  // A compile that finds every file as it should be writes nothing, so the temporaries a killed
  // compile left would otherwise stay until the output changes: every compile sweeps them. Every
  // writer of these two folders holds the lock while it writes, so what is found now was left by
  // a writer that has ended, however young it is and whatever process id its name carries (one
  // from another machine or container means nothing here): none of it is still to be renamed.
  (void)base::remove_temporaries_of_ended_writers(target.get(), ".");
  (void)base::remove_temporaries_of_ended_writers(assets.get(), ".");

  // Every new text, the graph's included, is written before anything in the target changes: a
  // write that fails (a full or read-only disk or folder, a directory where an asset file must
  // go) then leaves the previous graph and asset files as they were, never a graph beside asset
  // files it does not describe. A stop until then changes nothing either.
  StagedFiles staged;
  for (const ResolvedAsset& asset : output.assets) {
    if (stop.stop_requested()) return Err{stopped()};
    std::string text = VREL_TRY(compiled_asset_text(asset));
    std::string file_name = asset_file_name(asset.name());
    if (base::file_holds_at(assets.get(), file_name, text)) continue;
    // A rename cannot put a file where a directory is; found now, it changes nothing yet.
    struct stat info;
    if (::fstatat(assets.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      return Err{write_error("write", assets_dir / file_name, EISDIR)};
    }
    auto temporary = base::write_temporary(assets_dir, text, base::Sweep::kCaller);
    if (!temporary.ok())
      return Err{write_error("write", assets_dir / file_name, temporary.error())};
    staged.add(std::move(file_name), std::move(temporary).value());
  }
  StagedFiles staged_graph;
  const std::string graph_text = write_graph_json(output.graph);
  if (!base::file_holds_at(target.get(), kGraphFileName, graph_text)) {
    auto temporary = base::write_temporary(target_dir, graph_text, base::Sweep::kCaller);
    if (!temporary.ok()) return Err{write_error("write", graph_path, temporary.error())};
    staged_graph.add(std::string(kGraphFileName), std::move(temporary).value());
  }
  if (stop.stop_requested()) return Err{stopped()};

  // The graph in the target is the list of asset files a later compile may remove. Before this
  // compile puts a file there that the graph does not list, the graph is replaced by one that
  // lists the new assets and the stale ones alike: a compile killed midway then leaves no file
  // that the next compile would not know to remove.
  std::unordered_set<std::string_view> current;
  for (const ResolvedAsset& asset : output.assets) current.insert(asset.name());
  std::unordered_set<std::string_view> listed;
  std::vector<const GraphNode*> stale;
  for (const GraphNode& node : previous.nodes) {
    listed.insert(node.name);
    if (!current.contains(node.name)) stale.push_back(&node);
  }
  if (std::any_of(current.begin(), current.end(),
                  [&](std::string_view name) { return !listed.contains(name); })) {
    DependencyGraph interim = output.graph;
    for (const GraphNode* node : stale) interim.nodes.push_back(*node);
    sort_graph(interim);
    VREL_TRY_VOID(write_target_file(graph_path, write_graph_json(interim)));
  }
  // A rename within one directory fails only when the target changes under the compile or its
  // disk fills as the directory grows; the graph in place then still lists every file there.
  VREL_TRY_VOID(staged.publish(assets.get(), assets_dir));
  // The stale files go while the graph in place still lists them.
  for (const GraphNode* node : stale) {
    // The old graph is outside input by now: only names that could have been written count.
    if (!check_asset_file_name(node->name).ok()) continue;
    const std::string file_name = asset_file_name(node->name);
    if (::unlinkat(assets.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
      return Err{write_error("remove", assets_dir / file_name, errno)};
    }
  }
  // Last, so that the final graph never names an asset file that is not written yet.
  return staged_graph.publish(target.get(), target_dir);
}

}  // namespace vrel::runtime::compile
