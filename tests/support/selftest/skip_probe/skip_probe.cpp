// Tests that pass, skip and fail on purpose; support_test picks some with --gtest_filter and
// checks the exit status and the list of skipped tests.
#include <gtest/gtest.h>

namespace {

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Skips) { GTEST_SKIP() << "no such peer\nsecond line"; }

TEST(Probe, Fails) { FAIL() << "on purpose"; }

}  // namespace
