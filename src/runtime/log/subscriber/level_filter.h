// LevelFilter: which events a directive list such as "warn,vrel_core::runtime::serve=debug"
// lets through. Immutable once built; any number of threads may ask it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace vrel::runtime::log::subscriber {

// A directive that did not parse: its text (trimmed) and why.
struct DirectiveError {
  std::string directive;
  std::string reason;

  // "`{directive}`: {reason}".
  std::string to_string() const;
};

class LevelFilter {
 public:
  // One directive: a level for every target (empty `target`) or for targets that begin with
  // `target`. An absent level means "off".
  struct Directive {
    std::string target;
    std::optional<base::LogLevel> level;
  };

  // Directives are separated by commas; empty pieces and blanks around a piece are ignored. A
  // directive is a level name (off, error, warn, info, debug, trace; any letter case) or a
  // module path, "=" and a level name. The first bad directive fails the whole text.
  static base::Result<LevelFilter, DirectiveError> parse_strict(std::string_view text);

  // Like parse_strict, but a bad directive is skipped and reported in `skipped`.
  static LevelFilter parse_lenient(std::string_view text, std::vector<DirectiveError>& skipped);

  // The directive with the longest target that is a prefix of `target` decides (a later
  // directive for the same target replaces an earlier one); a target no directive names is
  // off. A list without any directive lets errors through, so failures are never silent.
  bool enabled(base::LogLevel level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  static base::Result<Directive, std::string> parse_directive(std::string_view text);

  std::vector<Directive> directives_;
};

}  // namespace vrel::runtime::log::subscriber
