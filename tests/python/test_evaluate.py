"""evaluate_all end to end: compile a small workspace, then evaluate and preview it."""
import json

import pytest

import _vrel_core

RESOURCES = """\
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: ok}
spec:
  - {type: Command, name: passes, run: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: bad}
spec:
  - {type: Command, name: fails, run: ["false"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: noop}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: ready_one}
spec: {onDrift: [{conditions: ok, sync: noop}]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: drifted_one}
spec: {onDrift: [{conditions: bad, sync: noop}]}
"""


@pytest.fixture
def target(compile_resources):
    return compile_resources(RESOURCES)


def test_evaluates_every_selected_asset_and_caches_in_the_state_dir(target, isolated_home):
    results = json.loads(_vrel_core.evaluate_all(target, []))
    assert [(r["assetName"], r["ready"]) for r in results] == [
        ("drifted_one", False),
        ("ready_one", True),
    ]
    assert results[0]["conditions"][0]["status"] == {
        "reason": "'false' exited with code 1",
        "state": "drifted",
    }
    cache = isolated_home / ".vrel" / "cache" / "evaluate"
    assert sorted(p.name for p in cache.iterdir()) == ["drifted_one.json", "ready_one.json"]


def test_selectors_excludes_cache_dir_and_dry_run(target, tmp_path):
    only_ready = json.loads(
        _vrel_core.evaluate_all(target, [], excludes=["drifted_one"], cache_dir="cache")
    )
    assert [r["assetName"] for r in only_ready] == ["ready_one"]
    assert (tmp_path / "cache" / "ready_one.json").is_file()

    preview = json.loads(_vrel_core.evaluate_all(target, ["ready_one"], dry_run=True))
    assert preview[0]["conditions"][0]["run"] == ["true"]


def test_unknown_asset_is_a_runtime_error(target):
    with pytest.raises(RuntimeError, match="not found in graph"):
        _vrel_core.evaluate_all(target, ["missing"])


@pytest.mark.parametrize(
    "kwargs,error",
    [
        ({"selectors": "ready_one"}, TypeError),
        ({"selectors": [], "excludes": None}, TypeError),
        ({"selectors": [], "dry_run": 1}, TypeError),
        ({"selectors": [b"ready_one"]}, TypeError),
    ],
)
def test_arguments_are_converted_strictly(target, kwargs, error):
    with pytest.raises(error):
        _vrel_core.evaluate_all(target, **kwargs)
