// Installation is once per process, so every case runs in a child process of its own.
#include "runtime/log/subscriber/subscriber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/scoped_env.h"

namespace vrel::runtime::log::subscriber {
namespace {
namespace VREL_UNITY_ID {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;

// Emits one event at each level from error to debug, each with a distinct message, so a case can
// tell from the child's output which ones passed; the warning carries a field to show that fields
// are printed.
void emit_one_of_each() {
  base::log_error("vrel_core::runtime::sync", "an error");
  base::log_warn("vrel_core::runtime::sync", "a warning", {{"asset", "orders"}});
  base::log_info("vrel_core::runtime::sync", "an info");
  base::log_debug("vrel_core::runtime::serve::controller", "a serve debug");
  base::log_debug("vrel_core::runtime::sync", "a sync debug");
}

// An unset env_level leaves VREL_LOG_LEVEL unset, and shown and hidden are substrings that the
// child's stderr must and must not contain.
struct Case {
  std::string name;
  std::optional<std::string> env_level;
  std::function<void()> install;
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

// init_log reads VREL_LOG_LEVEL and falls back to warn, with no `ignoring` line, when it is unset
// or any directive in it is bad; when it is set but empty there are no directives and only errors
// pass. set_log_level skips bad directives and prints an `ignoring` line for each. Whichever of
// the two runs first installs the filter, and the later call changes nothing.
TEST(SubscriberTest, FirstInstallationDecidesTheFilter) {
  // The threadsafe style starts each child by re-running the test binary, so every case gets a
  // process in which nothing has been installed yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {"unset gives warn",
       std::nullopt,
       [] { init_log(); },
       {"a warning asset=orders", "an error"},
       {"an info"}},
      {"debug from the environment", "debug", [] { init_log(); }, {"a sync debug", "an info"}, {}},
      {"one bad directive gives warn, silently",
       "info,nope",
       [] { init_log(); },
       {"a warning"},
       {"an info", "ignoring"}},
      {"empty text has no directives", "", [] { init_log(); }, {"an error"}, {"a warning"}},
      {"per-target directive",
       "vrel_core::runtime::serve=debug",
       [] { init_log(); },
       {"a serve debug"},
       {"a warning", "a sync debug"}},
      {"set_log_level skips bad directives",
       std::nullopt,
       [] { set_log_level("info,x=loud"); },
       {"ignoring `x=loud`: invalid level `loud`, expected one of off, error, warn, info, debug, "
        "trace\n",
        "an info"},
       {"a sync debug"}},
      {"set_log_level first wins over init_log",
       "error",
       [] {
         set_log_level("debug");
         init_log();
       },
       {"a sync debug"},
       {}},
      {"init_log first wins over set_log_level",
       "error",
       [] {
         init_log();
         set_log_level("trace");
       },
       {"an error"},
       {"a warning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Matcher<const std::string&>> matchers;
    for (const std::string& text : c.shown) matchers.push_back(HasSubstr(text));
    for (const std::string& text : c.hidden) matchers.push_back(Not(HasSubstr(text)));
    // The environment is set inside the child before installing, and NO_COLOR keeps escapes out so
    // the plain substrings match; std::exit(0) ends the child with the code the check expects.
    EXPECT_EXIT(
        {
          vrel::testing::ScopedEnv level("VREL_LOG_LEVEL", c.env_level);
          vrel::testing::ScopedEnv no_colour("NO_COLOR", "1");
          c.install();
          emit_one_of_each();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::AllOfArray(matchers));
  }
}

// Colour is on when NO_COLOR is unset or empty and off for any non-empty value, and set_log_level
// alone is enough for that choice to be made from NO_COLOR.
TEST(SubscriberTest, ColourUnlessNoColorIsNonEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {"1", false}};
  for (const auto& [no_colour, coloured] : cases) {
    SCOPED_TRACE(no_colour.value_or("<unset>"));
    const Matcher<const std::string&> escapes = HasSubstr("\x1b[");
    EXPECT_EXIT(
        {
          vrel::testing::ScopedEnv set("NO_COLOR", no_colour);
          set_log_level("warn");
          base::log_warn("t", "coloured?");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        coloured
            ? Matcher<const std::string&>(AllOf(HasSubstr("coloured?"), escapes))
            : Matcher<const std::string&>(AllOf(HasSubstr(" WARN t: coloured?\n"), Not(escapes))));
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::log::subscriber
