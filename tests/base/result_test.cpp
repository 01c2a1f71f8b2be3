/*
 * Tests Result, which holds either a value or an Err. VREL_TRY hands back the first error from
 * sum_digits, move-only values are taken out by moving the Result, and map_error changes the
 * error's type.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{std::string("not a digit")};
  // A digit's value is its offset from '0', so '7' gives 7.
  return c - '0';
}

Result<int, std::string> sum_digits(char a, char b) {
  int x = VREL_TRY(parse_digit(a));
  // With b = 'x', the function returns this error and the sum is never reached.
  int y = VREL_TRY(parse_digit(b));
  return x + y;
}

TEST(ResultTest, PropagatesTheFirstError) {
  EXPECT_EQ(sum_digits('3', '4').value(), 7);
  auto bad = sum_digits('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(ResultTest, HoldsMoveOnlyValuesAndMapsErrors) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);

  Result<void, int> failed = Err{3};
  // The error 3 is doubled to 6 and becomes the string "6".
  auto mapped = std::move(failed).map_error([](int e) { return std::to_string(e * 2); });
  EXPECT_EQ(mapped.error(), "6");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
