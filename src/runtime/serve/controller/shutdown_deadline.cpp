#include "runtime/serve/controller/shutdown_deadline.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace vrel::runtime::serve::controller {

ShutdownDeadline::ShutdownDeadline(ShutdownSignal shutdown, std::chrono::nanoseconds limit,
                                   std::chrono::nanoseconds cap)
    : shutdown_(std::move(shutdown)), limit_(limit), cap_(std::max(cap, decltype(cap)::zero())) {}

void ShutdownDeadline::aborted() {
  auto never = kNever;
  aborted_at_.compare_exchange_strong(never, clock().monotonic());
}

void ShutdownDeadline::steps_ended() { base::move_on_to(steps_ended_at_, clock().monotonic()); }

std::optional<ShutdownDeadline::Ends> ShutdownDeadline::ends() const {
  const std::optional<base::Clock::MonoTime> signal = shutdown_.given_at();
  const auto aborted = aborted_at_.load();
  if (!signal && aborted == kNever) return std::nullopt;
  // The earlier of the two began the stop; the silence counts from then, or from the steps' end.
  const auto began = signal && (aborted == kNever || *signal < aborted) ? *signal : aborted;
  const auto from = std::max(began, steps_ended_at_.load());
  return Ends{std::max(from, shutdown_.last_answer().value_or(kNever)) + limit_,
              std::max(began + cap_, from + limit_)};
}

std::optional<base::Clock::MonoTime> ShutdownDeadline::deadline() const {
  const auto both = ends();
  if (!both) return std::nullopt;
  return std::min(both->silent, both->capped);
}

bool ShutdownDeadline::passed() const {
  // The clock first: an answer heard after it only moves the deadline on, while a deadline read
  // first could be overtaken by answers the clock already counts.
  const auto now = clock().monotonic();
  const auto due = deadline();
  return due && now >= *due;
}

std::string ShutdownDeadline::passed_text() const {
  const auto both = ends();
  if (both && both->capped < both->silent) {
    return fmt::format("the grace period of {:g}s is over",
                       std::chrono::duration<double>(cap_).count());
  }
  return fmt::format("no answer from the store for {:g}s",
                     std::chrono::duration<double>(limit_).count());
}

base::Bound ShutdownDeadline::ending_by(const base::Bound& bound, base::Clock::MonoTime due) const {
  return base::Bound{bound.stop, bound.deadline_on(clock()), &clock()}.by(due);
}

}  // namespace vrel::runtime::serve::controller
