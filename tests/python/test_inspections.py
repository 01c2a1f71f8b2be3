"""list_inspections over inspection records on disk: the newest records oldest first, only the
changed ones on request, the state directory it reads, the conversions and the errors."""
import json

import pytest

import _vrel_core


def write_record(state, asset, minute, execution_id, before, after):
    """One record as a sync leaves it, finished at 10:<minute> on 2026-03-01."""
    changed = before != after
    record = {
        "schema_version": 2,
        "execution_id": execution_id,
        "asset_name": asset,
        "finished_at": f"2026-03-01T10:{minute:02}:00+00:00",
        "comparisons": [
            {"type": "table row count", "name": asset, "before": before, "after": after}
        ],
        "jobs": [],
    }
    directory = state / "inspections" / asset
    directory.mkdir(parents=True, exist_ok=True)
    name = f"20260301T10{minute:02}00.000Z_{'changed' if changed else 'nochange'}.{execution_id}.json"
    (directory / name).write_text(json.dumps(record, indent=2))
    return record


@pytest.fixture
def state(tmp_path):
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n")
    return tmp_path / "state"


@pytest.fixture
def seven(state):
    """Seven records of orders; the ones at even minutes changed the table."""
    return [write_record(state, "orders", m, f"e{m}", 10, 10 + (m % 2 == 0)) for m in range(7)]


def ids(text):
    return [r["execution_id"] for r in json.loads(text)]


def test_the_newest_records_oldest_first(seven):
    text = _vrel_core.list_inspections("orders")
    assert json.loads(text) == seven[2:]
    assert json.dumps(seven[2:], separators=(",", ":")) == text  # compact, declared order
    assert ids(_vrel_core.list_inspections("orders", 2)) == ["e5", "e6"]
    assert _vrel_core.list_inspections("orders", limit=0) == "[]"
    assert ids(_vrel_core.list_inspections("orders", 100)) == [f"e{m}" for m in range(7)]
    assert ids(_vrel_core.list_inspections("orders", changed_only=True)) == [
        "e0", "e2", "e4", "e6"]
    assert ids(_vrel_core.list_inspections("orders", 1, None, True)) == ["e6"]
    assert _vrel_core.list_inspections("nobody") == "[]"


def test_the_state_directory(seven, tmp_path, isolated_home):
    # vrel_dir is taken as it is; a broken vrel.yaml is never read then.
    (tmp_path / "vrel.yaml").write_text("vrelDir: [\n")
    assert len(ids(_vrel_core.list_inspections("orders", vrel_dir=str(tmp_path / "state")))) == 5
    # Otherwise the configuration's state directory, or ~/.vrel when it cannot be loaded.
    assert _vrel_core.list_inspections("orders") == "[]"
    write_record(isolated_home / ".vrel", "orders", 9, "home", 1, 1)
    assert ids(_vrel_core.list_inspections("orders")) == ["home"]


def test_a_target_without_bigquery_leaves_the_records_as_they_are(
    seven, state, compile_resources
):
    target = compile_resources(
        "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: orders}\nspec: {}\n"
    )
    files = sorted((state / "inspections" / "orders").iterdir())
    before = [f.read_text() for f in files]
    for target_dir in (target, "no-such-target"):
        assert json.loads(_vrel_core.list_inspections("orders", 5, target_dir)) == seven[2:]
    assert [f.read_text() for f in files] == before
    assert _vrel_core.list_inspections("nobody", target_dir=target) == "[]"


def test_errors(state, seven):
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.list_inspections("a/b")
    assert raised.value.args == ("invalid asset name for path: a/b",)
    (state / "inspections" / "orders" / "20260301T109900.000Z_nochange.bad.json").write_text("{")
    with pytest.raises(RuntimeError, match=r"^JSON serialization error: "):
        _vrel_core.list_inspections("orders")


@pytest.mark.parametrize(
    "kwargs,error",
    [
        ({"asset_name": 1}, TypeError),
        ({"limit": -1}, OverflowError),
        ({"limit": 2**64}, OverflowError),
        ({"limit": "5"}, TypeError),
        ({"limit": True}, TypeError),
        ({"limit": None}, TypeError),
        ({"target_dir": 1}, TypeError),
        ({"changed_only": 1}, TypeError),
        ({"changed_only": None}, TypeError),
        ({"vrel_dir": b"x"}, TypeError),
    ],
    ids=repr,
)
def test_conversions(kwargs, error):
    with pytest.raises(error):
        _vrel_core.list_inspections(**{"asset_name": "orders", **kwargs})
