// Ctrl-C during a module call that evaluates conditions, runs dbt or exports the log tables. The
// call's work runs on a thread of its own while the calling thread, which keeps the interpreter
// lock, watches SIGINT and hands each one to Python as it would have come, at once: its handler
// runs (KeyboardInterrupt by default, or the user's own). When the handler raises, the work is
// told to stop through its stop token (its conditions, dbt or warehouse statement are ended and
// nothing of them is written), it is waited for, and the call raises what the handler raised,
// with no result. A handler that returns lets the work go on. A Ctrl-C that Python had already
// marked when the call began is handed over the same way once the watch is in place
// (hand_over_marked_signals).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace vrel::interface::py {

// Runs `work` as above and returns once it has ended; throws pybind11::error_already_set when
// Python's handler raised, and passes on what `work` threw. Needs the interpreter lock; `work`
// must not touch Python. One thread per call, for the work, with SIGINT blocked (and so in every
// thread it starts); calls never overlap, since each holds the interpreter lock throughout.
// Where Python would not run a handler for Ctrl-C now (not its main thread, SIGINT ignored or
// left to its default, another watch active) or no thread can be had, `work` runs on the calling
// thread with an empty token and SIGINT goes where it always went.
void run_watching_ctrl_c(const std::function<void(std::stop_token)>& work);

// Runs now the Python handlers of the signals that Python marked but has not handled yet: a Ctrl-C
// pressed as a module call began lands in Python's own C handler, which only marks it for the next
// bytecode, and a call that runs none would otherwise never act on it. Called by every call that
// watches Ctrl-C, once its own watch is in place, so a Ctrl-C is either marked before (and handled
// here) or taken by the watch; throws pybind11::error_already_set when a handler raised, and the
// call then starts nothing and raises that. Needs the interpreter lock; off Python's main thread,
// which alone runs handlers, does nothing.
void hand_over_marked_signals();

// run_watching_ctrl_c for work that gives a value.
template <class F>
auto run_interruptible(F&& work) -> std::invoke_result_t<F&, std::stop_token> {
  std::optional<std::invoke_result_t<F&, std::stop_token>> result;
  run_watching_ctrl_c([&](std::stop_token stop) { result.emplace(work(std::move(stop))); });
  return std::move(*result);
}

}  // namespace vrel::interface::py
