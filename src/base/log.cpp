/*
 * Keeps the single process-wide sink and hands each enabled event to it. Until install_log_sink
 * succeeds, every event is dropped.
 */
#include "base/log.h"

#include <atomic>
#include <utility>

#include "base/quote.h"

namespace vrel::base {
namespace {

// Set once and never replaced or freed, so readers need no lock.
std::atomic<LogSink*> g_sink{nullptr};

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  // Returned for a level value outside the enumerators.
  return "unknown";
}

LogField found_field(std::string name, std::string_view text) {
  return LogField{std::move(name), quote_found(text, Marks::kNone)};
}

bool install_log_sink(std::unique_ptr<LogSink> sink) {
  LogSink* expected = nullptr;
  // Only a swap from null succeeds; a rejected sink is destroyed when `sink` goes out of scope.
  if (!g_sink.compare_exchange_strong(expected, sink.get())) return false;
  sink.release();  // lives for the rest of the process
  return true;
}

bool log_enabled(LogLevel level, std::string_view target) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               const LogFields& fields) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  // The enabled check happens here as well, so callers need not ask log_enabled first.
  if (sink == nullptr || !sink->enabled(level, target)) return;
  // The event only views the caller's arguments, so a sink must copy anything it keeps past write.
  sink->write(LogEvent{level, target, message, fields});
}

}  // namespace vrel::base
