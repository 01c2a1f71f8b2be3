// The dbt Cloud administrative API as the compiler and the sync pre-flight use it: the account's
// jobs (to map models to jobs) and its runs in progress (to refuse a sync while a job that
// builds the asset runs). Every call reads the credentials file afresh and sends one GET on the
// calling thread; nothing is kept between calls, so any number of threads may call at once.
//
// A call blocks until dbt Cloud answers, the connect or total time limit passes, or the
// caller's stop token is triggered; the last two fail with kApiRequest, the stop's marked
// DbtCloudError::by_stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/kind/origin/dbt/cloud/dbt_cloud_error.h"
#include "runtime/kind/origin/dbt/cloud/job_mapping.h"

namespace vrel::runtime::kind::origin::dbt::cloud {

inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kTotalTimeout = std::chrono::seconds(120);

// How long one exchange may take and how its caller abandons it.
struct CallOptions {
  std::stop_token stop;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // From sending the request to the end of the reply body.
  std::chrono::milliseconds total_timeout = kTotalTimeout;
};

// One run in progress of the account.
struct RunningJob {
  int64_t run_id = 0;
  int64_t job_id = 0;
  std::string status_text;

  bool operator==(const RunningJob&) const = default;
};

// GET /api/v2/accounts/{id}/jobs/ and the model-to-jobs mapping of its `data`.
base::Result<ModelJobMapping, DbtCloudError> fetch_job_model_mapping(
    std::string_view credentials_file, const CallOptions& call = {});

// The runs in progress (GET /api/v2/accounts/{id}/runs/?status=3) whose job is in `job_ids`, in
// reply order. With no job ids, nothing is read or sent and the list is empty.
base::Result<std::vector<RunningJob>, DbtCloudError> check_running_jobs_for_asset(
    std::string_view credentials_file, const JobIdSet& job_ids, const CallOptions& call = {});

// Refuses (kRunningJobs) while any of `job_ids` runs, naming `asset` and one line per run;
// errors of check_running_jobs_for_asset pass through unchanged.
base::Result<void, DbtCloudError> preflight_check(std::string_view asset,
                                                  std::string_view credentials_file,
                                                  const JobIdSet& job_ids,
                                                  const CallOptions& call = {});

}  // namespace vrel::runtime::kind::origin::dbt::cloud
