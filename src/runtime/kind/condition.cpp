/*
 * Gives DesiredCondition its behaviour over a variant of Freshness, SQL and Command checks: name
 * and interval lookups by visiting the variant, checks of required text, and YAML writing and
 * reading. Reading picks the alternative from the `type` key by its place in kTypeTexts, then
 * declares that alternative's fields. Writing emits `type` and then the alternative's fields; each
 * absent optional is either written or left out, field by field. ConditionsSpec checks its
 * conditions in order and stops at the first failure.
 */
#include "runtime/kind/condition.h"

#include "runtime/cron/cron_yaml.h"
#include "runtime/duration/duration_yaml.h"
#include "runtime/kind/env_keys.h"

namespace vrel::runtime::kind {
namespace {

namespace yaml = base::yaml;

// Used both as the kind in error messages and as the kind passed to validate_env_keys.
constexpr std::string_view kKind = "Conditions";

KindError invalid(std::string message) {
  return KindError::invalid_spec(std::string(kKind), std::move(message));
}

// The key is written whether or not the value is present; the writer receives the optional itself.
template <class T>
void write_or_null(yaml::Writer& w, std::string_view key, const std::optional<T>& value) {
  w.field(key, value);
}

// An absent value writes no key at all.
template <class T>
void write_if_present(yaml::Writer& w, std::string_view key, const std::optional<T>& value) {
  if (value) w.field(key, *value);
}

}  // namespace

const std::string& DesiredCondition::name() const {
  // Every alternative has a `name` member, so one generic lambda serves all three. The reference
  // points into this condition.
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

// Freshness always gives an interval; SQL and Command give nullptr when theirs is unset. The
// pointer is valid only while this condition is alive and unchanged.
const Duration* DesiredCondition::interval() const {
  struct Visitor {
    const Duration* operator()(const Freshness& v) const { return &v.interval; }
    const Duration* operator()(const Sql& v) const { return v.interval ? &*v.interval : nullptr; }
    const Duration* operator()(const Command& v) const {
      return v.interval ? &*v.interval : nullptr;
    }
  };
  return std::visit(Visitor{}, value);
}

base::Result<void, KindError> DesiredCondition::validate() const {
  // The name is checked for every alternative. Freshness has no further check here.
  if (name().empty()) return base::Err{invalid("condition name must not be empty")};
  if (const auto* sql = std::get_if<Sql>(&value)) {
    if (sql->query.empty()) return base::Err{invalid("SQL.query must not be empty")};
  } else if (const auto* command = std::get_if<Command>(&value)) {
    if (command->run.empty()) return base::Err{invalid("Command.run must not be empty")};
    // run must hold at least one element, and its first element must not be empty. Later elements
    // may be empty.
    if (command->run.front().empty()) {
      return base::Err{invalid("Command.run[0] must not be empty")};
    }
    // The kind and the field path are passed so that an env key error names where it came from.
    VREL_TRY_VOID(validate_env_keys(command->env, kKind, "Command.env"));
  }
  return {};
}

void DesiredCondition::serialize(yaml::Writer& w) const {
  auto map = w.mapping();
  w.field("type", type_text());
  struct Visitor {
    yaml::Writer& w;
    void operator()(const Freshness& v) const {
      w.field("name", v.name);
      w.field("maxAge", v.max_age);
      // Written directly, because a Freshness interval is never absent.
      w.field("interval", v.interval);
      write_or_null(w, "checkAt", v.check_at);
      write_or_null(w, "column", v.column);
      write_or_null(w, "evaluateCacheTtl", v.evaluate_cache_ttl);
      write_if_present(w, "timeout", v.timeout);
    }
    void operator()(const Sql& v) const {
      w.field("name", v.name);
      w.field("query", v.query);
      write_or_null(w, "interval", v.interval);
      write_or_null(w, "evaluateCacheTtl", v.evaluate_cache_ttl);
      write_if_present(w, "timeout", v.timeout);
    }
    void operator()(const Command& v) const {
      w.field("name", v.name);
      w.field("run", v.run);
      write_or_null(w, "interval", v.interval);
      // env is always written, even when empty.
      w.field("env", v.env);
      write_or_null(w, "evaluateCacheTtl", v.evaluate_cache_ttl);
      write_if_present(w, "timeout", v.timeout);
      write_if_present(w, "identity", v.identity);
    }
  };
  std::visit(Visitor{w}, value);
}

namespace {

base::Result<void, yaml::Error> read_condition(const yaml::Cursor& c, DesiredCondition& out) {
  // read_tagged finds `type` in kTypeTexts and passes its index as variant: 0 is Freshness, 1 is
  // SQL, and any other index is Command.
  return c.read_tagged("type", "internally tagged enum DesiredCondition",
                       DesiredCondition::kTypeTexts, [&](size_t variant, yaml::Fields& f) {
                         switch (variant) {
                           case 0: {
                             // emplace replaces whatever out held with a default-built
                             // alternative, so no field of an earlier value carries over.
                             auto& v = out.value.emplace<DesiredCondition::Freshness>();
                             f.required("name", v.name);
                             f.required("maxAge", v.max_age);
                             f.required("interval", v.interval);
                             f.field("checkAt", v.check_at);
                             f.field("column", v.column);
                             f.field("evaluateCacheTtl", v.evaluate_cache_ttl);
                             f.field("timeout", v.timeout);
                             break;
                           }
                           case 1: {
                             auto& v = out.value.emplace<DesiredCondition::Sql>();
                             f.required("name", v.name);
                             f.required("query", v.query);
                             f.field("interval", v.interval);
                             f.field("evaluateCacheTtl", v.evaluate_cache_ttl);
                             f.field("timeout", v.timeout);
                             break;
                           }
                           // default handles index 2, the last text. The order of the cases must
                           // follow kTypeTexts.
                           default: {
                             auto& v = out.value.emplace<DesiredCondition::Command>();
                             f.required("name", v.name);
                             f.required("run", v.run);
                             f.field("interval", v.interval);
                             f.field("env", v.env);
                             f.field("evaluateCacheTtl", v.evaluate_cache_ttl);
                             f.field("timeout", v.timeout);
                             f.field("identity", v.identity);
                           }
                         }
                       });
}

}  // namespace

base::Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, DesiredCondition& out) {
  // Inside a compiled asset (read in direct mode) a condition keeps its strict typing: `name: 123`
  // or `maxAge: 30` is a wrong type there as in a resource file.
  return c.read_strictly([&](const yaml::Cursor& strict) { return read_condition(strict, out); });
}

// Writing has no modes: the same mapping serves the tagged and the direct readers.
void write_yaml(yaml::Writer& w, const DesiredCondition& condition) { condition.serialize(w); }

base::Result<void, KindError> ConditionsSpec::validate() const {
  // An empty list fails before any condition is checked. Otherwise the first invalid condition's
  // error is returned.
  if (conditions.empty()) return base::Err{invalid("spec must contain at least one condition")};
  for (const DesiredCondition& condition : conditions) VREL_TRY_VOID(condition.validate());
  return {};
}

base::Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, ConditionsSpec& out) {
  // The sequence under `spec` is read straight into the vector, each element by the
  // DesiredCondition reader.
  return read_yaml(c, out.conditions);
}

}  // namespace vrel::runtime::kind
