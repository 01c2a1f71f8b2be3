// The dbt profiles listing.
#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "runtime/kind/connection/dbt/profiles.h"

namespace vrel::interface::py {

namespace pb = pybind11;
namespace dbt = runtime::kind::connection::dbt;

// Registers load_dbt_profiles. It takes no arguments and reads the default profiles file directly
// on the calling thread, with no Ctrl-C watch.
void def_load_dbt_profiles(pb::module_& module) {
  module.def(
      "load_dbt_profiles",
      []() -> pb::str {
        auto file = dbt::DbtProfilesFile::load_default();
        if (!file) to_py_err(file.error());
        // The array starts empty, so a file with no profiles still yields {"profiles":[]}.
        nlohmann::json profiles = nlohmann::json::array();
        for (const dbt::ProfileInfo& info : file->profiles_info()) {
          // Keys use the camelCase spelling the docstring shows. nlohmann::json keeps object keys
          // sorted, so their order in the output does not follow the order written here.
          profiles.push_back({{"defaultTarget", info.default_target},
                              {"name", info.name},
                              {"targets", info.targets}});
        }
        return text_result(base::json::dump_compact(nlohmann::json{{"profiles", profiles}}));
      },
      "load_dbt_profiles()\n--\n\n"
      "Loads ~/.dbt/profiles.yml and returns profile information as JSON.\n"
      "Returns: `{\"profiles\": [{\"name\": \"...\", \"defaultTarget\": \"...\", \"targets\": "
      "[\"...\", ...]}]}`");
}

}  // namespace vrel::interface::py
