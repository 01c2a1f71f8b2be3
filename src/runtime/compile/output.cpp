#include "runtime/compile/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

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

// Makes the file `name` in the open directory `dir_fd` (at `path`) hold exactly `bytes`, replaced
// whole by rename so that a compile killed midway leaves it old or new, never torn. A recompile
// mostly writes what is there already; such a file is left alone. The target is rebuilt by the
// next compile, so no flush to disk is waited for.
Result<void, CompileError> write_target_file(int dir_fd, std::string_view name,
                                             const std::filesystem::path& path,
                                             std::string_view bytes) {
  auto written = base::replace_file_unless_same_at(dir_fd, name, bytes, base::Flush::kNone);
  if (!written.ok()) return Err{write_error("write", path, written.error())};
  return {};
}

// The new texts of the files that change in one open directory, each waiting in a temporary file
// beside the file it is to replace. Those not yet renamed into place are removed when this goes,
// so a compile that fails leaves none behind (a killed one leaves them to the next compile's
// sweep).
class StagedFiles {
 public:
  struct File {
    std::string name;
    std::filesystem::path temporary;
  };

  // `dir_fd` (at `dir`) outlives this.
  StagedFiles(int dir_fd, std::filesystem::path dir) : dir_fd_(dir_fd), dir_(std::move(dir)) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() {
    for (std::size_t i = published_; i < files_.size(); ++i) {
      ::unlinkat(dir_fd_, files_[i].temporary.c_str(), 0);
    }
  }

  // Writes `bytes` to a temporary file in the directory, to become `name` at publish().
  Result<void, CompileError> stage(std::string name, std::string_view bytes) {
    auto temporary = base::write_temporary_at(dir_fd_, {}, bytes, base::Sweep::kCaller);
    if (!temporary.ok()) return Err{write_error("write", dir_ / name, temporary.error())};
    files_.push_back({std::move(name), std::move(temporary).value()});
    return {};
  }

  // Renames each file into place, in the order they were staged; the first failure ends it,
  // naming the file.
  Result<void, CompileError> publish() {
    for (; published_ < files_.size(); ++published_) {
      const File& file = files_[published_];
      if (::renameat(dir_fd_, file.temporary.c_str(), dir_fd_, file.name.c_str()) != 0) {
        return Err{write_error("write", dir_ / file.name, errno)};
      }
    }
    return {};
  }

 private:
  int dir_fd_;
  std::filesystem::path dir_;
  std::vector<File> files_;
  std::size_t published_ = 0;
};

// The `graph.json` now in the target folder `dir_fd`, before it is replaced. A missing or
// unreadable graph leaves nothing to clean up.
DependencyGraph previous_graph(int dir_fd, const std::filesystem::path& graph_path) {
  auto text = read_input_file_at(dir_fd, kGraphFileName, graph_path);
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
    return CompileError::stopped(CompileError::write(
        fmt::format("the compile was stopped before it wrote {}", base::shown_path(target_dir))));
  };
  if (stop.stop_requested()) return Err{stopped()};
  for (const ResolvedAsset& asset : output.assets) {
    VREL_TRY_VOID(check_asset_file_name(asset.name()));
  }
  const std::filesystem::path assets_dir = target_dir / kAssetsDirName;
  const std::filesystem::path graph_path = target_dir / kGraphFileName;

  // Held until this returns, past the last rename: another compile of the target reads the graph
  // this one leaves, never one that is still changing, and a reader meets either target whole.
  // Every path below the target is reached through the folder that was locked.
  const HeldTarget target = VREL_TRY(hold_target(target_dir, TargetUse::kWrite, stop, clock));
  const DependencyGraph previous = previous_graph(target.dir(), graph_path);
  base::UniqueFd assets = VREL_TRY(base::open_directory_at(target.dir(), kAssetsDirName, assets_dir)
                                       .map_error([&](const base::FileError& error) {
                                         return write_error("open", assets_dir, error.error_number);
                                       }));
  if (target.locked()) {
    // A compile that finds every file as it should be writes nothing, so the temporaries a killed
    // compile left would otherwise stay until the output changes: every compile sweeps them.
    // Every writer of these two folders holds the lock while it writes, so what is found now was
    // left by a writer that has ended, however young it is and whatever process id its name
    // carries (one from another machine or container means nothing here): none of it is still
    // to be renamed.
    (void)base::remove_temporaries_of_ended_writers(target.dir(), ".");
    (void)base::remove_temporaries_of_ended_writers(assets.get(), ".");
  } else if (target.lock_not_created() == 0) {
    // A file system that takes no flock: another writer may be at work, so only what the file
    // layer judges abandoned by its own rule (an hour old, of no running process here) goes.
    (void)base::remove_stale_temporaries(target.dir(), ".");
    (void)base::remove_stale_temporaries(assets.get(), ".");
  }
  // A folder that could take no lock file takes nothing new: such a compile may only find that
  // its output is there already, and fails as soon as a file would change.
  const auto unchanged_only = [&]() -> Result<void, CompileError> {
    if (target.lock_not_created() != 0) return Err{target.lock_not_created_error()};
    return {};
  };

  // Every new text, the graph's included, is written before anything in the target changes: a
  // write that fails (a full or read-only disk or folder, a directory where an asset file must
  // go) then leaves the previous graph and asset files as they were, never a graph beside asset
  // files it does not describe. A stop until then changes nothing either.
  StagedFiles staged(assets.get(), assets_dir);
  for (const ResolvedAsset& asset : output.assets) {
    if (stop.stop_requested()) return Err{stopped()};
    std::string text = VREL_TRY(compiled_asset_text(asset));
    std::string file_name = asset_file_name(asset.name());
    if (base::file_holds_at(assets.get(), file_name, text)) continue;
    VREL_TRY_VOID(unchanged_only());
    // A rename cannot put a file where a directory is; found now, it changes nothing yet.
    struct stat info;
    if (::fstatat(assets.get(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      return Err{write_error("write", assets_dir / file_name, EISDIR)};
    }
    VREL_TRY_VOID(staged.stage(std::move(file_name), text));
  }
  StagedFiles staged_graph(target.dir(), target_dir);
  const std::string graph_text = write_graph_json(output.graph);
  if (!base::file_holds_at(target.dir(), kGraphFileName, graph_text)) {
    VREL_TRY_VOID(unchanged_only());
    VREL_TRY_VOID(staged_graph.stage(std::string(kGraphFileName), graph_text));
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
    VREL_TRY_VOID(
        write_target_file(target.dir(), kGraphFileName, graph_path, write_graph_json(interim)));
  }
  // A rename within one directory fails only when the target changes under the compile or its
  // disk fills as the directory grows; the graph in place then still lists every file there.
  VREL_TRY_VOID(staged.publish());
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
  return staged_graph.publish();
}

}  // namespace vrel::runtime::compile
