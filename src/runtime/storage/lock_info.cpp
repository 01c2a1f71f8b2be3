/*
 * Builds, writes and reads the LockInfo record kept under a sync lock's name, and judges its
 * expiry in whole seconds since the epoch on a given Clock. to_json writes the same three keys
 * that kLockInfoSpec reads back.
 */
#include "runtime/storage/lock_info.h"

#include <limits>

#include "base/json/read.h"

namespace vrel::runtime::storage {
namespace {

namespace json = base::json;

constexpr auto kLockInfoSpec =
    json::record<LockInfo>("struct LockInfo", json::field("execution_id", &LockInfo::execution_id),
                           json::field("acquired_at_epoch_secs", &LockInfo::acquired_at_epoch_secs),
                           json::field("ttl_secs", &LockInfo::ttl_secs));

}  // namespace

std::optional<std::uint64_t> epoch_seconds(const base::Clock& clock) {
  auto since_epoch = clock.now().time_since_epoch();
  // A clock before the epoch yields no reading rather than a wrapped unsigned count.
  if (since_epoch < decltype(since_epoch)::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

bool LockInfo::is_expired(const base::Clock& clock) const {
  auto now = epoch_seconds(clock);
  if (!now) return false;
  // The sum would wrap: acquired at max−5 with a TTL of 10 counts as never expiring.
  if (ttl_secs > std::numeric_limits<std::uint64_t>::max() - acquired_at_epoch_secs) return false;
  // Strictly past: acquired at 100 with TTL 60 is still held at 160, expired at 161.
  return *now > acquired_at_epoch_secs + ttl_secs;
}

LockInfo LockInfo::taken_now(std::string_view execution_id, std::chrono::nanoseconds ttl,
                             const base::Clock& clock) {
  // Truncates toward zero: a 1.9 s TTL stores 1; a negative TTL stores 0.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return LockInfo{std::string(execution_id), epoch_seconds(clock).value_or(0),
                  whole > 0 ? static_cast<std::uint64_t>(whole) : 0};
}

nlohmann::ordered_json to_json(const LockInfo& info) {
  return nlohmann::ordered_json{{"execution_id", info.execution_id},
                                {"acquired_at_epoch_secs", info.acquired_at_epoch_secs},
                                {"ttl_secs", info.ttl_secs}};
}

base::Result<LockInfo, json::JsonError> read_lock_info(std::string_view text) {
  auto doc = VREL_TRY(json::parse_document(text));
  return json::read_record(json::Value(doc.root(), &doc.lines()), kLockInfoSpec);
}

}  // namespace vrel::runtime::storage
