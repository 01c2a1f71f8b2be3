// Exit-status wording and lossy UTF-8 decoding: pure functions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/process/exit_status.h"
#include "base/utf8.h"

namespace vrel::base::process {
namespace {
namespace VREL_UNITY_ID {

TEST(ExitStatusTest, WordsEveryKindOfEnd) {
  struct Case {
    int raw;
    const char* text;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0", 0, std::nullopt},
      {W_EXITCODE(255, 0), "exit status: 255", 255, std::nullopt},
      {SIGKILL, "signal: 9 (SIGKILL)", std::nullopt, 9},
      {SIGTERM, "signal: 15 (SIGTERM)", std::nullopt, 15},
      {SIGSEGV | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)", std::nullopt, 11},
      {SIGRTMIN + 3, nullptr, std::nullopt, SIGRTMIN + 3},  // real-time: no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto status = ExitStatus::from_wait_status(c.raw);
    const std::string expected = c.text ? c.text : "signal: " + std::to_string(SIGRTMIN + 3);
    EXPECT_EQ(status.to_string(), expected);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.signal(), c.signal);
    EXPECT_EQ(status.success(), c.code == 0);
  }
}

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain ascii\n", "plain ascii\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\x80\x80", "\uFFFD\uFFFD"},                      // stray continuations
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong lead is never valid
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       "\uFFFD"
       "x"},                             // truncated sequence is one subpart
      {"end\xF0\x9F\x98", "end\uFFFD"},  // truncated at the very end
      {std::string_view("nul\0ok", 6), std::string_view("nul\0ok", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::process
