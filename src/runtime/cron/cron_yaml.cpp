/*
 * Reads a YAML string as a CronSchedule, turning a parse failure into a YAML error at that node.
 * Writes the stored text back unchanged.
 */
#include "runtime/cron/cron_yaml.h"

namespace vrel::runtime::cron {

base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, CronSchedule& out) {
  std::string_view text = VREL_TRY(c.text("a string"));
  auto parsed = CronSchedule::parse(text);
  if (!parsed.ok()) return base::Err{c.fail(std::move(parsed).error())};
  out = std::move(parsed).value();
  return {};
}

void write_yaml(base::yaml::Writer& w, const CronSchedule& s) { w.string(s.text()); }

}  // namespace vrel::runtime::cron
