// Result<T, E>: the value-or-error return type of every fallible function in the library.
// Errors are values; no exception crosses a module boundary (see each module's error type).
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vrel::base {

// Wraps an error so that `return Err{e};` converts into any Result<T, E>.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::decay_t<U>, Result>)Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
  requires std::is_constructible_v<E, F&&> Result(Err<F> err)
      : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  // Turns the error into another module's error, keeping the value.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*this).value();
    return Err{f(std::move(*this).error())};
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
  requires std::is_constructible_v<E, F&&> Result(Err<F> err)
      : error_(std::in_place, std::move(err.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (ok()) return {};
    return Err{f(std::move(*error_))};
  }

 private:
  std::optional<E> error_;
};

}  // namespace vrel::base

// Evaluates a Result expression; on error returns the error (converted by the enclosing
// function's return type) from the current function, otherwise yields the value.
#define VREL_TRY(expr)                                                                         \
  ({                                                                                           \
    auto vrel_try_result_ = (expr);                                                            \
    if (!vrel_try_result_.ok()) return ::vrel::base::Err{std::move(vrel_try_result_).error()}; \
    std::move(vrel_try_result_).value();                                                       \
  })

// Like VREL_TRY for Result<void, E>.
#define VREL_TRY_VOID(expr)                                                                    \
  do {                                                                                         \
    auto vrel_try_result_ = (expr);                                                            \
    if (!vrel_try_result_.ok()) return ::vrel::base::Err{std::move(vrel_try_result_).error()}; \
  } while (0)
