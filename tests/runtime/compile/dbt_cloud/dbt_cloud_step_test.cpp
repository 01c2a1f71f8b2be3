// The compile step that records dbt Cloud job ids: a compile against a loopback dbt Cloud
// writes them into the compiled assets, only the first credentials file is used, and a failing
// request leaves the previous target as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/http/endpoints.h"
#include "runtime/compile/compile.h"
#include "runtime/compile/dbt_cloud.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/dbt_cloud/fake_dbt_cloud_server.h"

namespace vrel::runtime::compile {
namespace {

namespace fs = std::filesystem;
using vrel::testing::FakeDbtCloudServer;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

constexpr std::string_view kToken = "tok-Secret_42";

std::string resources_text(const std::string& first_creds, const std::string& second_creds) {
  return R"(---
apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: cloud}
spec: {type: dbt, profile: shop, dbtCloud: {credentialsFile: ')" +
         first_creds + R"('}}
---
apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: other_cloud}
spec: {type: dbt, profile: shop, dbtCloud: {credentialsFile: ')" +
         second_creds + R"('}}
---
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: fresh}
spec:
  - {type: Command, name: c, run: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: build}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec:
  connection: cloud
  onDrift: [{conditions: fresh, sync: build}]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: shop.orders}
spec:
  connection: other_cloud
  modelName: orders
  onDrift: [{conditions: fresh, sync: build}]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: customers}
spec:
  onDrift: [{conditions: fresh, sync: build}]
)";
}

class DbtCloudStepTest : public ::testing::Test {
 protected:
  DbtCloudStepTest()
      : server_("77", std::string(kToken)),
        endpoint_(base::http::Service::kDbtCloud, server_.url()) {
    write_file(work_ / "dbt_cloud.yml",
               "account-id: 77\naccount-host: cloud.example.com\n"
               "token-value: " +
                   std::string(kToken) + "\n");
    // The second connection's file does not exist: reading it would fail the compile.
    write_file(work_ / "resources/all.yaml",
               resources_text((work_ / "dbt_cloud.yml").string(), (work_ / "absent.yml").string()));
    server_.set_jobs(200, R"({"data": [
        {"id": 11, "execute_steps": ["dbt run --select orders"]},
        {"id": 12, "execute_steps": ["dbt build -s +orders+ -s customers"]},
        {"id": 13, "execute_steps": ["dbt run -s tag:nightly"]}
      ]})");
  }

  fs::path target() const { return work_ / "target"; }
  base::Result<CompileOutput, CompileError> run_compile() {
    return compile(work_ / "resources", target(), std::nullopt);
  }

  TempDir work_;
  FakeDbtCloudServer server_;
  base::http::ScopedBaseUrl endpoint_;
};

TEST_F(DbtCloudStepTest, JobIdsAreWrittenIntoTheCompiledAssets) {
  vrel::testing::LogCapture::installed().take();
  auto output = run_compile();
  ASSERT_TRUE(output.ok()) << output.error().to_string();

  std::map<std::string, std::optional<std::set<int64_t>>> ids;
  for (const ResolvedAsset& asset : output->assets) ids[asset.name()] = asset.dbt_cloud_job_ids;
  EXPECT_EQ(ids["orders"], (std::set<int64_t>{11, 12}));
  EXPECT_EQ(ids["customers"], (std::set<int64_t>{12}));
  // Matched by asset name, not by model name.
  EXPECT_EQ(ids["shop.orders"], std::nullopt);

  const std::string orders = read_file(target() / "assets/orders.yaml");
  EXPECT_NE(orders.find("  dbtCloudJobIds:\n  - 11\n  - 12\n"), std::string::npos) << orders;
  EXPECT_EQ(read_file(target() / "assets/shop.orders.yaml").find("dbtCloudJobIds"),
            std::string::npos);

  // One request, with the first connection's credentials only.
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].target, "/api/v2/accounts/77/jobs/");
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    EXPECT_EQ(e.message_with_fields().find(kToken), std::string::npos) << e.message_with_fields();
  }
}

TEST_F(DbtCloudStepTest, AFailedRequestLeavesThePreviousTargetUntouched) {
  ASSERT_TRUE(run_compile().ok());
  const std::string before = read_file(target() / "assets/orders.yaml");

  server_.set_jobs(500, "{}");
  write_file(work_ / "resources/more.yaml", R"(
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: extra}
spec: {connection: cloud}
)");
  auto output = run_compile();
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().to_string(),
            "dbt Cloud API error: API request failed: http status: 500");
  EXPECT_EQ(read_file(target() / "assets/orders.yaml"), before);
  EXPECT_FALSE(fs::exists(target() / "assets/extra.yaml"));
}

TEST_F(DbtCloudStepTest, AStopRequestFailsTheCompileBeforeWriting) {
  std::stop_source stop;
  stop.request_stop();
  auto output = compile(work_ / "resources", target(), std::nullopt, stop.get_token());
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().to_string(),
            "dbt Cloud API error: API request failed: request cancelled");
  EXPECT_FALSE(fs::exists(target()));
}

TEST(ApplyCloudJobMapping, ReplacesTheIdsOfMatchingAssetsOnly) {
  std::vector<ResolvedAsset> assets(3);
  assets[0].metadata.name = "orders";
  assets[0].dbt_cloud_job_ids = std::set<int64_t>{1};
  assets[1].metadata.name = "shop.orders";
  assets[1].model_name = "orders";
  assets[2].metadata.name = "customers";
  assets[2].dbt_cloud_job_ids = std::set<int64_t>{5};

  apply_cloud_job_mapping(assets, {});
  EXPECT_EQ(assets[0].dbt_cloud_job_ids, (std::set<int64_t>{1}));

  apply_cloud_job_mapping(assets, {{"orders", {11, 12}}, {"Customers", {9}}});
  EXPECT_EQ(assets[0].dbt_cloud_job_ids, (std::set<int64_t>{11, 12}));
  EXPECT_EQ(assets[1].dbt_cloud_job_ids, std::nullopt);
  // The lookup is case-sensitive; an unmatched asset keeps what it had.
  EXPECT_EQ(assets[2].dbt_cloud_job_ids, (std::set<int64_t>{5}));
}

}  // namespace
}  // namespace vrel::runtime::compile
