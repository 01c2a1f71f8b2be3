#include "runtime/kind/origin/dbt/cloud/job_mapping.h"

#include "runtime/duration/unicode_space.h"
#include "runtime/select/selector/selector.h"

namespace vrel::runtime::kind::origin::dbt::cloud {

namespace {

// The selector that dbt receives for a `--select` token: a shell drops the one pair of quotes
// that encloses the whole token, and dbt's `@` (the model, its descendants and their ancestors)
// selects the model itself among others. Only the model itself counts here, as with `+`.
std::string_view selector_as_dbt_reads_it(std::string_view token) {
  if (token.size() >= 2 && (token.front() == '"' || token.front() == '\'') &&
      token.back() == token.front()) {
    token = token.substr(1, token.size() - 2);
  }
  if (token.starts_with('@')) token.remove_prefix(1);
  return token;
}

}  // namespace

std::vector<std::string> extract_model_names_from_command(std::string_view step) {
  const std::vector<std::string_view> tokens = duration::split_at_unicode_space(step);
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const bool flag = tokens[i] == "--select" || tokens[i] == "-s";
    if (flag && i + 1 < tokens.size()) {
      if (auto name = runtime::select::selector::extract_model_name(
              selector_as_dbt_reads_it(tokens[i + 1])))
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
