// The `spec` section of an Identity resource: a named environment map that a Connection can draw
// on. Its map never enters a child's environment and is never logged. Plain value; any thread.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "runtime/kind/error/error.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::kind {

struct IdentitySpec {
  // `type: env`: the identity's variables as given.
  struct Env {
    subprocess::EnvMap env;
    bool operator==(const Env&) const = default;
  };
  using Variant = std::variant<Env>;

  // The `type` texts, in variant order.
  static constexpr std::string_view kTypeTexts[] = {"env"};

  Variant value;

  const subprocess::EnvMap& env() const { return std::get<Env>(value).env; }

  // Fails with InvalidSpec("Identity", ...) for an empty map or an empty key; the keys need not
  // be variable names, since the map never reaches a child's environment.
  base::Result<void, KindError> validate() const;

  bool operator==(const IdentitySpec&) const = default;
};

// Tagged mode: the `spec` of an Identity document.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, IdentitySpec& out);

}  // namespace vrel::runtime::kind
