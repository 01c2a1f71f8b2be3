"""serve_halt and serve_resume on a compiled workspace, in the state directory of vrel.yaml."""
import json
import os

import pytest

import _vrel_core

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "serve", "resources")
ASSETS = ["broken", "lone", "mart", "mid", "raw"]


@pytest.fixture
def workspace(tmp_path):
    """The serve fixture compiled into ./target, with the state directory ./state."""
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n")
    _vrel_core.compile_assets(FIXTURE, "target")
    return tmp_path


def records(workspace):
    directory = workspace / "state" / "suspended"
    return {p.name: json.loads(p.read_text()) for p in directory.iterdir()}


def test_halt_suspends_every_asset_once(workspace):
    assert _vrel_core.serve_halt("target") == json.dumps(ASSETS, separators=(",", ":"))
    written = records(workspace)
    assert sorted(written) == [f"{name}.json" for name in ASSETS]
    assert {r["reason"] for r in written.values()} == {"manual halt"}
    assert len({r["suspended_at"] for r in written.values()}) == 1
    assert all("execution_id" not in r for r in written.values())
    # Halting again finds every record in place and replaces none.
    assert _vrel_core.serve_halt("target", reason="again") == "[]"
    assert records(workspace) == written


def test_halt_errors(workspace):
    with pytest.raises(RuntimeError, match=r"^compile error: failed to read assets directory: "):
        _vrel_core.serve_halt("missing")
    with pytest.raises(TypeError):
        _vrel_core.serve_halt("target", reason=1)


def test_halt_without_vrel_yaml_uses_the_default_state_directory(workspace, isolated_home):
    (workspace / "vrel.yaml").unlink()
    _vrel_core.serve_halt("target", "by hand")
    record = json.loads((isolated_home / ".vrel" / "suspended" / "raw.json").read_text())
    assert record["reason"] == "by hand"


def test_resume(workspace):
    _vrel_core.serve_halt("target")
    # Names are exact: a selector expression is just a name no asset has.
    assert _vrel_core.serve_resume(("raw+", "label:x", "raw", "raw", "ghost")) == '["raw"]'
    assert _vrel_core.serve_resume([]) == '["broken","lone","mart","mid"]'
    with pytest.raises(RuntimeError, match=r"^invalid filename: a/b$"):
        _vrel_core.serve_resume(["mid", "a/b", "lone"])
    assert _vrel_core.serve_resume([]) == '["broken","lone","mart"]'
    with pytest.raises(TypeError):
        _vrel_core.serve_resume("raw")


def test_resume_with_nothing_suspended(workspace):
    assert _vrel_core.serve_resume([]) == "[]"
    assert _vrel_core.serve_resume(["raw"]) == "[]"


def test_halt_with_a_bucket_back_end_writes_locally_and_warns(workspace, run_python):
    (workspace / "vrel.yaml").write_text(
        f"vrelDir: {workspace / 'state'}\nbackend: {{type: gcs, bucket: b}}\n"
    )
    result = run_python(
        "import _vrel_core\n_vrel_core.init_log()\nprint(_vrel_core.serve_halt('target'))\n",
        env={"VREL_LOG_LEVEL": "warn"},
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ASSETS
    assert sorted(records(workspace)) == [f"{name}.json" for name in ASSETS]
    assert "WARN" in result.stderr and "bucket back-end does not see them" in result.stderr
    assert f"backend=gcs dir={workspace / 'state' / 'suspended'}" in result.stderr
