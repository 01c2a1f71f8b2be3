// ObjectClient: the few bucket operations the system needs, told apart by outcome (not found,
// already exists, version changed) so callers never parse texts. Implementations are immutable
// after construction and shared between threads; every call blocks until the store answers,
// within the time limits of call_limits.h, or until the caller's bound passes.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bound.h"
#include "base/result.h"

namespace vrel::base::objectstore {

enum class ObjectErrorKind {
  kNotFound,
  kAlreadyExists,
  // The object's version is no longer the one a conditional call named.
  kVersionMismatch,
  // The store refuses the condition itself; nothing was done.
  kConditionUnsupported,
  kOther,
};

// `message` names the operation, the object and the failure; never a header, a signature, a
// token or a secret.
struct ObjectError {
  ObjectErrorKind kind = ObjectErrorKind::kOther;
  std::string message;
  // kOther: the caller's stop ended the call (its bound's stop aborted a request or kept one from
  // being sent), not the store or a time limit.
  bool by_stop = false;

  std::string to_string() const { return message; }
};

template <class T>
using ObjectResult = Result<T, ObjectError>;

struct ObjectData {
  std::string body;
  // The store's version of what was read (S3 ETag, GCS generation); empty when none was given.
  std::string version;
};

struct ObjectMeta {
  // The full key.
  std::string key;
  std::string version;
  std::uint64_t size = 0;
};

struct Listing {
  // Objects directly below the listed path, in the store's order (byte order of keys).
  std::vector<ObjectMeta> objects;
  // Deeper keys grouped up to the next delimiter, each ending with it.
  std::vector<std::string> common_prefixes;
};

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  // Every operation takes the caller's bound last: a stop request ends the call at once with
  // kOther ("request cancelled", by_stop), and so does its deadline, which may end it sooner than
  // the call's own limits. The default never stops. Implementations repeat the same default.
  virtual ObjectResult<ObjectData> get(std::string_view key, const Bound& bound = {}) = 0;
  // Replaces any object under the key.
  virtual ObjectResult<void> put(std::string_view key, std::string_view body,
                                 const Bound& bound = {}) = 0;
  // Writes only when no object exists under the key; kAlreadyExists otherwise. Gives the
  // store's version of the object written (S3 ETag, GCS generation), empty when it gave none.
  virtual ObjectResult<std::string> create(std::string_view key, std::string_view body,
                                           const Bound& bound = {}) = 0;
  // Replaces the object only while it still has `version`: kVersionMismatch when it has another
  // one (a store may say so for a missing object too), kNotFound when it is gone,
  // kConditionUnsupported when the store refuses the condition; nothing is written then. Gives
  // the version of the object written, as create does.
  virtual ObjectResult<std::string> replace(std::string_view key, std::string_view body,
                                            const std::string& version,
                                            const Bound& bound = {}) = 0;
  virtual ObjectResult<ObjectMeta> head(std::string_view key, const Bound& bound = {}) = 0;
  // With `if_version`, deletes only while the object still has that version (kVersionMismatch
  // otherwise; kConditionUnsupported when the store refuses the condition). A store may report
  // a missing object as deleted (S3 does).
  virtual ObjectResult<void> remove(std::string_view key,
                                    const std::optional<std::string>& if_version,
                                    const Bound& bound = {}) = 0;
  // Every page of the listing of `prefix` grouped at "/"; keys deeper than one level below the
  // prefix come back as common prefixes.
  virtual ObjectResult<Listing> list(std::string_view prefix, const Bound& bound = {}) = 0;
};

}  // namespace vrel::base::objectstore
