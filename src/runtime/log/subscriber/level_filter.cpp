/*
 * Parses comma-separated level directives into a LevelFilter and answers whether an event at a
 * given level and target passes. split_directives cuts the text into trimmed pieces.
 * parse_directive turns each piece into a target and an optional level through parse_level.
 * parse_strict or parse_lenient collects the results in input order, and enabled scans that list
 * for the longest matching target, with a later directive winning a tie.
 */
#include "runtime/log/subscriber/level_filter.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::runtime::log::subscriber {
namespace {

std::string_view trim(std::string_view text) {
  // The cast to unsigned char keeps std::isspace defined for bytes above 127.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Only the characters of `a` are lowered, so `b` must already be lower case, as every name
  // passed here is.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// Splits a directive list into trimmed, non-empty pieces.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    // A missing comma gives npos, and substr(0, npos) takes the rest, so the last piece is handled
    // before the loop breaks. For " warn ,, a=debug" the pieces are "warn" and "a=debug"; an empty
    // text gives none.
    const std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

// Ok(nullopt) for "off".
base::Result<std::optional<base::LogLevel>, std::string> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, base::LogLevel> kLevels[] = {
      {"error", base::LogLevel::kError}, {"warn", base::LogLevel::kWarn},
      {"info", base::LogLevel::kInfo},   {"debug", base::LogLevel::kDebug},
      {"trace", base::LogLevel::kTrace},
  };
  if (equals_ignoring_case(name, "off")) return std::optional<base::LogLevel>{};
  for (const auto& [level_name, level] : kLevels) {
    if (equals_ignoring_case(name, level_name)) return std::optional<base::LogLevel>{level};
  }
  return base::Err{
      fmt::format("invalid level {}, expected one of off, error, warn, info, debug, trace",
                  base::quote_found(name, base::Marks::kBack))};
}

}  // namespace

std::string DirectiveError::to_string() const {
  return fmt::format("{}: {}", base::quote_found(directive, base::Marks::kBack), reason);
}

base::Result<LevelFilter::Directive, std::string> LevelFilter::parse_directive(
    std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    // Text without '=' is a bare level for the empty target, which is a prefix of every target; a
    // bare module path such as "a::b" fails here as an invalid level.
    auto level = VREL_TRY(parse_level(text));
    return Directive{"", level};
  }
  const std::string_view target = trim(text.substr(0, equals));
  const std::string_view level_text = trim(text.substr(equals + 1));
  if (target.empty()) return base::Err{std::string("missing module path before `=`")};
  // Only the part after the first '=' is searched, so "a=b=debug" is refused.
  if (level_text.find('=') != std::string_view::npos) {
    return base::Err{std::string("more than one `=` in directive")};
  }
  auto level = VREL_TRY(parse_level(level_text));
  return Directive{std::string(target), level};
}

base::Result<LevelFilter, DirectiveError> LevelFilter::parse_strict(std::string_view text) {
  LevelFilter filter;
  for (std::string_view piece : split_directives(text)) {
    auto directive = parse_directive(piece);
    if (!directive) return base::Err{DirectiveError{std::string(piece), directive.error()}};
    filter.directives_.push_back(std::move(*directive));
  }
  return filter;
}

LevelFilter LevelFilter::parse_lenient(std::string_view text,
                                       std::vector<DirectiveError>& skipped) {
  LevelFilter filter;
  for (std::string_view piece : split_directives(text)) {
    auto directive = parse_directive(piece);
    if (!directive) {
      skipped.push_back(DirectiveError{std::string(piece), directive.error()});
      continue;
    }
    filter.directives_.push_back(std::move(*directive));
  }
  return filter;
}

bool LevelFilter::enabled(base::LogLevel level, std::string_view target) const {
  if (directives_.empty()) return level == base::LogLevel::kError;
  const Directive* best = nullptr;
  for (const Directive& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // The >= lets a later directive of equal length replace an earlier one. For "warn,a::b=debug"
    // and target "a::b::c", both directives match (the empty target always does) and "a::b" is
    // longer, so debug decides.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  // No match, or a match whose level is off, refuses every level; otherwise the event passes when
  // its level orders at or before the directive's.
  return best != nullptr && best->level.has_value() && level <= *best->level;
}

}  // namespace vrel::runtime::log::subscriber
