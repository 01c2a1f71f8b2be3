// Reading and writing a Duration in YAML. The read mode decides what counts as its text: any
// scalar in direct mode, only a YAML string in tagged mode; the parser's message fails the read.
#pragma once

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/duration/duration.h"

namespace vrel::runtime::duration {

base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, Duration& out);
// Written as its text alone, never as a number.
void write_yaml(base::yaml::Writer& w, const Duration& d);

// The built-in Duration of a constant text; aborts with `what` if the text cannot parse.
Duration constant_duration(std::string_view text, const char* what);

}  // namespace vrel::runtime::duration
