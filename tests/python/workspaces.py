"""Resources the Python tests compile: the smallest workspace, one asset whose Command condition
and sync always succeed."""

ONE_ASSET = """\
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: present}
spec:
  - {type: Command, name: present, run: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: load}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: raw}
spec: {onDrift: [{conditions: present, sync: load}]}
"""
