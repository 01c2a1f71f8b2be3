/*
 * Talks to the dbt Cloud v2 API on behalf of an Origin. Each public function reads the credentials
 * file, then makes one authenticated GET through get<T>. That call sends the request under the
 * caller's stop, timeouts and body cap, then reads the JSON reply into a record.
 * fetch_job_model_mapping lists the account's jobs and hands them to build_model_job_mapping.
 * check_running_jobs_for_asset lists the runs in progress and keeps those of the given jobs, and
 * preflight_check turns any such run into a running_jobs error. Nothing is kept between calls, so
 * the credentials file is read again every time.
 */
#include "runtime/kind/origin/dbt/cloud/api.h"

#include <fmt/format.h>

#include "base/bound.h"
#include "base/http/client.h"
#include "base/http/endpoints.h"
#include "base/json/read.h"
#include "base/quote.h"
#include "runtime/kind/origin/dbt/cloud/credentials.h"

namespace vrel::runtime::kind::origin::dbt::cloud {

namespace http = base::http;
namespace json = base::json;
using base::Err;
using base::Result;

// `id` is required, while `execute_steps` is defaulted, so a job without it still reads.
constexpr auto json_record(json::Tag<JobData>) {
  return json::record<JobData>("struct JobData", json::field("id", &JobData::id),
                               json::defaulted("execute_steps", &JobData::execute_steps));
}

namespace {

struct JobsResponse {
  std::vector<JobData> data;
};

// Only `id` is required; a missing job_id or status_humanized leaves these defaults.
struct RunData {
  int64_t id = 0;
  int64_t job_id = 0;
  std::string status_humanized;
};

struct RunsResponse {
  std::vector<RunData> data;
};

constexpr auto json_record(json::Tag<JobsResponse>) {
  return json::record<JobsResponse>("struct JobsResponse",
                                    json::field("data", &JobsResponse::data));
}

constexpr auto json_record(json::Tag<RunData>) {
  return json::record<RunData>("struct RunData", json::field("id", &RunData::id),
                               json::defaulted("job_id", &RunData::job_id),
                               json::defaulted("status_humanized", &RunData::status_humanized));
}

constexpr auto json_record(json::Tag<RunsResponse>) {
  return json::record<RunsResponse>("struct RunsResponse",
                                    json::field("data", &RunsResponse::data));
}

// One GET of `path` (below the account's host) read into T. The token goes into the
// Authorization header only; http errors never echo headers, so no error text can hold it.
template <class T>
Result<T, DbtCloudError> get(const Credentials& credentials, std::string_view path,
                             const CallOptions& call) {
  const std::string base =
      http::base_url(http::Service::kDbtCloud, "https://" + credentials.account_host);
  http::Request request = http::Request::get(base + std::string(path));
  request.header("Authorization", "Token " + credentials.token);
  request.header("Content-Type", "application/json");

  http::SendOptions options;
  // The request is bounded by both the caller's stop and its total timeout.
  options.bound = base::Bound{call.stop}.within(call.total_timeout);
  options.connect_timeout = call.connect_timeout;
  // Replies are capped at kMaxReplyBody bytes.
  options.max_body = http::kMaxReplyBody;
  auto reply = http::send(request, options);
  if (!reply.ok()) {
    // An oversized reply is reported as an unexpected response rather than a failed request.
    if (reply.error().kind == http::HttpErrorKind::kBodyTooLarge) {
      return Err{DbtCloudError::unexpected_response(reply.error().to_string())};
    }
    DbtCloudError error = DbtCloudError::api_request(reply.error().to_string());
    // by_stop marks a cancellation through the caller's stop, so callers can tell it apart from a
    // network failure.
    error.by_stop = reply.error().kind == http::HttpErrorKind::kCancelled;
    return Err{std::move(error)};
  }
  auto body = json::read_text<T>(reply->body);
  if (!body.ok()) {
    // The "json:" prefix sets decoding failures apart from transport ones.
    return Err{DbtCloudError::unexpected_response("json: " + body.error().to_string())};
  }
  return std::move(body).value();
}

}  // namespace

Result<ModelJobMapping, DbtCloudError> fetch_job_model_mapping(std::string_view credentials_file,
                                                               const CallOptions& call) {
  const Credentials credentials = VREL_TRY(read_token(credentials_file));
  const JobsResponse jobs = VREL_TRY(get<JobsResponse>(
      credentials, fmt::format("/api/v2/accounts/{}/jobs/", credentials.account_id), call));
  return build_model_job_mapping(jobs.data);
}

Result<std::vector<RunningJob>, DbtCloudError> check_running_jobs_for_asset(
    std::string_view credentials_file, const JobIdSet& job_ids, const CallOptions& call) {
  // With no job ids nothing could match, so an empty list is returned without reading credentials
  // or calling the API.
  if (job_ids.empty()) return std::vector<RunningJob>{};
  const Credentials credentials = VREL_TRY(read_token(credentials_file));
  // status=3 asks for the runs in progress.
  const RunsResponse runs = VREL_TRY(get<RunsResponse>(
      credentials, fmt::format("/api/v2/accounts/{}/runs/?status=3", credentials.account_id),
      call));
  std::vector<RunningJob> running;
  for (const RunData& run : runs.data) {
    // Filtering happens here: the request asks for every in-progress run of the account, and only
    // runs whose job_id is in job_ids are kept.
    if (job_ids.contains(run.job_id)) {
      running.push_back(RunningJob{run.id, run.job_id, run.status_humanized});
    }
  }
  return running;
}

Result<void, DbtCloudError> preflight_check(std::string_view asset,
                                            std::string_view credentials_file,
                                            const JobIdSet& job_ids, const CallOptions& call) {
  // Any failure of the lookup, a network error included, is returned as it is and also fails the
  // preflight.
  const std::vector<RunningJob> running =
      VREL_TRY(check_running_jobs_for_asset(credentials_file, job_ids, call));
  if (running.empty()) return {};
  std::string lines;
  for (const RunningJob& job : running) {
    if (!lines.empty()) lines += '\n';
    // Each run becomes one indented line; job 42 with status Running gives "  job-42 (Running)".
    // Lines are joined by newlines, with none after the last.
    lines += fmt::format("  job-{} ({})", job.job_id, job.status_text);
  }
  // The asset name is quoted with single marks by quote_found.
  return Err{DbtCloudError::running_jobs(
      fmt::format("dbt Cloud has running jobs that include asset {}:\n{}\nUse --force to override.",
                  base::quote_found(asset, base::Marks::kSingle), lines))};
}

}  // namespace vrel::runtime::kind::origin::dbt::cloud
