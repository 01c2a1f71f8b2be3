// The bare libyaml event walk over a text: the floor that every YAML reader pays, against which
// the benchmarks of the typed readers measure themselves. Header-only; any thread.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string_view>

namespace vrel::bench {

// Parses every event of the stream and drops it; gives the number of events seen.
inline size_t walk_yaml_events(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  size_t events = 0;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++events;
  }
  yaml_parser_delete(&parser);
  return events;
}

}  // namespace vrel::bench
