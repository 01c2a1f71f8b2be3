// The resource-file check of an env map's keys (Command conditions, Origins and Syncs), failing
// as the document's kind error. Pure; any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "runtime/kind/error/error.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::kind {

// The first invalid key fails with InvalidSpec(kind, "{field}: {invalid-key text}"). Values are
// not looked at.
base::Result<void, KindError> validate_env_keys(const subprocess::EnvMap& env,
                                                std::string_view kind, std::string_view field);

}  // namespace vrel::runtime::kind
