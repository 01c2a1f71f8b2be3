// DbtProfilesFile: a dbt `profiles.yml` read into profiles, their default targets and outputs.
// Read-only and immutable once loaded; copies share the parsed document, so any number of threads
// may read one. Nothing inside the values is interpreted (no templates, no environment lookups).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/yaml/node.h"
#include "runtime/kind/connection/dbt/profile_error.h"

namespace vrel::runtime::kind::connection::dbt {

// One output of a profile: its adapter `type` and every other key with its YAML value as written
// (text, number, mapping, ...). The nodes stay valid while the DbtProfilesFile they came from, or
// a copy of it, lives.
struct AdapterConfig {
  std::string type;
  std::map<std::string, base::yaml::Node> values;
};

struct Profile {
  // The default target: the name of one of `outputs`, though the file need not keep to that.
  std::string target;
  std::map<std::string, AdapterConfig> outputs;
};

// One line of a profile listing.
struct ProfileInfo {
  std::string name;
  std::string default_target;
  std::vector<std::string> targets;  // output names, ascending byte order

  bool operator==(const ProfileInfo&) const = default;
};

class DbtProfilesFile {
 public:
  // Reads and parses the file at `path`: NotFound when nothing is there (ENOENT), Read (naming
  // the path) when it cannot be looked at or read as UTF-8 text, Parse when it is not one YAML
  // document of profiles.
  static base::Result<DbtProfilesFile, DbtProfileError> load(const std::filesystem::path& path);
  // load of default_profiles_path().
  static base::Result<DbtProfilesFile, DbtProfileError> load_default();
  // The parsing step of load, on a text already read.
  static base::Result<DbtProfilesFile, DbtProfileError> parse(std::string_view text);

  // The output `target` of `profile`, or the profile's default target when none is given. The
  // pointer refers into this object.
  base::Result<const AdapterConfig*, DbtProfileError> resolve(
      std::string_view profile, std::optional<std::string_view> target) const;

  // Every profile with its default target and output names, in ascending byte order of name.
  std::vector<ProfileInfo> profiles_info() const;

  const std::map<std::string, Profile>& profiles() const { return profiles_; }

 private:
  std::shared_ptr<const base::yaml::Document> document_;
  std::map<std::string, Profile> profiles_;
};

// `.dbt/profiles.yml` below the home directory, or below "." when there is no home directory.
std::filesystem::path default_profiles_path();

}  // namespace vrel::runtime::kind::connection::dbt
