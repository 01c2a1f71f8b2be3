#include "interface/init/dbt_files.h"

#include <errno.h>

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "base/yaml/node.h"
#include "base/yaml/parser.h"
#include "base/yaml/writer.h"
#include "runtime/compile/load.h"
#include "runtime/kind/document.h"
#include "runtime/kind/metadata.h"

namespace vrel::interface::init {
namespace {

namespace json = base::json;
namespace yaml = base::yaml;

constexpr auto kEntrySpec = json::record<DbtProjectEntry>(
    "struct DbtProjectEntry", json::field("projectDir", &DbtProjectEntry::project_dir),
    json::field("profile", &DbtProjectEntry::profile),
    json::field("target", &DbtProjectEntry::target));

// The header every resource document starts with; `body` writes the rest of its mapping.
template <class Body>
base::Result<std::string, InitError> resource_document(std::string_view kind, std::string_view name,
                                                       Body body) {
  yaml::Writer w;
  {
    auto document = w.mapping();
    w.field("apiVersion", runtime::kind::kApiVersion);
    w.field("kind", kind);
    w.string("metadata");
    {
      auto metadata = w.mapping();
      w.field("name", name);
    }
    w.string("spec");
    {
      auto spec = w.mapping();
      body(w);
    }
  }
  auto text = w.finish();
  if (!text.ok()) return base::Err{InitError::io(text.error().to_string())};
  return std::move(text).value();
}

base::Result<std::string, InitError> connection_document(const std::string& name,
                                                         const DbtProjectEntry& entry) {
  return resource_document("Connection", name, [&](yaml::Writer& w) {
    w.field("type", "dbt");
    w.field("profile", entry.profile);
    if (entry.target) w.field("target", *entry.target);
  });
}

base::Result<std::string, InitError> origin_document(const std::string& project_name,
                                                     const std::string& connection,
                                                     const DbtProjectEntry& entry) {
  return resource_document("Origin", project_name, [&](yaml::Writer& w) {
    w.field("type", "DBT");
    w.field("connection", connection);
    w.field("projectDir", entry.project_dir);
  });
}

// The top-level `name` of the project file when it is a string (the last one, should the key be
// repeated), else the default name.
base::Result<std::string, InitError> project_name(const std::string& project_dir) {
  const std::filesystem::path path = std::filesystem::path(project_dir) / "dbt_project.yml";
  auto text = base::read_named_file(path);
  if (!text.ok()) {
    // Only "no such file" is a missing project file; any other failure says why, with the path.
    if (text.error().error_number == ENOENT) {
      return base::Err{InitError::dbt_project_not_found(project_dir)};
    }
    return base::Err{InitError::io(text.error().message)};
  }
  auto document = yaml::parse_single_document(*text);
  if (!document.ok()) return base::Err{InitError::dbt_project_parse(document.error().to_string())};
  const yaml::Node root = document->root();
  std::string name(kDefaultProjectName);
  if (root.is_mapping()) {
    for (std::size_t i = 0; i < root.size(); ++i) {
      const yaml::Node key = root.key_at(i);
      if (key.kind() != yaml::NodeKind::kString || key.text() != "name") continue;
      const yaml::Node value = root.value_at(i);
      name = value.kind() == yaml::NodeKind::kString ? std::string(value.text())
                                                     : std::string(kDefaultProjectName);
    }
  }
  return name;
}

// The documents of one file, "---" between them.
std::string join_documents(const std::vector<std::string>& documents) {
  std::string out;
  for (const std::string& document : documents) {
    if (!out.empty()) out += "---\n";
    out += document;
  }
  return out;
}

// A name the resource loader would refuse is refused here, by the loader's own rule, before
// anything is written: written, it would fail every later load of the resources directory.
base::Result<void, InitError> check_name(std::string_view kind, std::string_view name,
                                         const DbtProjectEntry& entry) {
  auto valid = runtime::kind::validate_metadata_name(kind, name);
  if (!valid.ok()) {
    return base::Err{InitError::invalid_entry(fmt::format(
        "project {}: {}", base::shown_path(entry.project_dir), valid.error().to_string()))};
  }
  return {};
}

// A project directory names a folder: an empty one names none, and one holding a NUL character
// would be cut there when dbt_project.yml is looked up, and written into origin.yaml whole.
base::Result<void, InitError> check_project_dir(const DbtProjectEntry& entry) {
  if (const char* fault = base::path_text_fault(entry.project_dir); fault != nullptr) {
    return base::Err{InitError::invalid_entry(fmt::format("projectDir: {}", fault))};
  }
  return {};
}

std::string describe_profile(const DbtProjectEntry& entry) {
  if (!entry.target)
    return fmt::format("profile {} without a target",
                       base::quote_found(entry.profile, base::Marks::kSingle));
  return fmt::format("profile {} with target {}",
                     base::quote_found(entry.profile, base::Marks::kSingle),
                     base::quote_found(*entry.target, base::Marks::kSingle));
}

// The Origin and Connection names that the resource files below `resources` already define,
// read by the compiler's own loader. Init never needed a loadable resources directory, and still
// does not: a file that does not parse, and a file or directory that cannot be read, is skipped
// (every compile reports it anyway) and the walk goes on, so no later file's names are missed.
struct DefinedNames {
  std::set<std::string, std::less<>> origins;
  std::set<std::string, std::less<>> connections;
};
base::Result<DefinedNames, InitError> defined_names(const std::filesystem::path& resources) {
  DefinedNames names;
  if (!VREL_TRY(base::path_present(resources).map_error(InitError::file))) return names;
  std::vector<std::vector<runtime::kind::VrelKind>> batches;
  std::set<std::filesystem::path> visited;
  std::vector<runtime::compile::CompileError> unparsed;
  // Nothing stops a walk that skips what it cannot read.
  (void)runtime::compile::load_resources_recursive(resources, batches, visited, unparsed,
                                                   runtime::compile::OnUnreadable::kSkip);
  for (const auto& batch : batches) {
    for (const runtime::kind::VrelKind& resource : batch) {
      if (std::holds_alternative<runtime::kind::OriginSpec>(resource.spec)) {
        names.origins.insert(resource.metadata.name);
      } else if (std::holds_alternative<runtime::kind::ConnectionSpec>(resource.spec)) {
        names.connections.insert(resource.metadata.name);
      }
    }
  }
  return names;
}

base::Result<void, InitError> write_file(const std::filesystem::path& path,
                                         const std::string& text) {
  auto written = base::write_file(path, text);
  if (!written.ok()) return base::Err{InitError::io(written.error().message)};
  return {};
}

}  // namespace

base::Result<DbtProjectEntry, json::JsonError> json_read(json::Tag<DbtProjectEntry>,
                                                         const json::Value& v) {
  return json::read_record(v, kEntrySpec);
}

base::Result<std::vector<DbtProjectEntry>, json::JsonError> read_dbt_project_entries(
    std::string_view json_text) {
  return json::read_text<std::vector<DbtProjectEntry>>(json_text);
}

nlohmann::json to_json(const InitFilesResult& result) {
  auto path_text = [](const std::optional<std::filesystem::path>& path) -> nlohmann::json {
    if (!path) return nullptr;
    return base::decode_utf8_lossy(path->native());
  };
  return {{"connectionPath", path_text(result.connection_path)},
          {"originPath", path_text(result.origin_path)}};
}

base::Result<InitFilesResult, InitError> write_init_dbt_files(
    const std::filesystem::path& base_dir, const std::vector<DbtProjectEntry>& entries) {
  const std::filesystem::path resources = base_dir / "resources";
  const std::filesystem::path connection_path = resources / "connection.yaml";
  const std::filesystem::path origin_path = resources / "origin.yaml";
  for (const DbtProjectEntry& entry : entries) VREL_TRY_VOID(check_project_dir(entry));
  InitFilesResult result;
  // A symbolic link counts as something there, even a dangling one: writing through it would put
  // the file outside the resources directory.
  if (VREL_TRY(base::entry_present(origin_path).map_error(InitError::file))) return result;
  if (entries.empty()) return result;
  // A name that a resource file already defines would be defined twice once written: every later
  // compile would fail on the duplicate. Connection names only matter when connection.yaml is to
  // be written; an existing one is left as it is and its Connections stand.
  const bool write_connections =
      !VREL_TRY(base::entry_present(connection_path).map_error(InitError::file));
  const DefinedNames defined = VREL_TRY(defined_names(resources));

  // Each connection name with the entry that first gave it: "a-b" is both profile "a-b" and
  // profile "a" with target "b", and one Connection cannot stand for both.
  std::map<std::string, const DbtProjectEntry*> connection_entries;
  // Each Origin name with the entry that first gave it: two Origins of one name (two checkouts
  // of one project, a project entered for two targets, two projects without a `name`) would
  // fail every later compile as a duplicate resource.
  std::map<std::string, const DbtProjectEntry*> origin_entries;
  std::vector<std::string> connections;
  std::vector<std::string> origins;
  for (const DbtProjectEntry& entry : entries) {
    const std::string connection =
        entry.target ? fmt::format("{}-{}", entry.profile, *entry.target) : entry.profile;
    const auto [first, fresh] = connection_entries.emplace(connection, &entry);
    if (fresh) {
      VREL_TRY_VOID(check_name("Connection", connection, entry));
      if (write_connections && defined.connections.contains(connection)) {
        return base::Err{InitError::invalid_entry(fmt::format(
            "{} gives the connection name {}, which {} already defines", describe_profile(entry),
            base::quote_found(connection, base::Marks::kSingle), base::shown_path(resources)))};
      }
      connections.push_back(VREL_TRY(connection_document(connection, entry)));
    } else if (first->second->profile != entry.profile || first->second->target != entry.target) {
      return base::Err{InitError::invalid_entry(fmt::format(
          "{} and {} both give the connection name {}", describe_profile(*first->second),
          describe_profile(entry), base::quote_found(connection, base::Marks::kSingle)))};
    }
    const std::string name = VREL_TRY(project_name(entry.project_dir));
    VREL_TRY_VOID(check_name("Origin", name, entry));
    if (const auto [first, fresh] = origin_entries.emplace(name, &entry); !fresh) {
      return base::Err{InitError::invalid_entry(fmt::format(
          "projects {} and {} both give the Origin name {}",
          base::shown_path(first->second->project_dir), base::shown_path(entry.project_dir),
          base::quote_found(name, base::Marks::kSingle)))};
    }
    if (defined.origins.contains(name)) {
      return base::Err{InitError::invalid_entry(
          fmt::format("project {} gives the Origin name {}, which {} already defines",
                      base::shown_path(entry.project_dir),
                      base::quote_found(name, base::Marks::kSingle), base::shown_path(resources)))};
    }
    origins.push_back(VREL_TRY(origin_document(name, connection, entry)));
  }

  if (!connections.empty() &&
      !VREL_TRY(base::entry_present(connection_path).map_error(InitError::file))) {
    VREL_TRY_VOID(write_file(connection_path, join_documents(connections)));
    result.connection_path = connection_path;
  }
  if (!origins.empty()) {
    VREL_TRY_VOID(write_file(origin_path, join_documents(origins)));
    result.origin_path = origin_path;
  }
  return result;
}

}  // namespace vrel::interface::init
