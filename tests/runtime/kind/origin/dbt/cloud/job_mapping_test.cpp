// Model names read from dbt command lines and the model-to-jobs mapping built from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/kind/origin/dbt/cloud/job_mapping.h"

namespace vrel::runtime::kind::origin::dbt::cloud {
namespace {
namespace VREL_UNITY_ID {

TEST(ExtractModelNames, ReadsTheTokenAfterEachSelectFlag) {
  struct Case {
    std::string step;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"dbt run --select orders+ --exclude x", {"orders"}},
      {"dbt build -s tag:nightly", {}},
      {"dbt run --select", {}},
      {"dbt run --select a b", {"a"}},
      {"dbt run --select=orders", {}},
      {"dbt run -sorders", {}},
      {"dbt run -s a -s b", {"a", "b"}},
      {"dbt build --select +shop.orders 2+shop.customers", {"shop.orders"}},
      {"dbt run --select a,b", {"a,b"}},
      {"dbt run --select +", {}},
      // A flag at the very end has nothing to read.
      {"dbt run --select tag:x -s", {}},
      {"dbt test --select path:models/x --select y", {"y"}},
      // Any Unicode white space separates tokens: tab, no-break space, ideographic space.
      {"  dbt\trun\xc2\xa0--select\xe3\x80\x80orders  ", {"orders"}},
      {"dbt run --SELECT orders", {}},
      {"", {}},
      // The token as a shell passes it to dbt: one enclosing pair of quotes goes.
      {R"(dbt run --select "orders")", {"orders"}},
      {"dbt run --select 'customers+'", {"customers"}},
      {R"(dbt run -s "2+shop.orders" -s 'tag:nightly')", {"shop.orders"}},
      {R"(dbt run --select "'orders'")", {"'orders'"}},
      {R"(dbt run --select "" -s '')", {}},
      // dbt's `@` selects the model itself (with its descendants and their ancestors).
      {"dbt build --select @orders", {"orders"}},
      {R"(dbt build -s "@orders")", {"orders"}},
      {"dbt build --select @", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(extract_model_names_from_command(c.step), c.names);
  }
}

TEST(BuildModelJobMapping, CollectsEveryJobOfEachModel) {
  const std::vector<JobData> jobs = {
      {11, {"dbt run --select orders", "dbt test -s orders"}},
      {12, {"dbt build -s orders+ -s customers"}},
      {13, {}},
      {14, {"dbt run --select tag:nightly", "dbt seed"}},
      {-5, {"dbt run -s negative"}},
  };
  const ModelJobMapping expected = {
      {"orders", {11, 12}},
      {"customers", {12}},
      {"negative", {-5}},
  };
  EXPECT_EQ(build_model_job_mapping(jobs), expected);
  EXPECT_TRUE(build_model_job_mapping({}).empty());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::origin::dbt::cloud
