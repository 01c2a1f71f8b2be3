// Command conditions: one child process started without a shell in a rebuilt environment,
// sharing the host's standard streams, in a process group of its own (led by a watcher process
// while it is waited for: one per running condition), so the terminal's Ctrl-C reaches the
// library and not the condition. A child that outlives its deadline keeps running and is reaped
// in the background; a stop request kills it with its group. Any thread; nothing is shared
// between calls.
#pragma once

#include "base/bound.h"
#include "base/result.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/evaluate/result/evaluate_error.h"
#include "runtime/kind/condition.h"

namespace vrel::runtime::evaluate {

// Exit 0 is Ready, any other end Drifted (a signal of its own included). When `when` ends the
// wait first, fails with Timeout carrying the condition's name and 0 seconds (evaluate_condition
// puts in the real figure); after a stop request the child and its group are gone.
base::Result<result::ConditionStatus, result::EvaluateError> evaluate_command(
    const kind::DesiredCondition::Command& condition, const base::Bound& when = {});

}  // namespace vrel::runtime::evaluate
