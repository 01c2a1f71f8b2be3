// Resource documents: `parse_kinds` turns the text of one resource file into typed resources
// (`VrelKind`), testing the envelope all kinds share and each kind's own rules. Pure function of
// its input; keeps no state, any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "runtime/kind/asset.h"
#include "runtime/kind/condition.h"
#include "runtime/kind/connection.h"
#include "runtime/kind/error/error.h"
#include "runtime/kind/identity.h"
#include "runtime/kind/metadata.h"
#include "runtime/kind/origin.h"
#include "runtime/kind/sync.h"

namespace vrel::runtime::kind {

// The only `apiVersion` resource files may carry, and the one every generated resource carries.
inline constexpr std::string_view kApiVersion = "vrel.dev/v1alpha1";

// One resource. Which alternative its `spec` section holds is its kind; their order is the order of
// the `kind` values in messages.
struct VrelKind {
  using Spec =
      std::variant<ConnectionSpec, AssetSpec, ConditionsSpec, SyncSpec, OriginSpec, IdentitySpec>;
  static constexpr std::string_view kKinds[] = {"Connection", "Asset",  "Conditions",
                                                "Sync",       "Origin", "Identity"};

  std::string api_version;  // as written
  Metadata metadata;
  Spec spec;

  // "Connection", "Asset", ...: the kind name of messages.
  std::string_view kind() const { return kKinds[spec.index()]; }

  bool operator==(const VrelKind&) const = default;
};

// The resources of one file in document order, or the first failure: documents are read one at
// a time, so nothing after a failing document is read at all (a later syntax fault included).
// An empty text or a `---` followed by nothing is a document, and fails as one.
base::Result<std::vector<VrelKind>, KindError> parse_kinds(std::string_view text);

}  // namespace vrel::runtime::kind
