/*
 * Turns an InitError into its user-facing message: each kind puts its own prefix before the
 * detail, and a project-not-found detail is shown as a path.
 */
#include "interface/init/init_error.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::interface::init {

std::string InitError::to_string() const {
  switch (kind) {
    case Kind::kIo:
      return fmt::format("I/O error: {}", detail);
    case Kind::kLog:
      return fmt::format("log error: {}", detail);
    case Kind::kDbtProjectNotFound:
      return fmt::format("dbt_project.yml not found in {}", base::shown_path(detail));
    case Kind::kDbtProjectParse:
      return fmt::format("failed to parse dbt_project.yml: {}", detail);
    case Kind::kInvalidEntry:
      return fmt::format("invalid dbt project entry: {}", detail);
  }
  // Reached only when kind holds a value outside the listed enumerators; then the bare detail is
  // the message.
  return detail;
}

}  // namespace vrel::interface::init
