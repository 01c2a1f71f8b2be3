// OriginSpec: the `spec` section of an Origin resource, a dbt project that the compiler expands
// into further resources, with its resource-file reader and its validation. Plain immutable values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "runtime/kind/error/error.h"

namespace vrel::runtime::kind {

// The Sync that the assets generated from an Origin's models use, with its template values.
struct DefaultSync {
  std::string sync;
  std::map<std::string, std::string> with;
  friend bool operator==(const DefaultSync&, const DefaultSync&) = default;
};

struct OriginSpec {
  struct Dbt {
    std::string connection;
    std::string project_dir;
    std::optional<DefaultSync> default_sync;
    // Absent differs from false: the compiler then uses true.
    std::optional<bool> auto_sync;
    // Extra variables of the dbt run; values may refer to parent variables as ${NAME}.
    std::map<std::string, std::string> env;
    friend bool operator==(const Dbt&, const Dbt&) = default;
  };
  using Variant = std::variant<Dbt>;
  static constexpr std::string_view kTypes[] = {"DBT"};

  Variant value;

  std::string_view type() const { return kTypes[value.index()]; }
  const Dbt& dbt() const { return std::get<Dbt>(value); }

  // `connection`, then `projectDir`, must not be empty; then the `env` keys must be variable
  // names. The first failure is returned.
  base::Result<void, KindError> validate() const;

  friend bool operator==(const OriginSpec&, const OriginSpec&) = default;
};

// Tagged mode: the `spec` value of an Origin document.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, OriginSpec& out);
// Tagged mode: the `defaultSync` block.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, DefaultSync& out);

}  // namespace vrel::runtime::kind
