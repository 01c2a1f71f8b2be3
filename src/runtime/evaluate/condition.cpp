/*
 * Evaluates one condition. evaluate_condition chooses the timeout, builds a Bound from the stop
 * token, clock and deadline, and calls evaluate_condition_inner. That function dispatches on the
 * type to a warehouse query or a child process, and evaluate_freshness or evaluate_boolean turns a
 * query value into Ready or Drifted. Timeouts from the inner work carry 0 seconds until the outer
 * call rewrites them.
 */
#include "runtime/evaluate/condition.h"

#include <string>
#include <type_traits>
#include <variant>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/json/write.h"
#include "base/overloaded.h"
#include "runtime/evaluate/command.h"
#include "runtime/evaluate/freshness.h"
#include "runtime/evaluate/sql_check.h"

namespace vrel::runtime::evaluate {
namespace {

using kind::connection::ConnectionError;

using base::iequals_ascii;

// An abandoned query is reported by the timeout wrapper, not as a warehouse failure; one its
// caller's stop ended is no timeout, and one its deadline ended is one whenever the stop came.
EvaluateError from_connection(const ConnectionError& error, const std::string& condition) {
  if (error.kind != ConnectionError::Kind::kAbandoned) {
    return EvaluateError::connection(error.to_string());
  }
  if (error.by_stop) return EvaluateError::stopped();
  return EvaluateError::timeout(condition, 0);
}

}  // namespace

base::Result<ConditionStatus, EvaluateError> evaluate_boolean(nlohmann::json value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? ConditionStatus::ready()
                             : ConditionStatus::drifted("condition returned false");
  }
  // Text is compared ignoring ASCII case only, so "TRUE" is Ready, while " true" with a space or
  // "1" falls through to the error.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (iequals_ascii(text, "true")) return ConditionStatus::ready();
    if (iequals_ascii(text, "false")) return ConditionStatus::drifted("condition returned false");
  }
  // Numbers, null, arrays and objects all end here; for example, a query returning 1 fails rather
  // than counting as true.
  return base::Err{EvaluateError::unexpected_query_result(
      "SQL condition must return a scalar boolean (true/false), got: " +
      base::json::dump_compact(value))};
}

base::Result<ConditionResult, EvaluateError> evaluate_condition_inner(
    const DesiredCondition& condition, std::string_view asset_name, const Connection* connection,
    const base::Bound& when) {
  const std::string& name = condition.name();
  // Starts as Ready only to carry the name and type; the status is overwritten below, or the error
  // is returned instead.
  ConditionResult out{name, std::string(condition.type_text()), ConditionStatus::ready()};
  // One lambda per condition type and none for "any": a new type does not compile until it is
  // handled here.
  auto status = std::visit(
      base::Overloaded{
          [&](const DesiredCondition::Freshness& freshness)
              -> base::Result<ConditionStatus, EvaluateError> {
            if (connection == nullptr) return base::Err{EvaluateError::missing_connection(name)};
            std::optional<std::string_view> column;
            if (freshness.column) column = *freshness.column;
            auto sql = connection->freshness_sql(asset_name, column);
            if (!sql.ok()) return base::Err{from_connection(sql.error(), name)};
            auto value = connection->query_scalar(*sql, when);
            if (!value.ok()) return base::Err{from_connection(value.error(), name)};
            // Freshness is judged on the same clock as the deadline, so a test clock controls both
            // the table's age and the timeout.
            const base::Clock& clock = when.clock ? *when.clock : base::system_clock();
            return evaluate_freshness(std::move(*value), freshness.max_age, clock);
          },
          [&](const DesiredCondition::Sql& sql) -> base::Result<ConditionStatus, EvaluateError> {
            if (connection == nullptr) return base::Err{EvaluateError::missing_connection(name)};
            // The query is checked against the connection's SQL dialect first; a rejected query
            // fails before query_scalar is ever called.
            VREL_TRY_VOID(require_select_only(sql.query, connection->sql_dialect()));
            auto value = connection->query_scalar(sql.query, when);
            if (!value.ok()) return base::Err{from_connection(value.error(), name)};
            return evaluate_boolean(std::move(*value));
          },
          [&](const DesiredCondition::Command& command)
              -> base::Result<ConditionStatus, EvaluateError> {
            // A Command needs no connection, so it runs even when `connection` is null.
            return evaluate_command(command, when);
          },
      },
      condition.value);
  out.status = VREL_TRY(std::move(status));
  return out;
}

base::Result<ConditionResult, EvaluateError> evaluate_condition(
    const DesiredCondition& condition, std::string_view asset_name, const Connection* connection,
    const duration::Duration& default_timeout, const EvalOptions& options) {
  // Points at default_timeout unless the condition sets its own timeout; both outlive the call, so
  // the pointer stays valid throughout.
  const duration::Duration* timeout = &default_timeout;
  std::visit(
      [&](const auto& c) {
        if (c.timeout) timeout = &*c.timeout;
      },
      condition.value);
  // Stopped before it began: nothing is queried or started for it.
  if (options.stop.stop_requested()) return base::Err{EvaluateError::stopped()};
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  base::Bound when;
  when.stop = options.stop;
  when.clock = &clock;
  // The deadline is taken after the stop check and just before the work starts, so it bounds only
  // this condition's own work.
  when.deadline = base::deadline_after(clock, timeout->secs(), timeout->subsec_nanos());
  auto result = evaluate_condition_inner(condition, asset_name, connection, when);
  // Only Timeout is rewritten, using whole seconds: with a 1.5s timeout the message reports 1.
  // Stopped and every other error pass through unchanged.
  if (!result.ok() && result.error().kind == EvaluateError::Kind::kTimeout) {
    return base::Err{EvaluateError::timeout(condition.name(), timeout->secs())};
  }
  return result;
}

}  // namespace vrel::runtime::evaluate
