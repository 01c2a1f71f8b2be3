/*
 * Collects log events for tests. installed() registers one LogCapture as the process sink on first
 * call, and write appends copies under a mutex. take hands the backlog to the test, where
 * take_warning_lines filters it and lines_begin_with compares it.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace vrel::testing {

std::string CapturedEvent::message_with_fields() const {
  std::string line = message;
  for (const auto& f : fields) line += " " + f.name + "=" + f.value;
  return line;
}

LogCapture& LogCapture::installed() {
  // The function-local static initializes once, even when threads race. Ownership passes to
  // install_log_sink and only the raw pointer is kept, so nothing here deletes the sink.
  static LogCapture* sink = [] {
    auto owned = std::make_unique<LogCapture>();
    LogCapture* raw = owned.get();
    EXPECT_TRUE(base::install_log_sink(std::move(owned)));
    return raw;
  }();
  return *sink;
}

std::vector<CapturedEvent> LogCapture::take() {
  std::lock_guard lock(mutex_);
  // exchange leaves events_ empty, so each event is returned by one take only.
  return std::exchange(events_, {});
}

void LogCapture::write(const base::LogEvent& event) {
  // target and message are turned into owned strings, so a stored event does not depend on the
  // event passed to write outliving it.
  CapturedEvent copy{event.level, std::string(event.target), std::string(event.message),
                     event.fields};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(copy));
}

std::vector<std::string> take_warning_lines() {
  std::vector<std::string> lines;
  for (const auto& e : LogCapture::installed().take()) {
    if (e.level == base::LogLevel::kWarn) lines.push_back(e.target + " " + e.message_with_fields());
  }
  return lines;
}

::testing::AssertionResult lines_begin_with(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& prefixes) {
  // A count mismatch fails before any prefix is compared; two lines against one prefix fail even
  // when the first line matches.
  bool matches = lines.size() == prefixes.size();
  for (std::size_t i = 0; matches && i < lines.size(); ++i) {
    matches = lines[i].starts_with(prefixes[i]);
  }
  if (matches) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "lines " << ::testing::PrintToString(lines) << " do not begin with "
         << ::testing::PrintToString(prefixes);
}

}  // namespace vrel::testing
