// Resource files shared by the serve tests that run real processes: small workspaces whose
// Command conditions test for files and whose syncs create them. Plain texts.
#pragma once

#include <string>
#include <string_view>

namespace vrel::testing {

// `orders` is Ready once the file `ready` exists (tested by `condition_program -f ready`, so a
// program that does not exist makes every evaluation fail); its sync runs `run_step` (a flow
// mapping).
inline std::string orders_workspace(const std::string& run_step,
                                    std::string_view condition_program = "test") {
  return R"(
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: orders-ready}
spec:
  - {type: Command, name: ready, run: [")" +
         std::string(condition_program) + R"(", "-f", "ready"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: build}
spec:
  run: )" +
         run_step +
         R"(
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec:
  onDrift: [{conditions: orders-ready, sync: build}]
)";
}

// `raw` and `mart` (downstream of `raw`) are each Ready once their file exists, which their
// syncs create.
inline constexpr std::string_view kChain = R"(
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: file-exists}
spec:
  - {type: Command, name: exists, run: ["test", "-f", "{{ asset.name }}.ready"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: touch}
spec:
  run: {type: Command, args: ["touch", "{{ asset.name }}.ready"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: raw}
spec:
  onDrift: [{conditions: file-exists, sync: touch}]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: mart}
spec:
  upstreams: [raw]
  onDrift: [{conditions: file-exists, sync: touch}]
)";

// An asset `solo` with no dependency, like those of kChain; appended to it, a second group.
inline constexpr std::string_view kSolo = R"(
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: solo}
spec:
  onDrift: [{conditions: file-exists, sync: touch}]
)";

}  // namespace vrel::testing
