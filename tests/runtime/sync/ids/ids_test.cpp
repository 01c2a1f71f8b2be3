/*
 * Checks the W3C traceparent built for a step. It has version 00, the execution id stripped of
 * dashes as the 32-hex trace id, a fresh 16-hex span id and the sampled flag 01, joined by dashes.
 */
#include "runtime/sync/ids/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/uuid.h"

namespace vrel::runtime::sync::ids {
namespace {
namespace VREL_UNITY_ID {

// Lower-case hex everywhere but at the given dash positions.
bool hex_with_dashes(const std::string& text, std::set<std::size_t> dashes) {
  // Positions listed in dashes must hold '-', and every other position a lower-case hex digit.
  // Length is checked by the caller.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (dashes.count(i) ? c != '-' : !hex) return false;
  }
  return true;
}

TEST(IdsTest, TraceparentCarriesTheExecutionIdAndASpan) {
  std::string id = base::generate_uuid();
  std::string header = build_traceparent(id);
  // 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, with the dashes at 2, 35 and 52.
  ASSERT_EQ(header.size(), 55u);
  EXPECT_TRUE(hex_with_dashes(header, {2, 35, 52})) << header;
  EXPECT_EQ(header.substr(0, 3), "00-");
  EXPECT_EQ(header.substr(52), "-01");
  std::string trace = id;
  std::erase(trace, '-');
  EXPECT_EQ(header.substr(3, 32), trace);
  EXPECT_NE(build_traceparent(id), header);  // a new span per step
  // The trace text is inserted verbatim, and the span is zero-padded to 16 hex digits, so 1
  // becomes 0000000000000001.
  EXPECT_EQ(format_traceparent("plain", 1), "00-plain-0000000000000001-01");
  EXPECT_NE(generate_span_id(), 0u);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync::ids
