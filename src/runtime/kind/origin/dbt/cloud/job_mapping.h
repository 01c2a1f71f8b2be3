// Which dbt models each dbt Cloud job builds, read from the jobs' dbt command lines. Pure
// computation on values the caller owns; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::runtime::kind::origin::dbt::cloud {

// Job ids are signed 64-bit, as the API gives them.
using JobIdSet = std::set<int64_t>;
// Model name (as selected in a job step) to the jobs whose steps select it.
using ModelJobMapping = std::map<std::string, JobIdSet>;

// One job of the jobs reply: its id and its dbt command lines.
struct JobData {
  int64_t id = 0;
  std::vector<std::string> execute_steps;

  bool operator==(const JobData&) const = default;
};

// The models one step selects: the argument right after each "--select" or "-s" token, through
// the selector language's model-name rule, in the order found. Tokens are split at runs of any
// Unicode white space; only the one token after the flag is read ("--select a b" gives a), the
// joined forms "--select=x" and "-sx" are not flags, and a flag's argument is consumed even
// when it names no model ("tag:nightly"). The argument is read as dbt gets it from a shell: a
// token wholly in matching single or double quotes loses them ("'orders+'" gives orders), and a
// leading `@` selects the model it names ("@orders" gives orders). Quotes elsewhere in a token,
// and escapes, stay as written.
std::vector<std::string> extract_model_names_from_command(std::string_view step);

// Every job's id under each model its steps select; jobs and steps that select nothing add
// nothing.
ModelJobMapping build_model_job_mapping(const std::vector<JobData>& jobs);

}  // namespace vrel::runtime::kind::origin::dbt::cloud
