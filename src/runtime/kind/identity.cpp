/*
 * Reads and validates the spec of an Identity resource. read_yaml fills the env variant through a
 * redacting reader, and validate then requires a map that is not empty and has no empty key.
 */
#include "runtime/kind/identity.h"

namespace vrel::runtime::kind {

namespace yaml = base::yaml;

base::Result<void, KindError> IdentitySpec::validate() const {
  const subprocess::EnvMap& map = env();
  if (map.empty())
    return base::Err{KindError::invalid_spec("Identity", "spec.env must not be empty")};
  // An empty key is refused even though other keys are free-form: {"": x} fails, while {"a b": x}
  // passes.
  if (map.contains("")) {
    return base::Err{KindError::invalid_spec("Identity", "spec.env keys must not be empty")};
  }
  return {};
}

base::Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, IdentitySpec& out) {
  return c.read_tagged("type", "internally tagged enum IdentitySpec", IdentitySpec::kTypeTexts,
                       [&](size_t, yaml::Fields& f) {
                         // Every value of an identity is a credential: never echoed.
                         f.required("env", out.value.emplace<IdentitySpec::Env>().env,
                                    yaml::read_redacted<subprocess::EnvMap>);
                       });
}

}  // namespace vrel::runtime::kind
