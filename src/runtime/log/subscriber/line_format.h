// The text of one log line as the subscriber writes it to standard error. Pure function; any
// thread.
#pragma once

#include <string>

#include "base/log.h"
#include "base/time_text/time_text.h"

namespace vrel::runtime::log::subscriber {

// "<stamp> <LEVEL> <target>: <message> name=value ...\n": the stamp in UTC with six fractional
// digits and "Z", the level upper-case and right-aligned to five columns, the message and the
// values through base::one_line, so the line ends at its one line feed whatever they hold. With
// `colour`, ANSI escapes dim the stamp, target and "=" signs, colour the level and set field names
// in italics.
std::string format_line(const base::LogEvent& event, base::time_text::TimePoint when, bool colour);

}  // namespace vrel::runtime::log::subscriber
