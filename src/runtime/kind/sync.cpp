/*
 * Validates, writes and reads the steps of a Sync spec. SyncSpec::validate checks each present
 * step in stage order and stops at the first failure. serialize emits the fields in a fixed order,
 * and read_yaml fills a step or spec from a record in which type, args and run are required.
 */
#include "runtime/kind/sync.h"

#include <fmt/format.h>

#include "runtime/duration/duration_yaml.h"
#include "runtime/kind/env_keys.h"

namespace vrel::runtime::kind {

namespace yaml = base::yaml;

base::Result<void, KindError> SyncStep::validate(std::string_view stage) const {
  // Only emptiness is checked; args[0] is the program, so an empty vector leaves nothing to run.
  if (args.empty()) {
    return base::Err{
        KindError::invalid_spec("Sync", fmt::format("{}.args must not be empty", stage))};
  }
  // With non-empty args, the result is the env key check's, naming the field as, for example,
  // "run.env".
  return validate_env_keys(env, "Sync", fmt::format("{}.env", stage));
}

void SyncStep::serialize(yaml::Writer& w) const {
  auto map = w.mapping();
  w.field("type", type);
  w.field("args", args);
  w.field("env", env);
  if (identity) w.field("identity", *identity);
  if (timeout) w.field("timeout", *timeout);
}

base::Result<void, KindError> SyncSpec::validate() const {
  // pre is checked before run, so a bad pre is the error reported even when run is also bad.
  if (pre) VREL_TRY_VOID(pre->validate("pre"));
  VREL_TRY_VOID(run.validate("run"));
  if (post) VREL_TRY_VOID(post->validate("post"));
  return {};
}

void SyncSpec::serialize(yaml::Writer& w) const {
  auto map = w.mapping();
  w.field("pre", pre);
  w.field("run", run);
  w.field("post", post);
  if (identity) w.field("identity", *identity);
  if (timeout) w.field("timeout", *timeout);
}

base::Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, SyncStep& out) {
  return c.read_record("struct SyncStep", [&](yaml::Fields& f) {
    f.required("type", out.type);
    f.required("args", out.args);
    f.field("env", out.env);
    f.field("identity", out.identity);
    f.field("timeout", out.timeout);
  });
}

base::Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, SyncSpec& out) {
  return c.read_record("struct SyncSpec", [&](yaml::Fields& f) {
    f.field("pre", out.pre);
    f.required("run", out.run);
    f.field("post", out.post);
    f.field("identity", out.identity);
    f.field("timeout", out.timeout);
  });
}

void write_yaml(yaml::Writer& w, const SyncStep& step) { step.serialize(w); }
void write_yaml(yaml::Writer& w, const SyncSpec& spec) { spec.serialize(w); }

}  // namespace vrel::runtime::kind
