// StopMark: whether a failure was caused by its caller's stop (Ctrl-C, serve's signal), the one
// mark of the error types whose calls take a stop. A plain value; an error type derives from it.
#pragma once

namespace vrel::base {

template <class Error>
class StopMark {
 public:
  // `error`, marked as caused by its caller's stop when `by_stop` holds (as it does unless the
  // caller passes the mark of the failure it reports): the call it ends was cut short because the
  // caller asked for it. Its text stays its own, and a mark it has stays.
  static Error stopped(Error error, bool by_stop = true) {
    StopMark& mark = error;
    mark.by_stop_ = mark.by_stop_ || by_stop;
    return error;
  }
  // Whether the caller's stop caused this failure (see stopped()). The one way to tell a stop from
  // a failure: any other failure is not one, even when the stop came with it.
  bool by_stop() const { return by_stop_; }

  friend bool operator==(const StopMark&, const StopMark&) = default;

 private:
  bool by_stop_ = false;
};

}  // namespace vrel::base
