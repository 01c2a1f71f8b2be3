// The UUID-shaped ids: their layout for any clock reading and mix, and uniqueness across
// threads and clocks that stand still or read before the epoch.
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

// Lower-case hex everywhere but at the given dash positions.
bool hex_with_dashes(const std::string& text, std::set<std::size_t> dashes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (dashes.count(i) ? c != '-' : !hex) return false;
  }
  return true;
}

// 8-4-4-4-12, version digit 4, variant digit 8, 9, a or b.
bool is_uuid(const std::string& id) {
  return id.size() == 36 && hex_with_dashes(id, {8, 13, 18, 23}) && id[14] == '4' &&
         std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(UuidTest, UuidLayoutForAnyClockAndMix) {
  struct Case {
    std::uint64_t nanos, mix;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, "00000000-0000-4000-8000-000000000000"},
      {~0ULL, ~0ULL, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x0123456789abcdefULL, 0xfedcba9876543210ULL, "89abcdef-4567-4210-a543-ba9876543210"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_uuid(c.nanos, c.mix), c.expected);
}

TEST(UuidTest, IdsAreWellFormedAndUniqueEvenOnAStoppedOrEarlyClock) {
  ManualClock before_epoch{Clock::WallTime{std::chrono::seconds{-5}}};
  ManualClock fixed;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string early = generate_uuid(before_epoch);
    EXPECT_EQ(early.substr(0, 13), "00000000-0000");
    for (const std::string& id : {early, generate_uuid(fixed), generate_uuid()}) {
      EXPECT_TRUE(is_uuid(id)) << id;
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
  // Other threads hash differently but share the counter.
  std::vector<std::string> others(4);
  std::vector<std::thread> threads;
  for (auto& slot : others) threads.emplace_back([&slot, &fixed] { slot = generate_uuid(fixed); });
  for (auto& t : threads) t.join();
  for (const auto& id : others) EXPECT_TRUE(seen.insert(id).second) << id;
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
