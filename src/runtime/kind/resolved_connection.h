// ResolvedConnection: a Connection looked up by name in the form compiled assets carry, with
// its writer and reader for compiled documents and the resolution itself. Each value owns all
// its texts (the Identity's env map included); immutable once made, any thread may read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/compile/error/error.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::kind {

// What a dbt Connection gets when its `dbtCloud` block names no credentials file. Kept as
// written: the dbt Cloud client expands the tilde when it reads the file.
inline constexpr std::string_view kDefaultDbtCloudCredentialsFile = "~/.dbt/dbt_cloud.yml";

struct ResolvedConnection {
  struct Dbt {
    std::string name;
    std::string profile;
    std::optional<std::string> target;
    std::optional<std::string> profiles_dir;
    std::optional<std::string> dbt_cloud_credentials_file;
    friend bool operator==(const Dbt&, const Dbt&) = default;
  };
  struct BigQuery {
    std::string name;
    std::string project;
    std::string dataset;
    std::optional<std::string> execution_project;
    std::optional<std::string> method;
    std::optional<std::string> keyfile;
    std::optional<duration::Duration> timeout;
    std::optional<std::string> location;
    friend bool operator==(const BigQuery&, const BigQuery&) = default;
  };
  struct DuckDb {
    std::string name;
    std::string path;
    friend bool operator==(const DuckDb&, const DuckDb&) = default;
  };
  struct Snowflake {
    std::string name;
    std::string account;
    std::string user;
    std::string database;
    std::string schema;
    std::string warehouse;
    std::optional<std::string> role;
    std::string private_key_path;
    std::optional<duration::Duration> timeout;
    friend bool operator==(const Snowflake&, const Snowflake&) = default;
  };
  using Variant = std::variant<Dbt, BigQuery, DuckDb, Snowflake>;
  static constexpr std::string_view kTypes[] = {"dbt", "bigquery", "duckdb", "snowflake"};

  Variant value;
  // A copy of the env map of the Identity that the Connection names, when resolution found it.
  // Never written and never read back; it may hold credentials, so it stays out of every log
  // event and error text.
  std::optional<subprocess::EnvMap> identity_env;

  std::string_view type() const { return kTypes[value.index()]; }
  const std::string& name() const;

  // A mapping: `type`, `name`, then the variant's keys in order; absent optionals as null,
  // except Snowflake's `timeout`, which is left out.
  void serialize(base::yaml::Writer& w) const;
  // Reads the mapping that `serialize` writes (see read_yaml below).
  static base::Result<ResolvedConnection, base::yaml::Error> deserialize(
      const base::yaml::Cursor& c);

  friend bool operator==(const ResolvedConnection&, const ResolvedConnection&) = default;
};

// Either mode; the value is always read by the strict rules of tagged records (texts must be
// YAML strings). Under a direct-mode cursor a failure also names the key path and position.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c,
                                                ResolvedConnection& out);
void write_yaml(base::yaml::Writer& w, const ResolvedConnection& connection);

using ConnectionMap = std::map<std::string, ConnectionSpec>;
// Identity name to that Identity's env map.
using IdentityEnvMap = std::map<std::string, subprocess::EnvMap>;

// The Connection called `name` (exact text), resolved; Unresolved("Connection", name) when no
// Connection has that name. An Identity that is named but missing from `identities` is no
// error: identity_env stays absent. The inputs are only read.
base::Result<ResolvedConnection, compile::CompileError> resolve_connection_by_name(
    std::string_view name, const ConnectionMap& connections, const IdentityEnvMap& identities);

}  // namespace vrel::runtime::kind
