// The conditions under which an asset counts as up to date: one DesiredCondition per check, and
// the ConditionsSpec that lists them. Plain values; read, validated and written on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/cron/cron_schedule.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/error/error.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::kind {

using duration::Duration;

struct DesiredCondition {
  // The asset's data is recent enough.
  struct Freshness {
    std::string name;
    Duration max_age;
    Duration interval;
    std::optional<cron::CronSchedule> check_at;
    std::optional<std::string> column;
    std::optional<Duration> evaluate_cache_ttl;
    std::optional<Duration> timeout;
    bool operator==(const Freshness&) const = default;
  };
  // A SQL query returns true.
  struct Sql {
    std::string name;
    std::string query;
    std::optional<Duration> interval;
    std::optional<Duration> evaluate_cache_ttl;
    std::optional<Duration> timeout;
    bool operator==(const Sql&) const = default;
  };
  // A command exits with status 0.
  struct Command {
    std::string name;
    std::vector<std::string> run;
    std::optional<Duration> interval;
    subprocess::EnvMap env;
    std::optional<Duration> evaluate_cache_ttl;
    std::optional<Duration> timeout;
    std::optional<std::string> identity;
    bool operator==(const Command&) const = default;
  };
  using Variant = std::variant<Freshness, Sql, Command>;

  Variant value;

  // The `type` texts, in variant order.
  static constexpr std::string_view kTypeTexts[] = {"Freshness", "SQL", "Command"};

  const std::string& name() const;
  // "Freshness", "SQL" or "Command".
  std::string_view type_text() const { return kTypeTexts[value.index()]; }
  // The re-evaluation interval, or nullptr where the condition sets none (SQL and Command may
  // leave it out).
  const Duration* interval() const;

  // Fails with InvalidSpec("Conditions", ...): empty name, empty SQL query, empty command.
  base::Result<void, KindError> validate() const;
  // One mapping, `type` first; absent interval/checkAt/column/evaluateCacheTtl are written as
  // null, absent timeout/identity are left out.
  void serialize(base::yaml::Writer& w) const;

  bool operator==(const DesiredCondition&) const = default;
};

// Both modes: tagged for the elements of a Conditions `spec`, direct for the `conditions` of a
// compiled onDrift entry. The value is always read by the strict rules of tagged records (texts
// must be YAML strings); under a direct-mode cursor a failure also names the key path and
// position.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, DesiredCondition& out);
void write_yaml(base::yaml::Writer& w, const DesiredCondition& condition);

// The `spec` section of a Conditions resource: the conditions in file order (also their evaluation
// order).
struct ConditionsSpec {
  std::vector<DesiredCondition> conditions;

  // Fails with InvalidSpec("Conditions", ...) for an empty list or the first invalid condition.
  base::Result<void, KindError> validate() const;

  bool operator==(const ConditionsSpec&) const = default;
};

// Tagged mode: the `spec` of a Conditions document, a sequence directly under the key.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, ConditionsSpec& out);

}  // namespace vrel::runtime::kind
