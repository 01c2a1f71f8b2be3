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
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/dbt_cloud/fake_dbt_cloud_server.h"

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::FakeDbtCloudServer;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;
namespace cloud = kind::origin::dbt::cloud;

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
  // Without a connection that names the credentials file, no sync could check the ids.
  EXPECT_EQ(ids["customers"], std::nullopt);
  // Written by hand: matched by asset name, not by model name.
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
  EXPECT_FALSE(output.error().by_stop());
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
  EXPECT_TRUE(output.error().by_stop());
  EXPECT_FALSE(fs::exists(target()));
}

// The connection a test asset is on: a dbt connection naming `credentials`, when there is one.
std::optional<kind::ResolvedConnection> on(std::optional<std::string> credentials) {
  kind::ResolvedConnection connection;
  connection.value = kind::ResolvedConnection::Dbt{"c", "p", {}, {}, std::move(credentials)};
  return connection;
}

// Assets a dbt Origin generated are named "<origin>.<model>", while job steps select models as
// dbt names them: such an asset gets the ids of its model, of any version of it ("<model>.vN")
// and of its own dotted name; a hand-written asset only those of its name. Ids reach only assets
// on a connection that names the credentials file the jobs were read with, and the model only
// counts when the generating Origin's connection names it as well.
TEST(ApplyCloudJobMapping, GeneratedAssetsAreSelectedByTheirModel) {
  const cloud::ModelJobMapping mapping = {
      {"orders", {11}},         {"orders.v2", {12}}, {"orders.v10", {13}},
      {"orders.vx", {14}},      {"orders.v", {15}},  {"orders_daily", {16}},
      {"shop.customers", {17}}, {"customers", {18}}, {"Stg", {19}}};
  const std::string creds = "/creds/a.yml";
  struct Case {
    std::string name;
    std::optional<std::string> model_name;
    // The asset's own connection's credentials file.
    std::optional<std::string> own_file;
    // Generated (or a user's definition of a generated asset), with its Origin connection's file.
    std::optional<std::optional<std::string>> origin_file;
    std::optional<std::set<int64_t>> ids;
  };
  const Case cases[] = {
      {"shop.orders", "orders", creds, creds, std::set<int64_t>{11, 12, 13}},
      {"shop.customers", "customers", creds, creds, std::set<int64_t>{17, 18}},
      {"shop.stg", "stg", creds, creds, std::nullopt},
      {"shop.orders_daily", "orders_daily", creds, creds, std::set<int64_t>{16}},
      // The same file under another spelling.
      {"shop.orders", "orders", "/creds/./a.yml", "/creds/../creds/a.yml",
       std::set<int64_t>{11, 12, 13}},
      // Written by hand: its name only, whatever model it names.
      {"mine.orders", "orders", creds, std::nullopt, std::nullopt},
      {"orders", "orders", creds, std::nullopt, std::set<int64_t>{11}},
      {"orders", std::nullopt, creds, std::nullopt, std::set<int64_t>{11}},
      // A connection that cannot check dbt Cloud, or checks another account: nothing, by name
      // or by model.
      {"orders", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"orders", std::nullopt, "/creds/b.yml", std::nullopt, std::nullopt},
      {"shop.orders", "orders", std::nullopt, creds, std::nullopt},
      {"shop.orders", "orders", "/creds/b.yml", "/creds/b.yml", std::nullopt},
      // An Origin on a connection without (or with another) dbt Cloud file: its model is not the
      // one the jobs build; the asset's own name still counts.
      {"shop.orders", "orders", creds, std::optional<std::string>(), std::nullopt},
      {"shop.customers", "customers", creds, "/creds/b.yml", std::set<int64_t>{17}},
      // A user's definition of a generated asset without `modelName`: its own name only.
      {"shop.customers", std::nullopt, creds, creds, std::set<int64_t>{17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.own_file.value_or("-"));
    std::vector<ResolvedAsset> assets(1);
    assets[0].metadata.name = c.name;
    assets[0].spec.model_name = c.model_name;
    assets[0].model_name = c.model_name.value_or(c.name);
    if (c.own_file) assets[0].connection = on(*c.own_file);
    DbtModelAssets generated;
    if (c.origin_file) generated.emplace(c.name, *c.origin_file);
    apply_cloud_job_mapping(assets, mapping, creds, generated);
    EXPECT_EQ(assets[0].dbt_cloud_job_ids, c.ids);
  }
}

// A compile of a dbt Origin (the stand-in dbt writes its manifest): the running-jobs guard of
// a sync needs these ids on the assets the jobs actually build.
TEST_F(DbtCloudStepTest, GeneratedAssetsGetTheIdsOfTheJobsThatBuildTheirModels) {
  const vrel::testing::ScopedEnv dbt_on_path =
      vrel::testing::ScopedEnv::path_with(fs::path(VREL_TOOLS_DIR) / "dbt");
  const fs::path project = work_ / "projects/shop";
  fs::create_directories(project);
  fs::copy_file(fs::path(VREL_FIXTURES_DIR) /
                    "compile/dbt_versions_and_test_names/projects/shop/manifest.json",
                project / "manifest.json");
  fs::remove(work_ / "resources/all.yaml");
  write_file(work_ / "resources/origin.yaml", R"(apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: cloud}
spec: {type: dbt, profile: shop, dbtCloud: {credentialsFile: ')" +
                                                  (work_ / "dbt_cloud.yml").string() + R"('}}
---
apiVersion: vrel.dev/v1alpha1
kind: Origin
metadata: {name: shop}
spec: {type: DBT, connection: cloud, projectDir: ')" +
                                                  project.string() +
                                                  R"('}
)");
  server_.set_jobs(200, R"({"data": [
      {"id": 11, "execute_steps": ["dbt run --select orders"]},
      {"id": 12, "execute_steps": ["dbt build -s customers.v2"]},
      {"id": 13, "execute_steps": ["dbt run -s shop.stg"]}
    ]})");
  auto output = run_compile();
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  std::map<std::string, std::optional<std::set<int64_t>>> ids;
  for (const ResolvedAsset& asset : output->assets) ids[asset.name()] = asset.dbt_cloud_job_ids;
  EXPECT_EQ(ids, (std::map<std::string, std::optional<std::set<int64_t>>>{
                     {"shop.orders", std::set<int64_t>{11}},
                     {"shop.customers", std::set<int64_t>{12}},
                     {"shop.stg", std::set<int64_t>{13}}}));
  EXPECT_NE(read_file(target() / "assets/shop.orders.yaml").find("  dbtCloudJobIds:\n  - 11\n"),
            std::string::npos);
}

TEST(ApplyCloudJobMapping, ReplacesTheIdsOfMatchingAssetsOnly) {
  std::vector<ResolvedAsset> assets(3);
  for (ResolvedAsset& asset : assets) asset.connection = on("creds.yml");
  assets[0].metadata.name = "orders";
  assets[0].dbt_cloud_job_ids = std::set<int64_t>{1};
  assets[1].metadata.name = "shop.orders";
  assets[1].model_name = "orders";
  assets[2].metadata.name = "customers";
  assets[2].dbt_cloud_job_ids = std::set<int64_t>{5};

  apply_cloud_job_mapping(assets, {}, "creds.yml");
  EXPECT_EQ(assets[0].dbt_cloud_job_ids, (std::set<int64_t>{1}));

  apply_cloud_job_mapping(assets, {{"orders", {11, 12}}, {"Customers", {9}}}, "creds.yml");
  EXPECT_EQ(assets[0].dbt_cloud_job_ids, (std::set<int64_t>{11, 12}));
  EXPECT_EQ(assets[1].dbt_cloud_job_ids, std::nullopt);
  // The lookup is case-sensitive; an unmatched asset keeps what it had.
  EXPECT_EQ(assets[2].dbt_cloud_job_ids, (std::set<int64_t>{5}));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
