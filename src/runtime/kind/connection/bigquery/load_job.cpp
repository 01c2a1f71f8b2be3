/*
 * Builds and follows a BigQuery load job. The job description and the multipart body are built
 * from plain strings; each reply is read twice, as a typed LoadJobResponse for status.errorResult
 * and as raw JSON for status.state. The json_record definitions tell base::json which members to
 * read. finish_load alternates a back-off wait, a jobs.get through the caller's RestCall and the
 * same check, until the state is DONE.
 */
#include "runtime/kind/connection/bigquery/load_job.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/crypto/random.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "runtime/kind/connection/poll_backoff.h"

namespace vrel::runtime::kind::connection::bigquery {

namespace json = base::json;
using base::Err;

namespace {

struct LoadJobError {
  std::string message;
};
struct LoadJobStatus {
  // The member is named as the JSON key so the record field matches it; an absent status or
  // errorResult means the reply carries no error.
  std::optional<LoadJobError> errorResult;
};
struct LoadJobResponse {
  std::optional<LoadJobStatus> status;
};

constexpr auto json_record(json::Tag<LoadJobError>) {
  return json::record<LoadJobError>("struct LoadJobError",
                                    json::field("message", &LoadJobError::message));
}
constexpr auto json_record(json::Tag<LoadJobStatus>) {
  return json::record<LoadJobStatus>("struct LoadJobStatus",
                                     json::field("errorResult", &LoadJobStatus::errorResult));
}
constexpr auto json_record(json::Tag<LoadJobResponse>) {
  return json::record<LoadJobResponse>("struct LoadJobResponse",
                                       json::field("status", &LoadJobResponse::status));
}

// The job still runs when its reply names a state other than DONE. A reply without a state
// (not one BigQuery sends) is taken as final.
bool still_running(const nlohmann::json& reply) {
  // Any reply that is not an object with a string status.state ends the wait, and finish_load then
  // succeeds on it.
  if (!reply.is_object()) return false;
  auto status = reply.find("status");
  if (status == reply.end() || !status->is_object()) return false;
  auto state = status->find("state");
  return state != status->end() && state->is_string() && state->get<std::string>() != "DONE";
}

}  // namespace

std::string load_job_description(std::string_view project, std::string_view dataset,
                                 std::string_view table) {
  nlohmann::json description;
  // operator[] creates the nested configuration and load objects on first access.
  nlohmann::json& load = description["configuration"]["load"];
  load["autodetect"] = true;
  load["destinationTable"] = {{"datasetId", std::string(dataset)},
                              {"projectId", std::string(project)},
                              {"tableId", std::string(table)}};
  load["sourceFormat"] = "NEWLINE_DELIMITED_JSON";
  // WRITE_TRUNCATE replaces the table's contents, and autodetect lets BigQuery infer the schema
  // from the rows.
  load["writeDisposition"] = "WRITE_TRUNCATE";
  return json::dump_compact(description);
}

std::string multipart_boundary(const base::Clock& clock, std::string_view description,
                               std::string_view file) {
  const auto since_epoch = clock.now().time_since_epoch();
  // A clock before the epoch gives a negative count, which is stamped as 0.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  auto noise = base::crypto::random_bytes(16);
  const std::string stamp =
      fmt::format("vrel_boundary_{:x}{}", nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0,
                  noise.ok() ? base::crypto::hex_encode(*noise) : std::string());
  // With 128 random bits a clash is next to impossible; the check makes it impossible.
  for (unsigned attempt = 0;; ++attempt) {
    // Attempt 0 uses the stamp as it is; later attempts append the counter in hex, so attempt 10
    // appends "a". The loop ends because both texts are finite and cannot hold every longer
    // suffix.
    std::string boundary = attempt == 0 ? stamp : fmt::format("{}{:x}", stamp, attempt);
    if (description.find(boundary) == std::string_view::npos &&
        file.find(boundary) == std::string_view::npos) {
      return boundary;
    }
  }
}

std::string multipart_body(std::string_view boundary, std::string_view description,
                           std::string_view file) {
  std::string body;
  // Room for both parts, the three boundary lines and the fixed header text.
  body.reserve(description.size() + file.size() + 3 * boundary.size() + 128);
  body += fmt::format("--{}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n", boundary);
  body += description;
  body += fmt::format("\r\n--{}\r\nContent-Type: application/octet-stream\r\n\r\n", boundary);
  body += file;
  // The closing delimiter carries the trailing "--" that ends the multipart body.
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

ConnectionResult<void> check_load_reply(std::string_view body) {
  auto reply = json::read_text<LoadJobResponse>(body);
  // json_fault turns a read failure into the Http "json: {}" error with the place.
  if (!reply.ok()) return Err{json_fault(reply.error().to_string())};
  if (reply->status && reply->status->errorResult) {
    return Err{ConnectionError::query(
        fmt::format("load job failed: {}", reply->status->errorResult->message))};
  }
  return {};
}

ConnectionResult<void> finish_load(const RestCall& call, std::string_view first_reply,
                                   std::string_view project) {
  // The first reply is parsed again as raw JSON because still_running needs status.state, which
  // LoadJobResponse does not keep.
  nlohmann::json reply = VREL_TRY(parse_reply(first_reply));
  PollBackoff backoff;
  while (still_running(reply)) {
    auto job = job_reference(reply);
    if (!job) {
      return Err{ConnectionError::query("load job is still running and its reply names no job")};
    }
    // The back-off wait comes before each poll; a wait cut short by the bound ends the load as
    // abandoned.
    if (!backoff.wait(call.when())) return Err{abandoned_error(call.when())};
    std::string body =
        VREL_TRY(call.send(base::http::Request::get(job_url(*job, project, "jobs"))));
    // Each polled reply is checked for errorResult before its state is looked at, so a failed job
    // stops the loop with its message.
    VREL_TRY_VOID(check_load_reply(body));
    reply = VREL_TRY(parse_reply(body));
  }
  return {};
}

}  // namespace vrel::runtime::kind::connection::bigquery
