// LogCapture: the process-wide log sink of a test program, keeping every event it receives so a
// test can look at what the library logged. Installed on first use; thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace vrel::testing {

struct CapturedEvent {
  base::LogLevel level;
  std::string target;
  std::string message;
  base::LogFields fields;

  // "message name=value name=value".
  std::string message_with_fields() const;
};

class LogCapture : public base::LogSink {
 public:
  // The sink of this process, installed the first time it is asked for.
  static LogCapture& installed();

  // The events since the last take, in the order they arrived.
  std::vector<CapturedEvent> take();

  bool enabled(base::LogLevel, std::string_view) const override { return true; }
  void write(const base::LogEvent& event) override;

 private:
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// The warnings taken from the installed capture (other events are dropped), each
// "target message name=value ...".
std::vector<std::string> take_warning_lines();

// Whether there are as many `lines` as `prefixes` and each line begins with its prefix, in order;
// a failure shows every line.
::testing::AssertionResult lines_begin_with(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& prefixes);

}  // namespace vrel::testing
