#include "support/skip_report.h"

#include <string>

namespace vrel::testing {
namespace {

// The messages GTEST_SKIP() gave, on one line.
std::string skip_reason(const ::testing::TestResult& result) {
  std::string reason;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string line;
    for (char c : std::string(part.message())) {
      if (c == '\n') {
        line += " | ";
      } else {
        line += c;
      }
    }
    if (!reason.empty()) reason += " | ";
    reason += line;
  }
  return reason.empty() ? "(no reason given)" : reason;
}

}  // namespace

bool report_skipped_tests(const ::testing::UnitTest& tests, std::ostream& out) {
  bool any = false;
  for (int s = 0; s < tests.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *tests.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(t);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      any = true;
      out << "vrel-skip: " << suite.name() << "." << test.name() << ": "
          << skip_reason(*test.result()) << "\n";
    }
  }
  out.flush();
  return any;
}

}  // namespace vrel::testing
