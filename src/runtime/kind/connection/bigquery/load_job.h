// The load job of the BigQuery client: the job description, the multipart body that carries it
// with the file, the reading of the job's replies and the wait until the job is DONE. Pure
// functions apart from the wait, which blocks on its exchanges; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "runtime/kind/connection/bigquery/rest.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection::bigquery {

// Compact JSON with byte-sorted members: a WRITE_TRUNCATE load of newline-delimited JSON with
// schema detection into `project`.`dataset`.`table`.
std::string load_job_description(std::string_view project, std::string_view dataset,
                                 std::string_view table);

// "vrel_boundary_" then lower-case hex digits: the wall clock in nanoseconds since the epoch and
// 16 random bytes. A boundary that occurs in the description or the file gets a hex counter
// (1, 2, ...) appended until it occurs in neither, so no part can end the multipart body early.
std::string multipart_boundary(const base::Clock& clock, std::string_view description,
                               std::string_view file);

// The two parts, JSON description then the file's bytes unchanged, each with its Content-Type.
std::string multipart_body(std::string_view boundary, std::string_view description,
                           std::string_view file);

// Reads a job reply as a load-job record (faults are Http "json: {}" with the place); Query
// "load job failed: {}" when it carries status.errorResult.
ConnectionResult<void> check_load_reply(std::string_view body);

// After check_load_reply: while the reply's status.state is a text other than DONE, jobs.get
// (in the job's location; `project` when the job reference names none) with a short back-off,
// each reply checked the same way.
ConnectionResult<void> finish_load(const RestCall& call, std::string_view first_reply,
                                   std::string_view project);

}  // namespace vrel::runtime::kind::connection::bigquery
