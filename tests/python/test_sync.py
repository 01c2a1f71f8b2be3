"""propose_sync and execute_sync_proposal end to end: proposals over a compiled workspace, one
executed under the lock of the working directory's workspace, and the conversions and texts."""
import json
import os
import time

import pytest

import _vrel_core

RESOURCES = """\
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: built}
spec:
  - {type: Command, name: built, run: [test, -f, built], interval: 5m}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: build}
spec:
  pre: {type: Command, args: [sh, -c, "echo pre >> stages.log"]}
  run: {type: Command, args: [sh, -c, "echo run >> stages.log; touch built; env"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec: {onDrift: [{conditions: built, sync: build}]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: plain}
spec: {}
"""


@pytest.fixture
def target(compile_resources):
    return compile_resources(RESOURCES)


def proposal_of(target, asset, **kwargs):
    proposals = json.loads(_vrel_core.propose_sync(target, [asset], "sync", **kwargs))
    assert [p["asset"] for p in proposals] == [asset]
    return proposals[0]


def test_proposals_are_sorted_compact_and_carry_the_yaml(target, tmp_path, isolated_home):
    text = _vrel_core.propose_sync(target, [], "sync", stages="run")
    proposals = json.loads(text)
    # Compact, keys in ascending order at every depth.
    assert json.dumps(proposals, separators=(",", ":"), sort_keys=True, ensure_ascii=False) == text
    assert [list(p) for p in proposals] == [
        ["_yaml", "asset", "evaluation", "stages", "syncType"],
        ["_yaml", "asset", "evaluation", "syncType"],
    ]
    orders, plain = proposals
    assert orders["_yaml"] == (tmp_path / "target" / "assets" / "orders.yaml").read_text()
    assert orders["evaluation"] == {
        "conditions": [
            {
                "conditionName": "built",
                "conditionType": "Command",
                "status": {"reason": "'test' exited with code 1", "state": "drifted"},
            }
        ],
        "ready": False,
    }
    assert orders["stages"] == [
        {"args": ["sh", "-c", "echo run >> stages.log; touch built; env"], "stage": "run"}
    ]
    assert plain["evaluation"] == {"conditions": [], "ready": True}
    # Nothing ran, nothing was cached without a cache directory.
    assert not (tmp_path / "stages.log").exists()
    assert not (isolated_home / ".vrel").exists()

    assert _vrel_core.propose_sync(target, ["orders"], "sync", excludes=("orders",)) == "[]"
    _vrel_core.propose_sync(target, ["orders"], "sync", cache_dir="cache")
    assert (tmp_path / "cache" / "orders.json").exists()


def test_executing_a_proposal_runs_the_sync_under_the_default_lock(target, tmp_path, isolated_home):
    proposal = proposal_of(target, "orders", stages="run")
    result = json.loads(
        _vrel_core.execute_sync_proposal(json.dumps(proposal), "sync", cache_dir="cache")
    )
    # The proposal's `stages` is ignored: without a stage list every stage runs.
    assert list(result) == ["executionId", "assetName", "syncType", "stages", "success"]
    assert [s["stage"] for s in result["stages"]] == ["pre", "run"]
    assert result["success"] is True
    assert (tmp_path / "stages.log").read_text() == "pre\nrun\n"
    env = result["stages"][1]["stdout"]
    assert f"VREL_EXECUTION_ID={result['executionId']}\n" in env
    assert "TRACEPARENT=00-" + result["executionId"].replace("-", "") in env
    # The default lock lived in the default state directory and is gone again.
    assert os.listdir(isolated_home / ".vrel" / "locks") == []
    cached = json.loads((tmp_path / "cache" / "orders.json").read_text())
    assert cached["ready"] is True

    result = json.loads(_vrel_core.execute_sync_proposal(json.dumps(proposal), "sync", stages="pre"))
    assert [s["stage"] for s in result["stages"]] == ["pre"]


def test_a_held_lock_refuses_and_runs_nothing(target, tmp_path, isolated_home):
    proposal = json.dumps(proposal_of(target, "orders"))
    locks = isolated_home / ".vrel" / "locks"
    locks.mkdir(parents=True)
    record = json.dumps(
        {"execution_id": "other", "acquired_at_epoch_secs": int(time.time()), "ttl_secs": 3600}
    )
    (locks / "orders.lock").write_text(record)
    with pytest.raises(RuntimeError) as error:
        _vrel_core.execute_sync_proposal(proposal, "sync")
    assert str(error.value) == "failed to acquire sync lock for asset 'orders'"
    assert (locks / "orders.lock").read_text() == record
    assert not (tmp_path / "stages.log").exists()


def test_a_sync_longer_than_the_lock_ttl_keeps_its_lock(compile_resources, tmp_path, isolated_home):
    # The step waits, under a watchdog, for its own lock to be renewed while it runs; without
    # renewal the record stays as acquired and could be taken over after one second.
    lock = isolated_home / ".vrel" / "locks" / "slow.lock"
    script = (
        f"f='{lock}'; first=$(cat \"$f\"); i=0; "
        'while [ "$(cat "$f")" = "$first" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; '
        'cat "$f"; [ "$(cat "$f")" != "$first" ]'
    )
    target = compile_resources(
        "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: built}\n"
        "spec: [{type: Command, name: built, run: [test, -f, built]}]\n---\n"
        "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: slow}\n"
        f"spec: {{run: {{type: Command, args: [sh, -c, {json.dumps(script)}]}}}}\n---\n"
        "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: slow}\n"
        "spec: {onDrift: [{conditions: built, sync: slow}]}\n"
    )
    (tmp_path / "vrel.yaml").write_text("lockTtlSeconds: 1\n")
    proposal = json.dumps(proposal_of(target, "slow"))
    result = json.loads(_vrel_core.execute_sync_proposal(proposal, "sync"))
    assert result["success"] is True, result["stages"][0]["stderr"]
    renewed = json.loads(result["stages"][0]["stdout"])
    assert list(renewed) == ["execution_id", "acquired_at_epoch_secs", "ttl_secs"]
    assert renewed["ttl_secs"] == 1
    assert renewed["execution_id"] != result["executionId"]
    assert os.listdir(isolated_home / ".vrel" / "locks") == []


@pytest.mark.parametrize(
    "proposal,sync_type,stages,message",
    [
        ("{}", "sync", None, "proposal missing _yaml field"),
        ("[1]", "sync", None, "proposal missing _yaml field"),
        ('{"_yaml": null}', "sync", None, "proposal missing _yaml field"),
        ("{", "sync", None, "EOF while parsing an object at line 1 column 1"),
        ('{"_yaml": "a: [b"}', "sync", None, None),
    ],
    ids=["empty", "array", "null yaml", "not json", "bad yaml"],
)
def test_execute_errors_are_runtime_errors_with_the_library_text(
    proposal, sync_type, stages, message, isolated_home
):
    with pytest.raises(RuntimeError) as error:
        _vrel_core.execute_sync_proposal(proposal, sync_type, stages)
    if message is None:
        assert str(error.value).startswith("failed to parse compiled asset: ")
    else:
        assert str(error.value) == message
    assert not (isolated_home / ".vrel").exists()


def test_sync_type_and_stage_list_are_checked(target, isolated_home):
    with pytest.raises(RuntimeError, match=r"^invalid sync_type: Sync$"):
        _vrel_core.propose_sync(target, [], "Sync")
    with pytest.raises(RuntimeError, match=r"^stage 'deploy' is not defined in sync spec$"):
        _vrel_core.propose_sync(target, [], "sync", stages="run,deploy")
    proposal = json.dumps(proposal_of(target, "orders"))
    with pytest.raises(RuntimeError, match=r"^invalid sync_type:  sync$"):
        _vrel_core.execute_sync_proposal(proposal, " sync")
    with pytest.raises(RuntimeError, match=r"^stage 'RUN' is not defined in sync spec$"):
        _vrel_core.execute_sync_proposal(proposal, "sync", stages="RUN")
    assert not (isolated_home / ".vrel").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda: _vrel_core.propose_sync("target", "orders", "sync"),
        lambda: _vrel_core.propose_sync("target", [], "sync", excludes=None),
        lambda: _vrel_core.propose_sync("target", [], b"sync"),
        lambda: _vrel_core.propose_sync("target", [], "sync", stages=1),
        lambda: _vrel_core.propose_sync("target", []),
        lambda: _vrel_core.execute_sync_proposal("{}", "sync", force=None),
        lambda: _vrel_core.execute_sync_proposal("{}", "sync", force=1),
        lambda: _vrel_core.execute_sync_proposal("{}"),
        lambda: _vrel_core.execute_sync_proposal({}, "sync"),
        lambda: _vrel_core.execute_sync_proposal("{}", "sync", cache_dir=b"c"),
    ],
    ids=["str selectors", "None excludes", "bytes sync_type", "int stages", "missing sync_type",
         "None force", "int force", "missing sync_type (execute)", "dict proposal",
         "bytes cache_dir"],
)
def test_malformed_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_every_parameter_can_be_given_by_keyword(target):
    text = _vrel_core.propose_sync(
        target_dir=target, selectors=("plain",), sync_type="sync", excludes=[], stages=None,
        cache_dir=None,
    )
    proposal = json.loads(text)[0]
    with pytest.raises(RuntimeError, match="^sync spec not defined for asset 'plain'$"):
        _vrel_core.execute_sync_proposal(
            proposal_json=json.dumps(proposal), sync_type="sync", stages=None, cache_dir=None,
            force=True,
        )
