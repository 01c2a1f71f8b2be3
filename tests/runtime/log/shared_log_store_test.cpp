// The run's one log store: tasks writing evaluation and lock rows at once all get their rows, and
// one bad row fails alone even when it shares a transaction with others.
#include "runtime/log/shared_log_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/serve/test_doubles.h"
#include "support/temp_dir.h"

namespace vrel::runtime::log {
namespace {
namespace VREL_UNITY_ID {

using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionStatus;

TEST(SharedLogStoreTest, WritersAtOnceAllGetTheirRowsAndABadOneFailsAlone) {
  testing::TempDir dir;
  auto opened = LogStore::open(dir / "logs.db", dir / "logs");
  ASSERT_TRUE(opened.ok());
  SharedLogStore store(std::move(*opened));

  constexpr int kThreads = 16;
  constexpr int kWrites = 20;
  std::atomic<int> failed = 0;
  std::atomic<int> bad_failed = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string asset = "a" + std::to_string(t) + "_" + std::to_string(i);
        // Odd threads write lock rows; thread 1 one whose time cannot be read.
        if (t % 2 == 1) {
          const bool bad = t == 1 && i == kWrites / 2;
          const std::string holder = "h-" + asset;
          auto written = store.write_sync_lock_log(
              {holder, asset, 1, "waiting", bad ? "2024-5-06T07:08:09Z" : "2024-05-06T07:08:09Z"});
          if (!written.ok()) (bad ? bad_failed : failed) += 1;
          continue;
        }
        auto result =
            AssetEvalResult::from_conditions(asset, {{"c", "Command", ConditionStatus::ready()}});
        // Thread 0 writes one evaluation with a time that cannot be read.
        const bool bad = t == 0 && i == kWrites / 2;
        auto written = store.write_evaluate_log(
            "id-" + asset, result, bad ? "2024-5-06T07:08:09Z" : "2024-05-06T07:08:09Z",
            "2024-05-06T07:08:10Z");
        if (!written.ok()) (bad ? bad_failed : failed) += 1;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad_failed, 2);
  EXPECT_EQ(testing::query_rows(dir / "logs.db", "SELECT COUNT(*) FROM evaluate_logs"),
            std::vector<std::string>{std::to_string(kThreads / 2 * kWrites - 1)});
  EXPECT_EQ(testing::query_rows(dir / "logs.db", "SELECT COUNT(*) FROM sync_logs"),
            std::vector<std::string>{std::to_string(kThreads / 2 * kWrites - 1)});
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::log
