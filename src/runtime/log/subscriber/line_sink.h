// LineSink: the installed log sink, a level filter in front of a line writer (standard error in
// production). Thread-safe: lines are formatted outside the lock and written whole under it.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "runtime/log/subscriber/level_filter.h"

namespace vrel::runtime::log::subscriber {

class LineSink : public base::LogSink {
 public:
  using Writer = std::function<void(std::string_view line)>;

  // `clock` must outlive the sink; the writer gets one complete line (with its line feed) per
  // call and is never called from two threads at once.
  LineSink(LevelFilter filter, bool colour, const base::Clock& clock, Writer writer);

  bool enabled(base::LogLevel level, std::string_view target) const override;
  void write(const base::LogEvent& event) override;

 private:
  LevelFilter filter_;
  bool colour_;
  const base::Clock& clock_;
  Writer writer_;
  std::mutex mutex_;
};

// Writes all of `text` to file descriptor 2, bypassing any stdio buffer so a line never
// interleaves with another writer's; gives up silently when the stream is closed.
void write_stderr(std::string_view text);

}  // namespace vrel::runtime::log::subscriber
