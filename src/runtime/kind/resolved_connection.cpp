/*
 * Turns a named Connection into the resolved form compiled assets carry, and writes and reads that
 * form as YAML. Resolution looks the spec up by name, copies the named Identity's env when found,
 * and uses Resolver to map each spec variant to the matching resolved variant, stamped with the
 * looked-up name. Writing emits `type` and `name`, then Serializer adds the variant's keys.
 * Reading picks the variant by its `type` tag through kTypes, whose order must match the Variant
 * alternatives and the switch cases below.
 */
#include "runtime/kind/resolved_connection.h"

#include "runtime/duration/duration_yaml.h"

namespace vrel::runtime::kind {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

// Each alternative's `name` is a member; the reference points into `value` and stays valid only
// while that alternative is not replaced.
const std::string& ResolvedConnection::name() const {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

namespace {

// Holds a reference to the caller's key, so it must not outlive resolve_connection_by_name.
struct Resolver {
  const std::string& name;

  ResolvedConnection::Variant operator()(const ConnectionSpec::Dbt& s) const {
    std::optional<std::string> credentials;
    // A `dbtCloud` block without a credentials file gets the default path; with no block the field
    // stays absent and is written as null.
    if (s.dbt_cloud) {
      credentials =
          s.dbt_cloud->credentials_file.value_or(std::string(kDefaultDbtCloudCredentialsFile));
    }
    return ResolvedConnection::Dbt{name, s.profile, s.target, s.profiles_dir,
                                   std::move(credentials)};
  }
  ResolvedConnection::Variant operator()(const ConnectionSpec::BigQuery& s) const {
    return ResolvedConnection::BigQuery{name,     s.project, s.dataset, s.execution_project,
                                        s.method, s.keyfile, s.timeout, s.location};
  }
  ResolvedConnection::Variant operator()(const ConnectionSpec::DuckDb& s) const {
    return ResolvedConnection::DuckDb{name, s.path};
  }
  ResolvedConnection::Variant operator()(const ConnectionSpec::Snowflake& s) const {
    return ResolvedConnection::Snowflake{name,       s.account,          s.user,
                                         s.database, s.schema,           s.warehouse,
                                         s.role,     s.private_key_path, s.timeout};
  }
};

// Writes into the mapping that serialize has already opened; the keys match those read_strict
// declares for each variant.
struct Serializer {
  yaml::Writer& w;

  void operator()(const ResolvedConnection::Dbt& v) const {
    w.field("profile", v.profile);
    w.field("target", v.target);
    w.field("profilesDir", v.profiles_dir);
    w.field("dbtCloudCredentialsFile", v.dbt_cloud_credentials_file);
  }
  void operator()(const ResolvedConnection::BigQuery& v) const {
    w.field("project", v.project);
    w.field("dataset", v.dataset);
    w.field("executionProject", v.execution_project);
    w.field("method", v.method);
    w.field("keyfile", v.keyfile);
    w.field("timeout", v.timeout);
    w.field("location", v.location);
  }
  void operator()(const ResolvedConnection::DuckDb& v) const { w.field("path", v.path); }
  void operator()(const ResolvedConnection::Snowflake& v) const {
    w.field("account", v.account);
    w.field("user", v.user);
    w.field("database", v.database);
    w.field("schema", v.schema);
    w.field("warehouse", v.warehouse);
    w.field("role", v.role);
    w.field("privateKeyPath", v.private_key_path);
    if (v.timeout) w.field("timeout", *v.timeout);
  }
};

Result<void, yaml::Error> read_strict(const yaml::Cursor& c, ResolvedConnection& out) {
  // The document never holds the Identity's env, so a reused `out` must not keep an earlier one.
  out.identity_env.reset();
  // The callback's index follows kTypes: 0 dbt, 1 bigquery, 2 duckdb, and the default case handles
  // the last entry, snowflake.
  return c.read_tagged("type", "internally tagged enum ResolvedConnection",
                       ResolvedConnection::kTypes, [&](size_t variant, yaml::Fields& f) {
                         switch (variant) {
                           case 0: {
                             // emplace replaces whatever alternative `out` held before its fields
                             // are filled in.
                             auto& v = out.value.emplace<ResolvedConnection::Dbt>();
                             f.required("name", v.name);
                             f.required("profile", v.profile);
                             f.field("target", v.target);
                             f.field("profilesDir", v.profiles_dir);
                             // Read as written: the default credentials path is applied only
                             // during resolution, never here.
                             f.field("dbtCloudCredentialsFile", v.dbt_cloud_credentials_file);
                             break;
                           }
                           case 1: {
                             auto& v = out.value.emplace<ResolvedConnection::BigQuery>();
                             f.required("name", v.name);
                             declare_bigquery_fields(f, v);
                             break;
                           }
                           case 2: {
                             auto& v = out.value.emplace<ResolvedConnection::DuckDb>();
                             f.required("name", v.name);
                             f.required("path", v.path);
                             break;
                           }
                           default: {
                             auto& v = out.value.emplace<ResolvedConnection::Snowflake>();
                             f.required("name", v.name);
                             declare_snowflake_fields(f, v);
                           }
                         }
                       });
}

}  // namespace

void ResolvedConnection::serialize(yaml::Writer& w) const {
  // The guard keeps the mapping open until the function returns, so every Serializer field lands
  // inside it.
  auto map = w.mapping();
  w.field("type", type());
  w.field("name", name());
  std::visit(Serializer{w}, value);
}

void write_yaml(yaml::Writer& w, const ResolvedConnection& connection) { connection.serialize(w); }

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, ResolvedConnection& out) {
  // Compiled documents are read in direct mode, where any scalar would pass as a text; this
  // record keeps the strict typing and reports its failures at its place in the document.
  return c.read_strictly([&](const yaml::Cursor& strict) { return read_strict(strict, out); });
}

Result<ResolvedConnection, yaml::Error> ResolvedConnection::deserialize(const yaml::Cursor& c) {
  // Starts as an empty Dbt value; read_strict replaces it with the alternative the tag selects.
  ResolvedConnection out;
  VREL_TRY_VOID(read_yaml(c, out));
  return out;
}

Result<ResolvedConnection, compile::CompileError> resolve_connection_by_name(
    std::string_view name, const ConnectionMap& connections, const IdentityEnvMap& identities) {
  // An owned key is needed both for the lookup and for Resolver's reference, which must stay valid
  // through the visit below; on failure it moves into the error.
  std::string key(name);
  auto found = connections.find(key);
  if (found == connections.end()) {
    return Err{compile::CompileError::unresolved("Connection", std::move(key))};
  }
  const ConnectionSpec& spec = found->second;
  ResolvedConnection out;
  // Only a named Identity that is present in `identities` sets identity_env, and its env map is
  // copied.
  if (const auto& identity = spec.identity()) {
    auto env = identities.find(*identity);
    if (env != identities.end()) out.identity_env = env->second;
  }
  out.value = std::visit(Resolver{key}, spec.value);
  return out;
}

}  // namespace vrel::runtime::kind
