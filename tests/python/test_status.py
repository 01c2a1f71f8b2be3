"""asset_status over a compiled workspace: the state directory of vrel.yaml, the defaults it
fills in, the JSON in declared order with absent members left out, and the errors."""
import json
import sqlite3

import pytest

import _vrel_core

RESOURCES = """\
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: built}
spec:
  - {type: Command, name: built, run: [test, -f, built]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec: {onDrift: [{conditions: built, sync: build}]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: build}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: plain}
spec: {}
"""

SYNC_ROW = (
    "INSERT INTO sync_logs (execution_id, stage, asset_name, sync_type, started_at, finished_at,"
    " exit_code, stdout_path, stderr_path, date) VALUES (?, ?, 'orders', 'sync', ?, ?, ?, ?, ?,"
    " '2026-03-01')"
)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


@pytest.fixture
def target(compile_resources):
    return compile_resources(RESOURCES)


@pytest.fixture
def state(tmp_path):
    """vrel.yaml naming ./state, with its log database made by init_workspace."""
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n")
    _vrel_core.init_workspace(".", str(tmp_path / "state"))
    return tmp_path / "state"


def test_status_of_a_workspace(target, state):
    _vrel_core.evaluate_all(target, ["orders"])
    _vrel_core.serve_halt(target, "by hand")
    with sqlite3.connect(state / "logs.db") as db:
        db.execute(SYNC_ROW, ("e1", "run", "2026-03-01T09:00:00+00:00",
                              "2026-03-01T09:00:01+00:00", 0, "/o1", "/e1"))
        db.execute(SYNC_ROW, ("e2", "pre", "2026-03-01T10:00:00+00:00",
                              "2026-03-01T10:00:01+00:00", 0, "/o2", None))
        db.execute(SYNC_ROW, ("e2", "run", "2026-03-01T10:00:02+00:00",
                              "2026-03-01T10:00:03+00:00", None, None, None))
    db.close()

    text = _vrel_core.asset_status(target, [])
    status = json.loads(text)
    assert compact(status) == text  # compact, and in the order the keys were written
    orders, plain = status["assets"]
    assert list(orders) == ["asset", "evaluation", "lastSync", "suspended"]
    assert orders["evaluation"]["assetName"] == "orders"
    assert orders["evaluation"]["ready"] is False
    assert orders["lastSync"] == [
        {"executionId": "e2", "stage": "pre", "assetName": "orders", "syncType": "sync",
         "startedAt": "2026-03-01T10:00:00+00:00", "finishedAt": "2026-03-01T10:00:01+00:00",
         "exitCode": 0, "stdoutPath": "/o2", "stderrPath": None, "date": "2026-03-01"},
        {"executionId": "e2", "stage": "run", "assetName": "orders", "syncType": "sync",
         "startedAt": "2026-03-01T10:00:02+00:00", "finishedAt": "2026-03-01T10:00:03+00:00",
         "exitCode": None, "stdoutPath": None, "stderrPath": None, "date": "2026-03-01"},
    ]
    assert [list(r) for r in orders["lastSync"]] == [list(orders["lastSync"][0])] * 2
    assert orders["suspended"]["reason"] == "by hand"
    assert list(orders["suspended"]) == ["asset_name", "reason", "suspended_at"]
    assert plain == {"asset": "plain", "suspended": plain["suspended"]}
    assert list(plain) == ["asset", "suspended"]
    # The table of the text output reads the `assets` array.
    assert _vrel_core.format_status_text(compact(status["assets"])).splitlines()[1].split() == [
        "orders", "false", "asset_name=orders,", "reason=by", "hand,",
        f"suspended_at={orders['suspended']['suspended_at']}",
    ]

    # Every directory given: none of the state directory is read.
    empty = str(state / "nothing")
    assert _vrel_core.asset_status(
        target, ["orders", "plain"], excludes=["plain"], cache_dir=empty,
        db_path=empty + "/logs.db", logs_dir=empty, suspended_dir=empty,
    ) == '{"assets":[{"asset":"orders"}]}'


def test_without_vrel_yaml_the_default_state_directory_serves(target, isolated_home):
    _vrel_core.evaluate_all(target, ["plain"])  # caches below ~/.vrel as well
    assert _vrel_core.asset_status(target, ["orders", "plain"]) == (
        '{"assets":[{"asset":"orders"},{"asset":"plain","evaluation":'
        '{"assetName":"plain","ready":true,"conditions":[]}}]}'
    )
    # A missing log database is not created.
    assert not (isolated_home / ".vrel" / "logs.db").exists()
    assert _vrel_core.asset_status(target, [], ["orders", "plain"]) == '{"assets":[]}'


# What lies at db_path before the call: status only reads it, so it stays as it was, with nothing
# created beside it (no journal); a file that is no database, or no file, is an error.
@pytest.mark.parametrize("lay,error", [
    (lambda p: p.write_bytes(b""), None),
    (lambda p: p.write_bytes(b"x"), None),
    (lambda p: p.write_bytes(b"x" * 4096), "sqlite error: {db}: file is not a database"),
    (lambda p: p.symlink_to("/dev/zero"), "sqlite error: {db} is not a regular file"),
], ids=["empty", "one byte", "not a database", "link to /dev/zero"])
def test_the_log_database_is_only_read(target, tmp_path, lay, error):
    logs = tmp_path / "logs"
    logs.mkdir()
    lay(logs / "logs.db")
    before = {p.name: p.lstat().st_size for p in logs.iterdir()}
    call = lambda: _vrel_core.asset_status(target, ["plain"], db_path=str(logs / "logs.db"))
    if error is None:
        assert call() == '{"assets":[{"asset":"plain"}]}'
    else:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == error.format(db=logs / "logs.db")
    assert {p.name: p.lstat().st_size for p in logs.iterdir()} == before


def test_errors(target, state, tmp_path):
    with pytest.raises(RuntimeError, match=r"^failed to read assets directory: "):
        _vrel_core.asset_status("missing", [])
    (state / "cache" / "evaluate").mkdir(parents=True)
    (state / "cache" / "evaluate" / "plain.json").write_text("{")
    with pytest.raises(RuntimeError, match=r"^failed to serialize/deserialize: "):
        _vrel_core.asset_status(target, [])
    # The configuration is read even when every directory is given.
    (tmp_path / "vrel.yaml").write_text("vrelDir: [1, 2]\n")
    given = {k: str(tmp_path / k) for k in ("cache_dir", "db_path", "logs_dir", "suspended_dir")}
    with pytest.raises(RuntimeError, match=r"^yaml parse error: "):
        _vrel_core.asset_status(target, [], **given)


@pytest.mark.parametrize(
    "kwargs",
    [{"selectors": "orders"}, {"selectors": None}, {"excludes": [1]}, {"cache_dir": 1},
     {"db_path": b"x"}, {"logs_dir": ["x"]}, {"suspended_dir": 1.0}],
    ids=repr,
)
def test_conversions(target, kwargs):
    args = {"target_dir": target, "selectors": [], **kwargs}
    with pytest.raises(TypeError, match="argument '" + next(iter(kwargs)) + "'"):
        _vrel_core.asset_status(**args)
