/*
 * Routes events through the level filter to a writer, and writes text to standard error with raw
 * write calls.
 */
#include "runtime/log/subscriber/line_sink.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "runtime/log/subscriber/line_format.h"

namespace vrel::runtime::log::subscriber {

LineSink::LineSink(LevelFilter filter, bool colour, const base::Clock& clock, Writer writer)
    : filter_(std::move(filter)), colour_(colour), clock_(clock), writer_(std::move(writer)) {}

bool LineSink::enabled(base::LogLevel level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void LineSink::write(const base::LogEvent& event) {
  // Formatting and reading the clock happen before the lock, so threads hold it only for the write
  // itself.
  const std::string line = format_line(event, clock_.now(), colour_);
  std::lock_guard lock(mutex_);
  writer_(line);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    // A short write returns fewer bytes and the rest goes out on the next pass. An interrupted
    // call is retried, and any other error ends the write.
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vrel::runtime::log::subscriber
