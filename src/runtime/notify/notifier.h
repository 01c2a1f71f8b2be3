// The operator notifications of serve: the three events, the error of a failed notification and
// Notifier, the seam that delivers them. One Notifier is shared by every controller of a run and
// is called from many threads at once; events and errors are plain values.
#pragma once

#include <stop_token>
#include <string>
#include <utility>

#include "base/result.h"

namespace vrel::runtime::notify {

struct NotifyEvent {
  enum class Kind {
    kEvaluationFailed,  // text: the evaluation error's display text
    kSuspended,         // text: the suspension reason
    kLockSkipped,       // text: the name of the lock that stayed unavailable
  };

  Kind kind = Kind::kEvaluationFailed;
  std::string asset;
  std::string text;

  static NotifyEvent evaluation_failed(std::string asset, std::string error) {
    return {Kind::kEvaluationFailed, std::move(asset), std::move(error)};
  }
  static NotifyEvent suspended(std::string asset, std::string reason) {
    return {Kind::kSuspended, std::move(asset), std::move(reason)};
  }
  static NotifyEvent lock_skipped(std::string asset, std::string lock_ref) {
    return {Kind::kLockSkipped, std::move(asset), std::move(lock_ref)};
  }

  // The message posted for the event.
  std::string to_string() const;
  bool operator==(const NotifyEvent&) const = default;
};

struct NotifyError {
  enum class Kind {
    kHttp,          // "http error: {}"
    kMissingToken,  // "SLACK_BOT_TOKEN environment variable not set"
    kApi,           // "slack api error: {}"
  };

  Kind kind = Kind::kHttp;
  std::string detail;

  static NotifyError http(std::string text) { return {Kind::kHttp, std::move(text)}; }
  static NotifyError missing_token() { return {Kind::kMissingToken, {}}; }
  static NotifyError api(std::string text) { return {Kind::kApi, std::move(text)}; }

  std::string to_string() const;
  bool operator==(const NotifyError&) const = default;
};

// Delivers one event per call, once, with no retry. Blocks the calling thread until the event is
// delivered or has failed; serve calls it only from its notification sender's threads, so a
// slow delivery never holds up a controller's turn. A stop request on `stop` ends a delivery in
// flight soon after (the exchange is aborted) and fails it with an Http error; a delivery the stop
// finds already done keeps its result. Safe to call from any number of threads at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Result<void, NotifyError> notify(const NotifyEvent& event,
                                                 std::stop_token stop = {}) = 0;
};

}  // namespace vrel::runtime::notify
