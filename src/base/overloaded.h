// Overloaded: a set of lambdas as one visitor for std::visit. A visit over a variant then fails
// to compile when an alternative has no matching lambda, so adding an alternative shows every
// dispatch that must learn it. Header-only; no state of its own.
#pragma once

namespace vrel::base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace vrel::base
