// Base URLs of the outside services. Each is fixed by the implementation; test code alone may
// point one at a loopback server through the setters below (never an environment variable).
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel::base::http {

enum class Service { kBigQuery, kGoogleOAuth, kSnowflake, kDbtCloud, kSlack, kGcs };

// The standard base URL (scheme and host, no trailing slash) of a service with one fixed host,
// for example "https://bigquery.googleapis.com"; empty for Snowflake and dbt Cloud, whose host
// depends on the account.
std::string_view standard_base_url(Service service);

// Where requests to `service` go: the test override when one is set, else `standard` when
// given (the per-account host the caller built), else standard_base_url(service).
std::string base_url(Service service, std::string_view standard = {});

// For tests: sends `service` to `url` (e.g. "http://127.0.0.1:8123") until cleared.
void set_base_url_for_testing(Service service, std::string url);
void clear_base_url_for_testing(Service service);

// For tests: an override for the length of a scope; restores what was set before.
class ScopedBaseUrl {
 public:
  ScopedBaseUrl(Service service, std::string url);
  ~ScopedBaseUrl();
  ScopedBaseUrl(const ScopedBaseUrl&) = delete;
  ScopedBaseUrl& operator=(const ScopedBaseUrl&) = delete;

 private:
  Service service_;
  std::optional<std::string> previous_;
};

}  // namespace vrel::base::http
