/*
 * Parses comma-separated level directives into a filter and checks which level and target pairs it
 * lets through. parse_strict returns either the filter or the first bad directive with its reason.
 * parse_lenient fills a list of skipped directives and keeps the rest, and either filter then
 * answers enabled(level, target).
 */
#include "runtime/log/subscriber/level_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrel::runtime::log::subscriber {
namespace {
namespace VREL_UNITY_ID {

using base::LogLevel;

// A bare level applies to every target, and when several are given the last one wins. A
// `path=level` directive covers that module path and everything under it, and the longest matching
// path wins whatever the order. With no directives at all only errors pass, but if the text holds
// only path directives, a target none of them covers gets nothing, not even errors.
TEST(LevelFilterTest, LongestMatchingTargetDecides) {
  struct Case {
    std::string directives;
    LogLevel level;
    std::string target;
    bool enabled;
  };
  const Case cases[] = {
      {"warn", LogLevel::kWarn, "vrel_core::runtime::sync", true},
      {"warn", LogLevel::kInfo, "vrel_core::runtime::sync", false},
      {"WARN", LogLevel::kError, "anything", true},
      {" debug , ", LogLevel::kDebug, "x", true},
      {"trace", LogLevel::kTrace, "x", true},
      {"off", LogLevel::kError, "x", false},
      {"", LogLevel::kError, "x", true},
      {"", LogLevel::kWarn, "x", false},
      {"warn,vrel_core::runtime::serve=debug", LogLevel::kDebug,
       "vrel_core::runtime::serve::controller", true},
      {"warn,vrel_core::runtime::serve=debug", LogLevel::kInfo, "vrel_core::runtime::sync", false},
      {"vrel_core::runtime::serve=debug", LogLevel::kError, "vrel_core::interface::sync", false},
      {"vrel_core=info,vrel_core::runtime=off", LogLevel::kError, "vrel_core::runtime::sync",
       false},
      {"vrel_core=info,vrel_core::runtime=off", LogLevel::kInfo, "vrel_core::interface", true},
      {"vrel_core::runtime=off,vrel_core=info", LogLevel::kError, "vrel_core::runtime", false},
      {"info,debug", LogLevel::kDebug, "x", true},
      {"debug,info", LogLevel::kDebug, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives + " / " + c.target);
    // Level names are read without regard to case and directives are trimmed, so "WARN" and "
    // debug , " both parse.
    auto filter = LevelFilter::parse_strict(c.directives);
    ASSERT_TRUE(filter.ok());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
}

// Parsing stops at the first bad directive, so for "a=verbose,b=x" only `a=verbose` is reported;
// an empty level after `=` fails as an invalid level.
TEST(LevelFilterTest, StrictFailsOnFirstBadDirective) {
  struct Case {
    std::string text;
    std::string directive;
    std::string reason;
  };
  const Case cases[] = {
      {"info,loud", "loud",
       "invalid level `loud`, expected one of off, error, warn, info, debug, trace"},
      {"a=verbose,b=x", "a=verbose",
       "invalid level `verbose`, expected one of off, error, warn, info, debug, trace"},
      {"=debug", "=debug", "missing module path before `=`"},
      {"a=b=debug", "a=b=debug", "more than one `=` in directive"},
      {"a=", "a=", "invalid level ``, expected one of off, error, warn, info, debug, trace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto filter = LevelFilter::parse_strict(c.text);
    ASSERT_FALSE(filter.ok());
    EXPECT_EQ(filter.error().directive, c.directive);
    EXPECT_EQ(filter.error().reason, c.reason);
  }
}

TEST(LevelFilterTest, LenientKeepsTheGoodDirectives) {
  std::vector<DirectiveError> skipped;
  // Of these four, `nope` (reported trimmed) and `=warn` are skipped, and `info` and
  // `vrel_core::x=debug` are kept.
  LevelFilter filter = LevelFilter::parse_lenient("info, nope ,vrel_core::x=debug,=warn", skipped);
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].directive, "nope");
  EXPECT_EQ(skipped[1].directive, "=warn");
  EXPECT_EQ(filter.directives().size(), 2u);
  EXPECT_TRUE(filter.enabled(LogLevel::kInfo, "y"));
  EXPECT_FALSE(filter.enabled(LogLevel::kDebug, "y"));
  EXPECT_TRUE(filter.enabled(LogLevel::kDebug, "vrel_core::x::y"));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::log::subscriber
