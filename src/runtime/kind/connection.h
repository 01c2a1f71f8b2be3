// ConnectionSpec: the `spec` section of a Connection resource, one of four warehouse types chosen
// by its `type` key, with its resource-file reader and its validation. Plain immutable values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "runtime/duration/duration.h"
#include "runtime/duration/duration_yaml.h"
#include "runtime/kind/error/error.h"

namespace vrel::runtime::kind {

// The `dbtCloud` block: present (even empty) asks for dbt Cloud; the credentials file defaults
// when the connection is resolved.
struct DbtCloudSpec {
  std::optional<std::string> credentials_file;
  friend bool operator==(const DbtCloudSpec&, const DbtCloudSpec&) = default;
};

struct ConnectionSpec {
  struct Dbt {
    std::string profile;
    std::optional<std::string> target;
    std::optional<std::string> profiles_dir;
    std::optional<DbtCloudSpec> dbt_cloud;
    std::optional<std::string> identity;
    friend bool operator==(const Dbt&, const Dbt&) = default;
  };
  struct BigQuery {
    std::string project;
    std::string dataset;
    std::optional<std::string> execution_project;
    std::optional<std::string> method;
    std::optional<std::string> keyfile;
    std::optional<duration::Duration> timeout;
    std::optional<std::string> location;
    std::optional<std::string> identity;
    friend bool operator==(const BigQuery&, const BigQuery&) = default;
  };
  struct DuckDb {
    std::string path;
    std::optional<std::string> identity;
    friend bool operator==(const DuckDb&, const DuckDb&) = default;
  };
  struct Snowflake {
    std::string account;
    std::string user;
    std::string database;
    std::string schema;
    std::string warehouse;
    std::optional<std::string> role;
    std::string private_key_path;
    std::optional<duration::Duration> timeout;
    std::optional<std::string> identity;
    friend bool operator==(const Snowflake&, const Snowflake&) = default;
  };
  // Declaration order is the order of the `type` values in messages.
  using Variant = std::variant<Dbt, BigQuery, DuckDb, Snowflake>;
  static constexpr std::string_view kTypes[] = {"dbt", "bigquery", "duckdb", "snowflake"};

  Variant value;

  // The `type` text of the variant held.
  std::string_view type() const { return kTypes[value.index()]; }
  // The Identity that the Connection names, whatever its type.
  const std::optional<std::string>& identity() const;

  // Required texts must not be empty (a text of spaces passes); the first failure is returned.
  base::Result<void, KindError> validate() const;

  friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};

// InvalidSpec("Connection", "{key} must not be empty") for an empty text.
base::Result<void, KindError> reject_empty(std::string_view key, std::string_view text);

// Tagged mode: the `spec` value of a Connection document.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, ConnectionSpec& out);
// Tagged mode: the `dbtCloud` block.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, DbtCloudSpec& out);

// The keys that a BigQuery or Snowflake Connection and its resolved form share, in the order both
// declare them; `T` is either record.
template <class T>
void declare_bigquery_fields(base::yaml::Fields& f, T& v) {
  f.required("project", v.project);
  f.required("dataset", v.dataset);
  f.field("executionProject", v.execution_project);
  f.field("method", v.method);
  f.field("keyfile", v.keyfile);
  f.field("timeout", v.timeout);
  f.field("location", v.location);
}
template <class T>
void declare_snowflake_fields(base::yaml::Fields& f, T& v) {
  f.required("account", v.account);
  f.required("user", v.user);
  f.required("database", v.database);
  f.required("schema", v.schema);
  f.required("warehouse", v.warehouse);
  f.field("role", v.role);
  f.required("privateKeyPath", v.private_key_path);
  f.field("timeout", v.timeout);
}

}  // namespace vrel::runtime::kind
