/*
 * Renders a DbtProfileError as the message users see, with the wording chosen by kind. Paths go
 * through base::shown_path, and profile and target names go through base::quote_found with single
 * marks.
 */
#include "runtime/kind/connection/dbt/profile_error.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::runtime::kind::connection::dbt {

std::string DbtProfileError::to_string() const {
  switch (kind) {
    case Kind::kNotFound:
      return fmt::format("profiles.yml not found at {}", base::shown_path(detail));
    case Kind::kRead:
      return fmt::format("failed to read profiles.yml: {}", detail);
    case Kind::kParse:
      return fmt::format("failed to parse profiles.yml: {}", detail);
    case Kind::kProfileNotFound:
      return fmt::format("profile {} not found in profiles.yml",
                         base::quote_found(detail, base::Marks::kSingle));
    case Kind::kTargetNotFound:
      // Here detail holds the profile name and the separate target field holds the output name, so
      // both appear in the message.
      return fmt::format("target {} not found in profile {}",
                         base::quote_found(target, base::Marks::kSingle),
                         base::quote_found(detail, base::Marks::kSingle));
  }
  return detail;
}

}  // namespace vrel::runtime::kind::connection::dbt
