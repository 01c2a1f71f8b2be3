#include "runtime/kind/connection/dbt/profiles.h"

#include <errno.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/home/home.h"
#include "base/json/write.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "base/yaml/parser.h"
#include "base/yaml/reader.h"

namespace vrel::runtime::kind::connection::dbt {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

// Record readers, found by the YAML layer through argument-dependent lookup, so they live in this
// namespace rather than an anonymous one.
static Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, AdapterConfig& out) {
  VREL_TRY_VOID(c.read_record("struct AdapterConfig",
                              [&](yaml::Fields& f) { f.required("type", out.type); }));
  yaml::Node node = c.node();
  if (!node.is_mapping()) return {};
  for (size_t i = 0, n = node.size(); i < n; ++i) {
    yaml::Node key = node.key_at(i);
    if (!key.is_scalar() || key.text() == "type") continue;
    out.values.insert_or_assign(std::string(key.text()), node.value_at(i));
  }
  return {};
}

static Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Profile& out) {
  return c.read_record("struct RawProfile", [&](yaml::Fields& f) {
    f.required("target", out.target);
    f.required("outputs", out.outputs);
  });
}

namespace {

// dbt keeps its global settings under this top-level key; it is not a profile.
constexpr std::string_view kGlobalConfigKey = "config";

Result<std::string, DbtProfileError> read_whole_file(const std::filesystem::path& path) {
  auto read = base::read_file(path);
  if (!read.ok()) return Err{DbtProfileError::read(read.error().text())};
  std::string text = std::move(read).value();
  if (base::find_invalid_utf8(text)) {
    return Err{DbtProfileError::read(
        fmt::format("{}: stream did not contain valid UTF-8", base::shown_path(path)))};
  }
  return text;
}

DbtProfileError parse_error(const yaml::Error& error) {
  return DbtProfileError::parse(error.to_string());
}

}  // namespace

Result<DbtProfilesFile, DbtProfileError> DbtProfilesFile::parse(std::string_view text) {
  // The file holds passwords and keys: a failure describes any value by its kind alone, so that
  // a secret written in the wrong place or shape (an unquoted `*...` included) never reaches a
  // message.
  yaml::DocumentStream stream(text);
  auto first = stream.next();
  if (!first.ok()) return Err{parse_error(first.error())};
  if (!*first || first.value()->root().is_absent()) {
    return Err{DbtProfileError::parse("the file holds no YAML document")};
  }
  auto second = stream.next();
  if (!second.ok()) return Err{parse_error(second.error())};
  if (*second) {
    return Err{parse_error(yaml::Error{
        "the text holds more than one YAML document", {}, second.value()->root().mark()})};
  }

  DbtProfilesFile file;
  auto document = std::make_shared<const yaml::Document>(std::move(**first));
  const yaml::Cursor top = yaml::Cursor::direct(document->root()).redacted();
  const yaml::Node root = top.node();
  if (!top.is_empty_collection()) {
    if (!root.is_mapping()) return Err{parse_error(top.invalid_type("a map"))};
    for (size_t i = 0, n = root.size(); i < n; ++i) {
      auto name = top.key_text(root.key_at(i));
      if (!name.ok()) return Err{parse_error(name.error())};
      if (*name == kGlobalConfigKey) continue;
      Profile profile;
      auto read = read_yaml(top.child(*name, root.value_at(i)), profile);
      if (!read.ok()) return Err{parse_error(read.error())};
      file.profiles_.insert_or_assign(std::string(*name), std::move(profile));
    }
  }
  file.document_ = std::move(document);
  return file;
}

Result<DbtProfilesFile, DbtProfileError> DbtProfilesFile::load(const std::filesystem::path& path) {
  // Only "no such file" is a missing file; a path that cannot be looked at (through a file, a
  // link loop) is a read failure that says why.
  auto present = base::path_present(path);
  if (!present.ok()) return Err{DbtProfileError::read(std::move(present).error().message)};
  if (!*present) return Err{DbtProfileError::not_found(path.string())};
  std::string text = VREL_TRY(read_whole_file(path));
  return parse(text);
}

Result<DbtProfilesFile, DbtProfileError> DbtProfilesFile::load_default() {
  return load(default_profiles_path());
}

Result<const AdapterConfig*, DbtProfileError> DbtProfilesFile::resolve(
    std::string_view profile, std::optional<std::string_view> target) const {
  auto found = profiles_.find(std::string(profile));
  if (found == profiles_.end()) {
    return Err{DbtProfileError::profile_not_found(std::string(profile))};
  }
  const Profile& p = found->second;
  std::string chosen(target.value_or(p.target));
  auto output = p.outputs.find(chosen);
  if (output == p.outputs.end()) {
    return Err{DbtProfileError::target_not_found(std::string(profile), std::move(chosen))};
  }
  return &output->second;
}

std::vector<ProfileInfo> DbtProfilesFile::profiles_info() const {
  std::vector<ProfileInfo> out;
  out.reserve(profiles_.size());
  // Both maps are ordered by std::string's comparison, which is byte order.
  for (const auto& [name, profile] : profiles_) {
    ProfileInfo& info = out.emplace_back();
    info.name = name;
    info.default_target = profile.target;
    for (const auto& entry : profile.outputs) info.targets.push_back(entry.first);
  }
  return out;
}

std::filesystem::path default_profiles_path() {
  std::filesystem::path base = base::home::home_dir().value_or(std::filesystem::path("."));
  return base / ".dbt" / "profiles.yml";
}

}  // namespace vrel::runtime::kind::connection::dbt
