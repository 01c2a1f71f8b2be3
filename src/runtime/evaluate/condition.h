// One condition of one asset, evaluated now: Freshness and SQL through the asset's warehouse
// connection, Command as a child process, all under the condition's timeout. Blocks the calling
// thread; the connection is borrowed and may be shared by threads (Connection is thread-safe).
#pragma once

#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/evaluate/result/evaluate_error.h"
#include "runtime/kind/condition.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::evaluate {

using kind::DesiredCondition;
using kind::connection::Connection;
using result::ConditionResult;
using result::ConditionStatus;
using result::EvaluateError;

// How a caller may stop waiting early, and the clock that deadlines and "now" are read on.
struct EvalOptions {
  std::stop_token stop;
  const base::Clock* clock = nullptr;  // system_clock() when null
};

// JSON true or the text "true" (any case) is Ready; false or "false" is Drifted; anything else
// fails with UnexpectedQueryResult.
base::Result<ConditionStatus, EvaluateError> evaluate_boolean(nlohmann::json value);

// The work of one condition with no timeout of its own: `when` bounds it. When its deadline ends
// the work first, fails with Timeout naming the condition with 0 seconds; when its stop does,
// with Stopped.
base::Result<ConditionResult, EvaluateError> evaluate_condition_inner(
    const DesiredCondition& condition, std::string_view asset_name, const Connection* connection,
    const base::Bound& when);

// The condition under its own timeout, or `default_timeout` when it sets none. Work that is still
// pending when the deadline passes is abandoned (a child keeps running) and the result is
// "condition '{}' timed out after {}s". A stop request ends the work with Stopped, a Command's
// process and a DuckDB query's tool killed with their groups; once requested, no condition
// starts.
base::Result<ConditionResult, EvaluateError> evaluate_condition(
    const DesiredCondition& condition, std::string_view asset_name, const Connection* connection,
    const duration::Duration& default_timeout, const EvalOptions& options = {});

}  // namespace vrel::runtime::evaluate
