// Reading and writing a CronSchedule in YAML: only a YAML string is read (cron texts occur only
// inside tagged records), validated on read, and written back as the text the user wrote.
#pragma once

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/cron/cron_schedule.h"

namespace vrel::runtime::cron {

base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, CronSchedule& out);
void write_yaml(base::yaml::Writer& w, const CronSchedule& s);

}  // namespace vrel::runtime::cron
