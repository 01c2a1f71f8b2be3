/*
 * Installs the process's LineSink once, with its filter taken either from VREL_LOG_LEVEL or from a
 * caller's text, writing to standard error.
 */
#include "runtime/log/subscriber/subscriber.h"

#include "base/quote.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json/write.h"
#include "base/log.h"
#include "base/utf8.h"
#include "runtime/log/subscriber/line_sink.h"

namespace vrel::runtime::log::subscriber {
namespace {

std::once_flag g_init;

LevelFilter warn_filter() {
  // A fixed, valid text: parsing it cannot fail.
  return std::move(LevelFilter::parse_strict("warn")).value();
}

LevelFilter filter_from_environment() {
  const char* value = std::getenv("VREL_LOG_LEVEL");
  if (value == nullptr) return warn_filter();
  const std::string_view text(value);
  if (base::find_invalid_utf8(text).has_value()) return warn_filter();
  auto filter = LevelFilter::parse_strict(text);
  if (!filter) return warn_filter();
  return std::move(filter).value();
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour is on when NO_COLOR is unset or empty; any other value, even "0", turns it off.
  return no_colour == nullptr || no_colour[0] == '\0';
}

}  // namespace

void init_with_filter(LevelFilter filter) {
  auto sink = std::make_unique<LineSink>(std::move(filter), colour_wanted(), base::system_clock(),
                                         [](std::string_view line) { write_stderr(line); });
  (void)base::install_log_sink(std::move(sink));
}

void init_log() {
  std::call_once(g_init, [] { init_with_filter(filter_from_environment()); });
}

void set_log_level(std::string_view level) {
  // The lambda holds the string_view, not a copy; call_once runs it before returning, so the
  // caller's text is still alive.
  std::call_once(g_init, [level] {
    std::vector<DirectiveError> skipped;
    LevelFilter filter = LevelFilter::parse_lenient(level, skipped);
    for (const DirectiveError& error : skipped) {
      // Skipped directives are written straight to standard error, since the sink that would log
      // them is not installed yet.
      write_stderr(fmt::format("ignoring {}\n", base::one_line(error.to_string())));
    }
    init_with_filter(std::move(filter));
  });
}

}  // namespace vrel::runtime::log::subscriber
