// Structured log events: log_event(level, target, message, fields). Events are discarded until
// a sink is installed (once per process, by the logging set-up); emitting is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel::base {

enum class LogLevel { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// The lowercase name of a level ("error", "warn", ...).
std::string_view log_level_name(LogLevel level);

struct LogField {
  std::string name;
  std::string value;
};
using LogFields = std::vector<LogField>;

// A field whose value is a text found in a file or an argument (an asset's name, a table, a
// reference): cut through quote_found like any found text in a message, so that a name of
// megabytes gives a line of a few hundred bytes. Every field that carries such a text is made
// here; a field that carries a message (an error's text) is already made of quoted parts.
LogField found_field(std::string name, std::string_view text);

struct LogEvent {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  const LogFields& fields;
};

// Receives every event once installed. Implementations must be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void write(const LogEvent& event) = 0;
};

// Installs the process-wide sink. The first installation wins; later ones return false and
// leave the installed sink in place. The sink lives until the process ends.
bool install_log_sink(std::unique_ptr<LogSink> sink);

// True when an installed sink would write an event of this level and target; lets callers
// skip building expensive fields.
bool log_enabled(LogLevel level, std::string_view target);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               const LogFields& fields = {});

inline void log_error(std::string_view target, std::string_view message,
                      const LogFields& fields = {}) {
  log_event(LogLevel::kError, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message,
                     const LogFields& fields = {}) {
  log_event(LogLevel::kWarn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message,
                     const LogFields& fields = {}) {
  log_event(LogLevel::kInfo, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message,
                      const LogFields& fields = {}) {
  log_event(LogLevel::kDebug, target, message, fields);
}

}  // namespace vrel::base
