/*
 * Renders notification events and errors as the one-line text that is posted or logged; each
 * to_string switches on the kind and falls back to the bare text for a kind outside its enum.
 */
#include "runtime/notify/notifier.h"

#include "base/quote.h"

namespace vrel::runtime::notify {

std::string NotifyEvent::to_string() const {
  // The asset and the lock's reference are found texts, cut like any other.
  const std::string prefix = "[vrel] Asset " + base::quote_found(asset, base::Marks::kBack) + " ";
  switch (kind) {
    case Kind::kEvaluationFailed:
      return prefix + "evaluation failed: " + text;
    case Kind::kSuspended:
      return prefix + "suspended: " + text;
    case Kind::kLockSkipped:
      // For a skipped lock the text is the lock reference, so it is quoted like the asset rather
      // than appended raw.
      return prefix + "sync skipped: lock for ref " + base::quote_found(text, base::Marks::kBack) +
             " unavailable after retries";
  }
  // Reached only by a kind value outside the three enumerators, such as one cast from an integer.
  return prefix + text;
}

std::string NotifyError::to_string() const {
  switch (kind) {
    case Kind::kHttp:
      return "http error: " + detail;
    case Kind::kMissingToken:
      return "SLACK_BOT_TOKEN environment variable not set";
    case Kind::kApi:
      return "slack api error: " + detail;
  }
  return detail;
}

}  // namespace vrel::runtime::notify
