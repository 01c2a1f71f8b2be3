// Freshness: reading a table's last-modified value (RFC 3339 text or epoch seconds) and judging
// it against the condition's maximum age. Pure apart from reading the given clock; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/evaluate/result/evaluate_error.h"

namespace vrel::runtime::evaluate {

// Ready when now - timestamp <= max_age (a future timestamp is Ready). A timestamp that is not
// finite ("nan", "inf") is Drifted. A value that is neither form fails with
// UnexpectedQueryResult.
base::Result<result::ConditionStatus, result::EvaluateError> evaluate_freshness(
    nlohmann::json value, const duration::Duration& max_age,
    const base::Clock& clock = base::system_clock());

}  // namespace vrel::runtime::evaluate
