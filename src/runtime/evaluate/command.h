// Command conditions: one child process started without a shell in a rebuilt environment,
// sharing the host's standard streams. A child that outlives the wait keeps running and is
// reaped in the background, never killed. Any thread; nothing is shared between calls.
#pragma once

#include "base/result.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/evaluate/result/evaluate_error.h"
#include "runtime/kind/condition.h"
#include "runtime/kind/connection/stop_when.h"

namespace vrel::runtime::evaluate {

// Exit 0 is Ready, any other end Drifted. When `when` ends the wait first, fails with Timeout
// carrying the condition's name and 0 seconds (evaluate_condition puts in the real figure).
base::Result<result::ConditionStatus, result::EvaluateError> evaluate_command(
    const kind::DesiredCondition::Command& condition, const kind::connection::StopWhen& when = {});

}  // namespace vrel::runtime::evaluate
