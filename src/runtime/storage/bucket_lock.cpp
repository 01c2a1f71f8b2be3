#include "runtime/storage/bucket_lock.h"

#include <fmt/format.h>

#include "base/json/write.h"
#include "base/log.h"
#include "base/quote.h"
#include "runtime/storage/lock_info.h"

namespace vrel::runtime::storage {
namespace {

constexpr std::string_view kLogTarget = "vrel_core::runtime::storage::remote";

// Deletes the object as it was read: tied to its version, so a lock that another acquirer
// created after that read is never removed; stores without conditional deletes get the plain
// one.
StorageResult<DeleteOutcome> remove_as_read(LockBucket& bucket, const std::string& key,
                                            const BucketObject& read, const base::Bound& bound) {
  std::optional<std::string> version;
  if (!read.version.empty()) version = read.version;
  DeleteOutcome removed = VREL_TRY(bucket.remove(key, version, bound));
  if (removed == DeleteOutcome::kConditionUnsupported) {
    return bucket.remove(key, std::nullopt, bound);
  }
  return removed;
}

}  // namespace

StorageResult<std::string> bucket_lock_key(const std::optional<std::string>& prefix,
                                           std::string_view name) {
  VREL_TRY_VOID(validate_filename(name));
  std::string key = fmt::format("locks/{}.lock", name);
  if (prefix) return fmt::format("{}/{}", *prefix, key);
  return key;
}

bool BucketSyncLock::is_stale(const BucketObject& record) const {
  auto info = read_lock_info(record.body);
  return !info.ok() || info->is_expired(*clock_);
}

StorageResult<bool> BucketSyncLock::do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                               std::string_view execution_id,
                                               const base::Bound& bound) {
  std::string key = VREL_TRY(bucket_lock_key(prefix_, name));
  LockInfo record = LockInfo::taken_now(execution_id, ttl, *clock_);
  std::string body = base::json::dump_compact(to_json(record));
  auto took = [&](const Created& outcome) {
    if (outcome.created) wrote(key, execution_id, outcome.version);
    return outcome.created;
  };

  if (took(VREL_TRY(bucket_->try_create(key, body, bound)))) return true;

  auto current = VREL_TRY(bucket_->get(key, bound));
  if (!current) {  // vanished since the create
    return took(VREL_TRY(bucket_->try_create(key, body, bound)));
  }
  if (!is_stale(*current)) return false;

  const Replaced replaced = VREL_TRY(bucket_->replace(key, body, current->version, bound));
  switch (replaced.outcome) {
    case ReplaceOutcome::kReplaced:
      wrote(key, execution_id, replaced.version);
      return true;
    case ReplaceOutcome::kChanged:
      // Renewed, taken over or released since the read: what is there now was never judged.
      return false;
    case ReplaceOutcome::kConditionRefused:
      break;
  }
  return took(VREL_TRY(delete_and_create(key, *current, body, bound)));
}

StorageResult<Created> BucketSyncLock::delete_and_create(const std::string& key,
                                                         const BucketObject& judged,
                                                         const std::string& body,
                                                         const base::Bound& bound) {
  // Read again right before the delete, so that a change since the first read keeps its record;
  // a record that changed at all is left alone even when it is stale too.
  auto current = VREL_TRY(bucket_->get(key, bound));
  if (!current) return bucket_->try_create(key, body, bound);
  if (current->body != judged.body || !is_stale(*current)) return Created{};

  auto removed = remove_as_read(*bucket_, key, *current, bound);
  // Cut by the stop, the acquire ends here, with no word of a delete that failed.
  if (!removed.ok() && removed.error().by_stop()) return base::Err{std::move(removed).error()};
  if (!removed.ok() || *removed != DeleteOutcome::kDeleted) {
    std::string error = !removed.ok()                                 ? removed.error().to_string()
                        : *removed == DeleteOutcome::kNotFound        ? "object not found"
                        : *removed == DeleteOutcome::kVersionMismatch ? "object version changed"
                                                                      : "delete refused";
    base::log_warn(kLogTarget, "failed to delete lock before re-creation",
                   {{"error", std::move(error)}});
  }
  return bucket_->try_create(key, body, bound);
}

StorageResult<void> BucketSyncLock::do_release(std::string_view name, const base::Bound& bound) {
  std::string key = VREL_TRY(bucket_lock_key(prefix_, name));
  // Forgotten whatever the delete comes to: whoever held the lock has given it up.
  forget(key);
  VREL_TRY(bucket_->remove(key, std::nullopt, bound));
  return {};
}

StorageResult<bool> BucketSyncLock::do_release_if_held(std::string_view name,
                                                       std::string_view holder_id,
                                                       const base::Bound& bound) {
  std::string key = VREL_TRY(bucket_lock_key(prefix_, name));
  forget(key, holder_id);
  auto current = VREL_TRY(bucket_->get(key, bound));
  if (!current) return true;
  auto info = read_lock_info(current->body);
  if (!info.ok() || info->execution_id != holder_id) return false;

  // Tied to the version just read: a takeover between the read and the delete wins.
  DeleteOutcome removed = VREL_TRY(remove_as_read(*bucket_, key, *current, bound));
  return removed != DeleteOutcome::kVersionMismatch;
}

StorageResult<bool> BucketSyncLock::do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                                             std::string_view holder_id, const base::Bound& bound) {
  std::string key = VREL_TRY(bucket_lock_key(prefix_, name));
  const std::string body =
      base::json::dump_compact(to_json(LockInfo::taken_now(holder_id, ttl, *clock_)));

  if (const std::optional<std::string> version = written_by(key, holder_id)) {
    // A failed request keeps the version: a write that never landed leaves it current, and one
    // that did makes the next overwrite find another version.
    const Replaced replaced = VREL_TRY(bucket_->replace(key, body, *version, bound));
    if (replaced.outcome == ReplaceOutcome::kReplaced) {
      wrote(key, holder_id, replaced.version);
      return true;
    }
    // Taken over, released, or renewed by a write whose answer was lost: the record tells which.
    forget(key, holder_id);
  }

  auto current = VREL_TRY(bucket_->get(key, bound));
  if (!current) return false;
  auto info = read_lock_info(current->body);
  if (!info.ok() || info->execution_id != holder_id) return false;
  // Tied to the version just read, like the release: a takeover in between wins. Where the store
  // refuses the condition the renewal fails: an unconditional write could revive a lock that
  // another holder took over since the read.
  const Replaced replaced = VREL_TRY(bucket_->replace(key, body, current->version, bound));
  switch (replaced.outcome) {
    case ReplaceOutcome::kReplaced:
      wrote(key, holder_id, replaced.version);
      return true;
    case ReplaceOutcome::kChanged:
      return false;
    case ReplaceOutcome::kConditionRefused:
      break;
  }
  return base::Err{StorageError::io(
      fmt::format("the store refuses the conditional overwrite of {} that a renewal needs",
                  base::quote_found(key, base::Marks::kSingle)))};
}

std::optional<std::string> BucketSyncLock::written_by(const std::string& key,
                                                      std::string_view holder) {
  std::lock_guard lock(written_mutex_);
  auto it = written_.find(key);
  if (it == written_.end() || it->second.holder != holder) return std::nullopt;
  return it->second.version;
}

void BucketSyncLock::wrote(const std::string& key, std::string_view holder,
                           const std::string& version) {
  std::lock_guard lock(written_mutex_);
  if (version.empty()) {
    written_.erase(key);
    return;
  }
  written_[key] = Written{std::string(holder), version};
}

void BucketSyncLock::forget(const std::string& key, std::optional<std::string_view> holder) {
  std::lock_guard lock(written_mutex_);
  auto it = written_.find(key);
  if (it != written_.end() && (!holder || it->second.holder == *holder)) written_.erase(it);
}

}  // namespace vrel::runtime::storage
