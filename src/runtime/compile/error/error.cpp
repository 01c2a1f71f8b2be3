/*
 * Turns a CompileError into the text callers show. A visitor over the cause variant gives each
 * kind its own sentence, with names quoted in single marks through base::quote_found. A Multiple
 * joins the texts of its members by calling to_string on each, so nested ones flatten the same
 * way. collect_errors folds a list gathered by a step that keeps going after failures into none,
 * one, or a Multiple.
 */
#include "runtime/compile/error/error.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::runtime::compile {

std::string CompileError::to_string() const {
  // There is one overload per alternative of Cause, and std::visit does not compile if one is
  // missing, so a new cause needs its own line here.
  struct Visitor {
    std::string operator()(const Io& e) const {
      return fmt::format("failed to read assets directory: {}", e.message);
    }
    // Write, Lock and Selection messages are already whole sentences worded by their makers, so
    // they pass through unwrapped.
    std::string operator()(const Write& e) const { return e.message; }
    std::string operator()(const Lock& e) const { return e.message; }
    std::string operator()(const Parse& e) const { return e.text; }
    std::string operator()(const Unresolved& e) const {
      return fmt::format("unresolved reference: {} {} not found", e.kind,
                         base::quote_found(e.name, base::Marks::kSingle));
    }
    std::string operator()(const Duplicate& e) const {
      return fmt::format("duplicate resource: {} {} defined more than once", e.kind,
                         base::quote_found(e.name, base::Marks::kSingle));
    }
    std::string operator()(const Cycle& e) const {
      return fmt::format("dependency cycle detected involving {}",
                         base::quote_found(e.asset, base::Marks::kSingle));
    }
    std::string operator()(const OriginExpansion& e) const {
      return fmt::format("origin expansion failed: {}", e.message);
    }
    std::string operator()(const ManifestParse& e) const {
      return fmt::format("manifest.json parse error: {}", e.message);
    }
    std::string operator()(const InvalidKindFilter& e) const {
      return fmt::format(
          "invalid kind filter: {}. Valid values: Asset, Connection, Conditions, Sync",
          base::quote_found(e.value, base::Marks::kSingle));
    }
    std::string operator()(const DbtCloudApi& e) const {
      return fmt::format("dbt Cloud API error: {}", e.message);
    }
    std::string operator()(const AsyncRuntime& e) const {
      return fmt::format("failed to create async runtime: {}", e.message);
    }
    std::string operator()(const Selection& e) const { return e.message; }
    std::string operator()(const Multiple& e) const {
      std::string out;
      for (size_t i = 0; i < e.errors.size(); ++i) {
        // A newline goes before every entry but the first. Two errors with texts "a" and "b" give
        // "a\nb" with no final newline.
        if (i > 0) out += '\n';
        out += e.errors[i].to_string();
      }
      return out;
    }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<CompileError> collect_errors(std::vector<CompileError> errors) {
  if (errors.empty()) return std::nullopt;
  // A single error is returned unwrapped, so callers can still get_if its own cause rather than a
  // Multiple.
  if (errors.size() == 1) return std::move(errors.front());
  return CompileError(Multiple{std::move(errors)});
}

}  // namespace vrel::runtime::compile
