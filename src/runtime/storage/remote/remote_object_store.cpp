/*
 * Keeps sync locks, suspension records and readiness flags as objects, all through one shared
 * ObjectClient. Record and flag keys pass through place, which puts the optional prefix in front:
 * suspension records go under suspended/<asset>.json and readiness flags under
 * readiness/<asset>.json. Locks go through a BucketSyncLock, which reaches the same client through
 * the ClientLockBucket adapter. Client failures become StorageErrors through remote_err. Expected
 * misses such as not found, already exists or version mismatch are turned into ordinary outcomes
 * instead of errors.
 */
#include "runtime/storage/remote/remote_object_store.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/json/document.h"
#include "base/json/write.h"
#include "base/log.h"
#include "base/quote.h"

namespace vrel::runtime::storage::remote {
namespace {

using base::objectstore::ObjectClient;
using base::objectstore::ObjectErrorKind;
namespace suspended = serve::suspended;

// The log target for the warnings that read_all writes about entries it could not fetch.
constexpr std::string_view kLogTarget = "vrel_core::runtime::storage::remote";
// Readiness keys end in this suffix, and read_all strips it to get the asset name:
// "readiness/orders.json" gives "orders".
constexpr std::string_view kJsonSuffix = ".json";

// The lock protocol's object operations on the store's client.
class ClientLockBucket : public LockBucket {
 public:
  // Shares ownership of the store's client. Keys from the lock protocol are passed to the client
  // unchanged.
  explicit ClientLockBucket(std::shared_ptr<ObjectClient> client) : client_(std::move(client)) {}

  // The unbounded overloads forward a default-constructed Bound, so every call reaches the client
  // through the bounded version and its bound check.
  StorageResult<Created> try_create(const std::string& key, const std::string& body) override {
    return try_create(key, body, base::Bound{});
  }

  StorageResult<Created> try_create(const std::string& key, const std::string& body,
                                    const base::Bound& bound) override {
    VREL_TRY_VOID(check_bound(bound));
    auto created = client_->create(key, body, bound);
    // The object was made by this call, and the client's version of it is returned for later
    // conditional replace and remove calls.
    if (created.ok()) return Created{true, std::move(*created)};
    // Another object already holds the key. This is reported as a default Created, a normal
    // outcome for the lock protocol rather than an error.
    if (created.error().kind == ObjectErrorKind::kAlreadyExists) return Created{};
    return base::Err{remote_err(created.error())};
  }

  StorageResult<std::optional<BucketObject>> get(const std::string& key) override {
    return get(key, base::Bound{});
  }

  StorageResult<std::optional<BucketObject>> get(const std::string& key,
                                                 const base::Bound& bound) override {
    VREL_TRY_VOID(check_bound(bound));
    auto object = client_->get(key, bound);
    if (object.ok())
      return std::optional<BucketObject>(BucketObject{object->body, object->version});
    // A missing key is an empty optional, not an error.
    if (object.error().kind == ObjectErrorKind::kNotFound) return std::optional<BucketObject>();
    return base::Err{remote_err(object.error())};
  }

  StorageResult<Replaced> replace(const std::string& key, const std::string& body,
                                  const std::string& version) override {
    return replace(key, body, version, base::Bound{});
  }

  StorageResult<Replaced> replace(const std::string& key, const std::string& body,
                                  const std::string& version, const base::Bound& bound) override {
    VREL_TRY_VOID(check_bound(bound));
    auto replaced = client_->replace(key, body, version, bound);
    if (replaced.ok()) return Replaced{ReplaceOutcome::kReplaced, std::move(*replaced)};
    switch (replaced.error().kind) {
      // A changed version and a vanished object both mean the object is no longer the one that was
      // read. Both report kChanged, with no new version.
      case ObjectErrorKind::kVersionMismatch:
      case ObjectErrorKind::kNotFound:
        return Replaced{ReplaceOutcome::kChanged, {}};
      // The back-end cannot do a conditional write. This is reported separately from kChanged, so
      // a refusal can be told apart from a lost race.
      case ObjectErrorKind::kConditionUnsupported:
        return Replaced{ReplaceOutcome::kConditionRefused, {}};
      default:
        return base::Err{remote_err(replaced.error())};
    }
  }

  StorageResult<DeleteOutcome> remove(const std::string& key,
                                      const std::optional<std::string>& if_version) override {
    return remove(key, if_version, base::Bound{});
  }

  StorageResult<DeleteOutcome> remove(const std::string& key,
                                      const std::optional<std::string>& if_version,
                                      const base::Bound& bound) override {
    VREL_TRY_VOID(check_bound(bound));
    auto removed = client_->remove(key, if_version, bound);
    if (removed.ok()) return DeleteOutcome::kDeleted;
    // Each conditional-delete miss keeps its own outcome; only the remaining failures become
    // errors.
    switch (removed.error().kind) {
      case ObjectErrorKind::kNotFound:
        return DeleteOutcome::kNotFound;
      case ObjectErrorKind::kVersionMismatch:
        return DeleteOutcome::kVersionMismatch;
      case ObjectErrorKind::kConditionUnsupported:
        return DeleteOutcome::kConditionUnsupported;
      default:
        return base::Err{remote_err(removed.error())};
    }
  }

 private:
  std::shared_ptr<ObjectClient> client_;
};

// Returns the text after the last '/', or the whole key when there is none: "p/readiness/a.json"
// gives "a.json".
std::string_view last_segment(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

// The prefix goes in front of the client's text, e.g. "upload failed: " plus the message. The
// client's by_stop flag is carried over, so failed_by_stop works on the result.
StorageError remote_err(const base::objectstore::ObjectError& error, std::string_view prefix) {
  return StorageError::stopped(StorageError::io(std::string(prefix) + error.to_string()),
                               error.by_stop);
}

// lock_ is built last in member order, after client_ and prefix_ have been moved in, so it
// receives the live client and prefix and not moved-from values.
RemoteObjectStore::RemoteObjectStore(std::shared_ptr<ObjectClient> client,
                                     std::optional<std::string> prefix, const base::Clock& clock)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      lock_(std::make_shared<ClientLockBucket>(client_), prefix_, clock) {}

std::string RemoteObjectStore::place(std::string key) const {
  // With prefix "team-a", "suspended/x.json" becomes "team-a/suspended/x.json"; without a prefix
  // the key is used as it is.
  if (prefix_) return fmt::format("{}/{}", *prefix_, key);
  return key;
}

StorageResult<std::string> RemoteObjectStore::lock_path(std::string_view name) const {
  // Passes the same prefix that lock_ was given at construction.
  return bucket_lock_key(prefix_, name);
}

StorageResult<std::string> RemoteObjectStore::suspended_path(std::string_view name) const {
  // Validation runs first, so "../x" or "a/b" is rejected before any key is built, and no record
  // key can reach below suspended/.
  VREL_TRY_VOID(validate_filename(name));
  return place(fmt::format("suspended/{}.json", name));
}

StorageResult<bool> RemoteObjectStore::do_acquire(std::string_view name,
                                                  std::chrono::nanoseconds ttl,
                                                  std::string_view execution_id,
                                                  const base::Bound& bound) {
  // The four lock calls only forward to lock_; the protocol itself lives there.
  return lock_.acquire(name, ttl, execution_id, bound);
}

StorageResult<void> RemoteObjectStore::do_release(std::string_view name, const base::Bound& bound) {
  return lock_.release(name, bound);
}

StorageResult<bool> RemoteObjectStore::do_release_if_held(std::string_view name,
                                                          std::string_view holder_id,
                                                          const base::Bound& bound) {
  return lock_.release_if_held(name, holder_id, bound);
}

StorageResult<bool> RemoteObjectStore::do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                                                std::string_view holder_id,
                                                const base::Bound& bound) {
  return lock_.renew(name, ttl, holder_id, bound);
}

std::string RemoteObjectStore::fmt() const {
  if (!prefix_) return "RemoteObjectStore { prefix: none }";
  return fmt::format("RemoteObjectStore {{ prefix: {} }}",
                     base::quote_found(*prefix_, base::Marks::kDouble));
}

StorageResult<void> RemoteObjectStore::do_write(const suspended::SuspendedInfo& info,
                                                const base::Bound& bound) {
  // The key is built before any request, so an invalid asset name fails without touching the
  // bucket.
  const std::string key = VREL_TRY(suspended_path(info.asset_name));
  const std::string body = base::json::dump_compact(suspended::to_json(info));
  VREL_TRY_VOID(check_bound(bound));
  // An unconditional put: any existing record for the asset is overwritten.
  auto put = client_->put(key, body, bound);
  if (!put.ok()) return base::Err{remote_err(put.error())};
  return {};
}

StorageResult<std::optional<suspended::SuspendedInfo>> RemoteObjectStore::do_read(
    std::string_view asset, const base::Bound& bound) {
  const std::string key = VREL_TRY(suspended_path(asset));
  VREL_TRY_VOID(check_bound(bound));
  auto object = client_->get(key, bound);
  if (!object.ok()) {
    if (object.error().kind == ObjectErrorKind::kNotFound) {
      return std::optional<suspended::SuspendedInfo>();
    }
    return base::Err{remote_err(object.error())};
  }
  auto info = suspended::read_suspended_info(object->body);
  // A body that is present but cannot be read is a Json error naming the key, which keeps it
  // distinct from a transport failure.
  if (!info.ok()) {
    return base::Err{StorageError::json(fmt::format(
        "{}: {}", base::quote_found(key, base::Marks::kNone), info.error().to_string()))};
  }
  return std::optional<suspended::SuspendedInfo>(std::move(*info));
}

StorageResult<void> RemoteObjectStore::do_remove(std::string_view asset, const base::Bound& bound) {
  const std::string key = VREL_TRY(suspended_path(asset));
  VREL_TRY_VOID(check_bound(bound));
  auto removed = client_->remove(key, std::nullopt, bound);
  // Removing a record that does not exist counts as success, so a repeated remove does no harm.
  if (!removed.ok() && removed.error().kind != ObjectErrorKind::kNotFound) {
    return base::Err{remote_err(removed.error())};
  }
  return {};
}

StorageResult<bool> RemoteObjectStore::do_exists(std::string_view asset, const base::Bound& bound) {
  const std::string key = VREL_TRY(suspended_path(asset));
  VREL_TRY_VOID(check_bound(bound));
  // A head request checks whether the object exists without fetching its body.
  auto meta = client_->head(key, bound);
  if (meta.ok()) return true;
  if (meta.error().kind == ObjectErrorKind::kNotFound) return false;
  return base::Err{remote_err(meta.error())};
}

StorageResult<void> RemoteObjectStore::do_write_all(const ReadinessMap& flags,
                                                    const base::Bound& bound) {
  // Puts run one at a time in map order. If one fails, or a later name is invalid, the flags
  // already written stay in the bucket.
  for (const auto& [asset, ready] : flags) {
    VREL_TRY_VOID(validate_filename(asset));
    const std::string key = place(fmt::format("readiness/{}.json", asset));
    VREL_TRY_VOID(check_bound(bound));
    // The body is the JSON literal true or false, which read_all and read_some parse back as a
    // boolean.
    auto put = client_->put(key, ready ? "true" : "false", bound);
    if (!put.ok()) return base::Err{remote_err(put.error())};
  }
  return {};
}

StorageResult<ReadinessMap> RemoteObjectStore::do_read_all(const base::Bound& bound) {
  VREL_TRY_VOID(check_bound(bound));
  // One listing of everything under <prefix>/readiness/, followed by one get per matching entry.
  auto listing = client_->list(place("readiness/"), bound);
  if (!listing.ok()) return base::Err{remote_err(listing.error())};
  ReadinessMap flags;
  for (const auto& object : listing->objects) {
    const std::string_view segment = last_segment(object.key);
    // Keeps only last segments made of a non-empty name plus ".json": "a.json" gives "a", while
    // ".json" and "a.txt" are skipped.
    if (segment.size() <= kJsonSuffix.size() || !segment.ends_with(kJsonSuffix)) continue;
    const std::string name(segment.substr(0, segment.size() - kJsonSuffix.size()));
    VREL_TRY_VOID(check_bound(bound));
    auto fetched = client_->get(object.key, bound);
    if (!fetched.ok()) {
      // Cut by the stop, the read ends here, with no word of a store that failed.
      if (fetched.error().by_stop) return base::Err{remote_err(fetched.error())};
      // Any other failed entry, including one deleted between the listing and the get, is logged
      // and left out, so one bad entry does not fail the whole read.
      base::log_warn(kLogTarget, "failed to read readiness entry",
                     {{"error", fetched.error().to_string()}});
      continue;
    }
    // The strict reader's depth limit bounds what a hostile entry can cost; anything but a
    // boolean is no flag and is skipped.
    auto flag = base::json::parse_value(fetched->body);
    if (flag.ok() && flag->is_boolean()) flags[name] = flag->get<bool>();
  }
  return flags;
}

StorageResult<ReadinessMap> RemoteObjectStore::do_read_some(std::span<const std::string> assets,
                                                            const base::Bound& bound) {
  ReadinessMap flags;
  for (const auto& asset : assets) {
    VREL_TRY_VOID(validate_filename(asset));
    VREL_TRY_VOID(check_bound(bound));
    auto fetched = client_->get(place(fmt::format("readiness/{}.json", asset)), bound);
    if (!fetched.ok()) {
      // Unlike read_all, only a missing flag is skipped, leaving that asset absent from the map;
      // any other failure fails the whole call.
      if (fetched.error().kind == ObjectErrorKind::kNotFound) continue;
      return base::Err{remote_err(fetched.error())};
    }
    // As in read_all: the depth limit bounds what a hostile entry costs serve at start-up.
    auto flag = base::json::parse_value(fetched->body);
    if (flag.ok() && flag->is_boolean()) flags[asset] = flag->get<bool>();
  }
  return flags;
}

StorageResult<std::string> RemoteObjectStore::upload_file(const std::filesystem::path& local_path,
                                                          std::string_view key,
                                                          const base::Bound& bound) {
  // The whole file is read into memory before the request is made.
  auto body = base::read_named_file(local_path);
  if (!body.ok()) return base::Err{StorageError::io(std::move(body).error().message)};
  // The key does not go through validate_filename, so it may contain '/' and name a nested path.
  std::string path = place(std::string(key));
  auto put = client_->put(path, *body, bound);
  if (!put.ok()) return base::Err{remote_err(put.error(), "upload failed: ")};
  // The returned path includes the prefix, e.g. "team-a/builds/x.tar".
  return path;
}

}  // namespace vrel::runtime::storage::remote
