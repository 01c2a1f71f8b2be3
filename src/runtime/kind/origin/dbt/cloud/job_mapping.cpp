#include "runtime/kind/origin/dbt/cloud/job_mapping.h"

#include "runtime/duration/unicode_space.h"
#include "runtime/select/selector/selector.h"

namespace vrel::runtime::kind::origin::dbt::cloud {

std::vector<std::string> extract_model_names_from_command(std::string_view step) {
  const std::vector<std::string_view> tokens = duration::split_at_unicode_space(step);
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const bool flag = tokens[i] == "--select" || tokens[i] == "-s";
    if (flag && i + 1 < tokens.size()) {
      if (auto name = runtime::select::selector::extract_model_name(tokens[i + 1]))
        names.push_back(std::move(*name));
      i += 2;
    } else {
      ++i;
    }
  }
  return names;
}

ModelJobMapping build_model_job_mapping(const std::vector<JobData>& jobs) {
  ModelJobMapping mapping;
  for (const JobData& job : jobs) {
    for (const std::string& step : job.execute_steps) {
      for (std::string& name : extract_model_names_from_command(step)) {
        mapping[std::move(name)].insert(job.id);
      }
    }
  }
  return mapping;
}

}  // namespace vrel::runtime::kind::origin::dbt::cloud
