/*
 * Maps each service to its base URL: a test override first, then the caller's per-account host,
 * then the fixed standard host. Overrides sit in one process-wide, mutex-guarded table indexed by
 * the enum value. Setters, clearers and ScopedBaseUrl all go through one swap that returns the
 * previous override, which is what lets a scope restore it.
 */
#include "base/http/endpoints.h"

#include <array>
#include <mutex>

namespace vrel::base::http {
namespace {

// Sized from kGcs, the last enumerator, so the enum values index the array directly.
constexpr size_t kServices = static_cast<size_t>(Service::kGcs) + 1;

struct Overrides {
  std::mutex mutex;
  std::array<std::optional<std::string>, kServices> urls;
};

Overrides& overrides() {
  // Allocated and never deleted, so the table stays usable during static destruction.
  static Overrides* o = new Overrides();
  return *o;
}

std::optional<std::string> exchange_base_url(Service service, std::optional<std::string> url) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  auto& slot = o.urls[static_cast<size_t>(service)];
  // The swap both installs the new value and hands back the old one.
  std::swap(slot, url);
  return url;
}

}  // namespace

std::string_view standard_base_url(Service service) {
  switch (service) {
    case Service::kBigQuery:
      return "https://bigquery.googleapis.com";
    case Service::kGoogleOAuth:
      return "https://oauth2.googleapis.com";
    case Service::kSlack:
      return "https://slack.com";
    case Service::kGcs:
      return "https://storage.googleapis.com";
    case Service::kSnowflake:
    case Service::kDbtCloud:
      return {};
  }
  return {};
}

std::string base_url(Service service, std::string_view standard) {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    // The override is copied out while the lock is held.
    if (const auto& url = o.urls[static_cast<size_t>(service)]) return *url;
  }
  if (!standard.empty()) return std::string(standard);
  return std::string(standard_base_url(service));
}

void set_base_url_for_testing(Service service, std::string url) {
  exchange_base_url(service, std::move(url));
}

void clear_base_url_for_testing(Service service) { exchange_base_url(service, std::nullopt); }

ScopedBaseUrl::ScopedBaseUrl(Service service, std::string url)
    : service_(service), previous_(exchange_base_url(service, std::move(url))) {}

// Restores the value seen at construction, so nested scopes on one service unwind in reverse
// order.
ScopedBaseUrl::~ScopedBaseUrl() { exchange_base_url(service_, std::move(previous_)); }

}  // namespace vrel::base::http
