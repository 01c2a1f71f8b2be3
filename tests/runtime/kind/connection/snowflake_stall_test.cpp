// Snowflake statements against a peer that accepts connections and never answers: a caller who
// gives up (stop request or deadline) leaves no thread or connection behind, a caller who gave
// up before the call sends nothing, and a caller without any limit is freed by the stall limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto/rsa.h"
#include "base/http/endpoints.h"
#include "runtime/kind/connection/call_limits.h"
#include "runtime/kind/connection/snowflake/snowflake_connection.h"
#include "support/eventually.h"
#include "support/silent_peer.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace vrel::runtime::kind::connection::snowflake {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::eventually;

class SnowflakeStallTest : public ::testing::Test {
 protected:
  SnowflakeStallTest() {
    static const std::string pem =
        base::crypto::generate_rsa_key_pem(2048, base::crypto::PemForm::kPkcs8).value();
    vrel::testing::write_file(dir_ / "key.p8", pem);
  }
  SnowflakeConnection client() const {
    return SnowflakeConnection(SnowflakeConfig{
        "acct", "u", "DB", "RAW", "WH", (dir_ / "key.p8").string(), std::nullopt, std::nullopt});
  }
  // Every connection closed and every thread of the calls gone.
  bool nothing_left(std::size_t threads_before) const {
    return eventually(
        [&] { return peer_.open_connections() == 0 && testing::thread_count() <= threads_before; });
  }

  vrel::testing::SilentPeer peer_;
  base::http::ScopedBaseUrl endpoint_{base::http::Service::kSnowflake, peer_.url()};
  vrel::testing::TempDir dir_;
};

TEST_F(SnowflakeStallTest, AbandonedCallsLeaveNoThreadOrConnection) {
  ASSERT_TRUE(peer_.ok());
  const SnowflakeConnection snowflake = client();
  const std::size_t threads_before = testing::thread_count();
  constexpr std::size_t kCalls = 10;

  // Given up by a stop request once every statement has reached the peer.
  std::stop_source stop;
  std::vector<std::optional<ConnectionResult<void>>> stopped(kCalls);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : stopped) {
      callers.emplace_back([&] {
        slot = snowflake.execute_sql("SELECT 1", {stop.get_token(), {}, nullptr});
      });
    }
    ASSERT_TRUE(eventually([&] { return peer_.requests() == kCalls; }));
    stop.request_stop();
  }
  // Given up by a deadline.
  std::vector<std::optional<ConnectionResult<void>>> late(kCalls);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : late) {
      callers.emplace_back([&] {
        const base::Bound when{
            {}, base::system_clock().monotonic() + std::chrono::milliseconds(300), nullptr};
        slot = snowflake.execute_sql("SELECT 1", when);
      });
    }
  }
  for (const auto& results : {stopped, late}) {
    for (const auto& result : results) {
      ASSERT_TRUE(result.has_value());
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error().kind, ConnectionError::Kind::kAbandoned)
          << result->error().to_string();
    }
  }
  EXPECT_TRUE(nothing_left(threads_before))
      << peer_.open_connections() << " connections and " << testing::thread_count() - threads_before
      << " threads left";
}

TEST_F(SnowflakeStallTest, NoStatementIsSentAfterTheCallerGaveUp) {
  ASSERT_TRUE(peer_.ok());
  const SnowflakeConnection snowflake = client();
  const std::size_t threads_before = testing::thread_count();
  base::ManualClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  const base::Bound gave_up[] = {{{}, clock.monotonic(), &clock},
                                 {{}, clock.monotonic() - std::chrono::seconds(1), &clock},
                                 {stopped.get_token(), {}, nullptr}};
  for (const base::Bound& when : gave_up) {
    auto result = snowflake.execute_sql("DELETE FROM t", when);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ConnectionError::Kind::kAbandoned);
  }
  // A call that does reach the peer, given up once it has: only it was ever sent.
  std::stop_source stop;
  {
    std::jthread caller([&] {
      (void)snowflake.execute_sql("SELECT 1", {stop.get_token(), {}, nullptr});
    });
    ASSERT_TRUE(eventually([&] { return peer_.requests() >= 1; }));
    stop.request_stop();
  }
  EXPECT_TRUE(nothing_left(threads_before));
  EXPECT_EQ(peer_.requests(), 1u);
}

TEST_F(SnowflakeStallTest, ACallWithoutLimitsEndsAtTheStallLimit) {
  ASSERT_TRUE(peer_.ok());
  ScopedWarehouseStallLimit limit(std::chrono::seconds(1));
  auto result = client().execute_sql("SELECT 1", {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ConnectionError::Kind::kHttp);
  EXPECT_NE(result.error().to_string().find("too slow"), std::string::npos)
      << result.error().to_string();
}

TEST(WarehouseCallLimitsTest, EveryExchangeCarriesTheStallLimit) {
  EXPECT_GT(kWarehouseStallLimit, std::chrono::seconds(200));
  EXPECT_EQ(warehouse_stall_limit(), kWarehouseStallLimit);
  auto options = warehouse_send_options({});
  EXPECT_EQ(options.stall, kWarehouseStallLimit);
  // No time limit on the whole exchange: only a stall ends it.
  EXPECT_FALSE(options.bound.deadline.has_value());
  {
    ScopedWarehouseStallLimit shorter(std::chrono::seconds(2));
    EXPECT_EQ(warehouse_send_options({}).stall, std::chrono::seconds(2));
  }
  EXPECT_EQ(warehouse_stall_limit(), kWarehouseStallLimit);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::snowflake
