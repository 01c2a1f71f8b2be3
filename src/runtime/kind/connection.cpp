/*
 * Validates and reads a Connection spec, a variant of dbt, BigQuery, DuckDB and Snowflake
 * settings. validate visits the variant with a Validator that rejects empty required text, and
 * empty optional text only when it is given. It stops at the first failure with InvalidSpec for
 * kind "Connection". read_yaml picks the alternative from `type` by its index in
 * ConnectionSpec::kTypes and declares that alternative's fields. BigQuery and Snowflake take
 * theirs from shared declare_* helpers, and every alternative adds an optional identity.
 */
#include "runtime/kind/connection.h"

#include <fmt/format.h>

#include "runtime/duration/duration_yaml.h"

namespace vrel::runtime::kind {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

// Every alternative has an `identity` member, so one generic lambda serves all of them. The
// reference points into this spec.
const std::optional<std::string>& ConnectionSpec::identity() const {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.identity; },
                    value);
}

// The message names the key as the caller gives it, for example "project must not be empty".
Result<void, KindError> reject_empty(std::string_view key, std::string_view text) {
  if (text.empty()) {
    return Err{KindError::invalid_spec("Connection", fmt::format("{} must not be empty", key))};
  }
  return {};
}

namespace {

// An absent value passes, but a present empty string fails: `role: ""` is rejected, while leaving
// role out is not.
Result<void, KindError> reject_empty_if_given(std::string_view key,
                                              const std::optional<std::string>& text) {
  if (text) return reject_empty(key, *text);
  return {};
}

struct Validator {
  // In each alternative the keys are checked in the order written, and the first empty one is the
  // one reported.
  Result<void, KindError> operator()(const ConnectionSpec::Dbt& s) const {
    return reject_empty("profile", s.profile);
  }
  Result<void, KindError> operator()(const ConnectionSpec::BigQuery& s) const {
    VREL_TRY_VOID(reject_empty("project", s.project));
    VREL_TRY_VOID(reject_empty("dataset", s.dataset));
    return reject_empty_if_given("executionProject", s.execution_project);
  }
  Result<void, KindError> operator()(const ConnectionSpec::DuckDb& s) const {
    return reject_empty("path", s.path);
  }
  Result<void, KindError> operator()(const ConnectionSpec::Snowflake& s) const {
    VREL_TRY_VOID(reject_empty("account", s.account));
    VREL_TRY_VOID(reject_empty("user", s.user));
    VREL_TRY_VOID(reject_empty("database", s.database));
    VREL_TRY_VOID(reject_empty("schema", s.schema));
    VREL_TRY_VOID(reject_empty("warehouse", s.warehouse));
    VREL_TRY_VOID(reject_empty_if_given("role", s.role));
    // role, being optional, is checked only when set. privateKeyPath is required and checked last.
    return reject_empty("privateKeyPath", s.private_key_path);
  }
};

}  // namespace

// Only the alternative the spec holds is checked.
Result<void, KindError> ConnectionSpec::validate() const { return std::visit(Validator{}, value); }

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, DbtCloudSpec& out) {
  // The only key, credentialsFile, is optional, so an empty mapping reads without error.
  return c.read_record("struct DbtCloudSpec",
                       [&](yaml::Fields& f) { f.field("credentialsFile", out.credentials_file); });
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, ConnectionSpec& out) {
  return c.read_tagged("type", "internally tagged enum ConnectionSpec", ConnectionSpec::kTypes,
                       [&](size_t variant, yaml::Fields& f) {
                         // variant is the index of `type` in kTypes. The case order must match
                         // that array, and default takes the last alternative, Snowflake.
                         switch (variant) {
                           case 0: {
                             // emplace replaces out's alternative with a default-built one before
                             // its fields are filled.
                             auto& v = out.value.emplace<ConnectionSpec::Dbt>();
                             f.required("profile", v.profile);
                             f.field("target", v.target);
                             f.field("profilesDir", v.profiles_dir);
                             f.field("dbtCloud", v.dbt_cloud);
                             f.field("identity", v.identity);
                             break;
                           }
                           case 1: {
                             auto& v = out.value.emplace<ConnectionSpec::BigQuery>();
                             // The shared helper declares the BigQuery keys; identity is added
                             // here, as for every other alternative.
                             declare_bigquery_fields(f, v);
                             f.field("identity", v.identity);
                             break;
                           }
                           case 2: {
                             auto& v = out.value.emplace<ConnectionSpec::DuckDb>();
                             f.required("path", v.path);
                             f.field("identity", v.identity);
                             break;
                           }
                           default: {
                             auto& v = out.value.emplace<ConnectionSpec::Snowflake>();
                             declare_snowflake_fields(f, v);
                             f.field("identity", v.identity);
                           }
                         }
                       });
}

}  // namespace vrel::runtime::kind
