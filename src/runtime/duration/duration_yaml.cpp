/*
 * Moves Duration values through YAML: a read hands the cursor's text to Duration::parse and turns
 * its message into a cursor error, a write emits the kept text, and built-in constants either
 * parse or abort.
 */
#include "runtime/duration/duration_yaml.h"

#include <cstdio>
#include <cstdlib>

namespace vrel::runtime::duration {

base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, Duration& out) {
  std::string_view text = VREL_TRY(c.text("a string"));
  auto parsed = Duration::parse(text);
  if (!parsed.ok()) return base::Err{c.fail(std::move(parsed).error())};
  // Assigned only after the parse succeeds, so a failed read leaves `out` as it was.
  out = std::move(parsed).value();
  return {};
}

void write_yaml(base::yaml::Writer& w, const Duration& d) { w.string(d.text()); }

Duration constant_duration(std::string_view text, const char* what) {
  auto parsed = Duration::parse(text);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return std::move(parsed).value();
}

}  // namespace vrel::runtime::duration
