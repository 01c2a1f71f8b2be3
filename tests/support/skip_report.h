// The list of skipped tests a test program prints at its end, so the reason of a skip reaches the
// ctest summary (through scripts/show-skips) and not only the program's own output.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

namespace vrel::testing {

// The exit status of a program whose tests passed except for some skipped ones; every test
// program is registered with ctest with this SKIP_RETURN_CODE.
inline constexpr int kSkipExitCode = 77;

// Writes one line "vrel-skip: <suite>.<test>: <reason>" per skipped test of `tests` (a reason over
// several lines is joined with " | ") and returns whether any test was skipped.
bool report_skipped_tests(const ::testing::UnitTest& tests, std::ostream& out);

}  // namespace vrel::testing
