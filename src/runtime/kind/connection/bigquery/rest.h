// The request conventions every BigQuery operation follows: addresses below the REST endpoint
// with percent-encoded ids, the bearer token, the caller's stop and deadline and the stall limit
// on every exchange, the 10 MiB reply limit, and the address of a job that is followed until it
// finishes. Blocking; stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bound.h"
#include "base/http/request.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection::bigquery {

// "{endpoint}/bigquery/v2/projects/{project}", or "{endpoint}/upload/bigquery/..." for uploads.
// The project is percent-encoded except ':' and '@', so domain-scoped ids go out unchanged.
std::string project_url(std::string_view project, bool upload = false);

// Where a job's reply says it runs. Read leniently from a reply already accepted: none when
// `jobReference.jobId` is not a text; the other members only when they are texts.
struct JobReference {
  std::optional<std::string> project_id;
  std::string job_id;
  std::optional<std::string> location;
};
std::optional<JobReference> job_reference(const nlohmann::json& reply);

// "{project_url}/{collection}/{job id}[?location=...]", the project being the job's own or else
// `fallback_project`; ids and location percent-encoded.
std::string job_url(const JobReference& job, std::string_view fallback_project,
                    std::string_view collection);

// One operation's exchanges with BigQuery under one access token and one caller's patience.
class RestCall {
 public:
  RestCall(std::string token, const base::Bound& when) : token_(std::move(token)), when_(when) {}

  // Sends the request with "Authorization: Bearer {token}" and returns the reply body. A failed
  // exchange is Http with the HTTP layer's text ("http status: 404"; an over-long body "json:
  // ..."), or kAbandoned when the caller gave up.
  ConnectionResult<std::string> send(base::http::Request request) const;
  // send, then parse_reply.
  ConnectionResult<nlohmann::json> send_for_json(base::http::Request request) const;

  const base::Bound& when() const { return when_; }

 private:
  std::string token_;
  const base::Bound& when_;
};

// "json: {}" (Http) with the reader's text.
ConnectionError json_fault(std::string_view text);

// A reply body as a JSON value ("json: {}" when it is not JSON); a repeated key keeps its last
// value.
ConnectionResult<nlohmann::json> parse_reply(std::string_view body);

}  // namespace vrel::runtime::kind::connection::bigquery
