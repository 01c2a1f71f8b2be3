// The two entry points of the logging set-up. Neither raises once its argument is converted.
#include <string>

#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "runtime/log/subscriber/subscriber.h"

namespace vrel::interface::py {

namespace pb = pybind11;

void def_set_log_level(pb::module_& module) {
  module.def(
      "set_log_level",
      [](const pb::object& level) {
        // Converted before the once-flag is looked at, so a wrong type is refused even after
        // logging was set up.
        const std::string directives = to_text(level, "level");
        runtime::log::subscriber::set_log_level(directives);
      },
      "set_log_level(level)\n--\n\n"
      "Sets the log level of the log subscriber from a directive list such as \"info\".\n"
      "Must be called before any other vrel function for the level to take effect.",
      pb::arg("level"));
}

void def_init_log(pb::module_& module) {
  module.def(
      "init_log", [] { runtime::log::subscriber::init_log(); },
      "init_log()\n--\n\n"
      "Initialises the log subscriber with default settings.\n"
      "Uses VREL_LOG_LEVEL env var if set, otherwise defaults to warn.");
}

}  // namespace vrel::interface::py
