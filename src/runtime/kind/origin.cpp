/*
 * Reads and validates the spec of an Origin resource, whose only type is DBT. read_yaml emplaces
 * the Dbt alternative and then reads its fields. validate checks connection, then projectDir, then
 * the env keys, and returns at the first failure.
 */
#include "runtime/kind/origin.h"

#include <fmt/format.h>

#include "runtime/kind/env_keys.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::kind {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

namespace {

// Messages use the YAML key, not the member name, for example "projectDir must not be empty".
Result<void, KindError> reject_empty_text(std::string_view key, std::string_view text) {
  if (text.empty()) {
    return Err{KindError::invalid_spec("Origin", fmt::format("{} must not be empty", key))};
  }
  return {};
}

}  // namespace

Result<void, KindError> OriginSpec::validate() const {
  const Dbt& s = dbt();
  VREL_TRY_VOID(reject_empty_text("connection", s.connection));
  VREL_TRY_VOID(reject_empty_text("projectDir", s.project_dir));
  return validate_env_keys(s.env, "Origin", "env");
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, DefaultSync& out) {
  return c.read_record("struct DefaultSync", [&](yaml::Fields& f) {
    f.required("sync", out.sync);
    // `with` is optional; when absent it stays an empty map.
    f.field("with", out.with);
  });
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, OriginSpec& out) {
  // With a single type, the variant index is ignored and Dbt is always emplaced.
  return c.read_tagged("type", "internally tagged enum OriginSpec", OriginSpec::kTypes,
                       [&](size_t, yaml::Fields& f) {
                         auto& v = out.value.emplace<OriginSpec::Dbt>();
                         f.required("connection", v.connection);
                         f.required("projectDir", v.project_dir);
                         f.field("defaultSync", v.default_sync);
                         f.field("autoSync", v.auto_sync);
                         f.field("env", v.env);
                       });
}

}  // namespace vrel::runtime::kind
