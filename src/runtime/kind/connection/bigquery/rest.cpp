/*
 * Builds BigQuery REST addresses from project and job ids and carries one operation's exchanges.
 * RestCall::send adds the bearer token, sends with the warehouse options of its Bound, and sorts a
 * failure into abandoned, over-long body, or the service's own. send_for_json then parses the body
 * with parse_reply. job_reference reads a reply's jobReference leniently, so job_url can address
 * the job's follow-up requests and fall back to a caller's project when the reply names none.
 */
#include "runtime/kind/connection/bigquery/rest.h"

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/http/endpoints.h"
#include "base/http/url.h"
#include "base/json/document.h"
#include "runtime/kind/connection/call_limits.h"

namespace vrel::runtime::kind::connection::bigquery {

namespace http = base::http;
using base::Err;

namespace {

// Returns a pointer into `object`, not a copy, so it is valid only while that JSON value lives;
// null when `object` is not an object, lacks `key`, or holds a non-string there.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

// ':' and '@' pass unencoded, so "example.com:proj" keeps its colon; `upload` only inserts
// "/upload" before the path.
std::string project_url(std::string_view project, bool upload) {
  return fmt::format("{}{}/bigquery/v2/projects/{}", http::base_url(http::Service::kBigQuery),
                     upload ? "/upload" : "", http::percent_encode(project, ":@"));
}

std::optional<JobReference> job_reference(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find("jobReference");
  if (found == reply.end()) return std::nullopt;
  // A jobReference that is not an object, or whose jobId is missing or not a string, yields none
  // through text_member.
  const std::string* job_id = text_member(*found, "jobId");
  if (job_id == nullptr) return std::nullopt;
  JobReference job;
  job.job_id = *job_id;
  if (const std::string* project = text_member(*found, "projectId")) job.project_id = *project;
  if (const std::string* location = text_member(*found, "location")) job.location = *location;
  return job;
}

std::string job_url(const JobReference& job, std::string_view fallback_project,
                    std::string_view collection) {
  // The fallback project is used only when the reply named no project of its own.
  std::string url =
      fmt::format("{}/{}/{}", project_url(job.project_id.value_or(std::string(fallback_project))),
                  collection, http::percent_encode(job.job_id));
  // Location is the only query parameter, so it always opens with '?'.
  if (job.location) url += "?location=" + http::percent_encode(*job.location);
  return url;
}

ConnectionError json_fault(std::string_view text) {
  return ConnectionError::http(fmt::format("json: {}", text));
}

ConnectionResult<std::string> RestCall::send(http::Request request) const {
  request.header("Authorization", "Bearer " + token_);
  auto reply = http::send(request, warehouse_send_options(when_));
  if (reply.ok()) return std::move(reply->body);
  // Cut short (or timed out) because the caller gave up; any other failure is the service's.
  if (auto abandoned = abandoned_exchange(reply.error(), when_)) return Err{std::move(*abandoned)};
  // Checked after abandonment, so a body cut off by the caller's stop reports kAbandoned; an
  // over-long body carries the same "json:" prefix as a reply that could not be parsed.
  if (reply.error().kind == http::HttpErrorKind::kBodyTooLarge) {
    return Err{json_fault(reply.error().to_string())};
  }
  return Err{ConnectionError::http(reply.error().to_string())};
}

ConnectionResult<nlohmann::json> parse_reply(std::string_view body) {
  auto value = base::json::parse_value(body);
  // An unparseable body becomes Http "json: {parser text}", the same shape as an over-long body
  // from send.
  if (!value.ok()) return Err{json_fault(value.error().to_string())};
  return std::move(value).value();
}

ConnectionResult<nlohmann::json> RestCall::send_for_json(http::Request request) const {
  // VREL_TRY returns send's error unchanged, so abandonment and HTTP failures reach the caller
  // before any parsing.
  std::string body = VREL_TRY(send(std::move(request)));
  return parse_reply(body);
}

}  // namespace vrel::runtime::kind::connection::bigquery
