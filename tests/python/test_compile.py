"""compile_assets end to end on a small workspace."""
import fcntl
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

import _vrel_core
from conftest import MODULE_DIR

WATCHDOG = 120

ASSETS = """\
apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: wh}
spec: {type: duckdb, path: wh.duckdb}
---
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
spec: {connection: wh, onDrift: [{conditions: present, sync: load}]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: mart}
spec: {connection: wh, upstreams: [raw]}
"""


@pytest.fixture
def workspace(tmp_path):
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "assets.yaml").write_text(ASSETS)
    return tmp_path


def test_compiles_and_returns_the_sorted_summary(workspace):
    summary = _vrel_core.compile_assets("resources", "target")
    assert summary == '{"edges":1,"nodes":2,"target":"target"}'
    assert (workspace / "target" / "assets" / "raw.yaml").is_file()
    graph = json.loads((workspace / "target" / "graph.json").read_text())
    assert graph["edges"] == [{"from": "raw", "to": "mart"}]


def test_export_section_of_the_project_adds_the_export_resources(workspace):
    (workspace / "vrel.yaml").write_text("export:\n  connection: wh\n  dataset: logs\n")
    plain = json.loads(_vrel_core.compile_assets("resources", "t1"))
    with_export = json.loads(_vrel_core.compile_assets("resources", "t2", project_dir="."))
    assert with_export["nodes"] > plain["nodes"]


@pytest.mark.parametrize(
    "files,message",
    [
        ({"vrel.yaml": "lockTtlSeconds: [\n"}, "yaml parse error: "),
        ({"resources/bad.yaml": "kind: Asset\n"}, "failed to parse YAML: "),
        ({"resources/extra.yaml": ASSETS.split("---")[3]}, "duplicate"),
    ],
)
def test_errors_arrive_as_runtime_error(workspace, files, message):
    for name, text in files.items():
        (workspace / name).write_text(text)
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.compile_assets("resources", "target", project_dir=".")
    assert message in str(raised.value)


def test_arguments_are_converted_strictly(workspace):
    with pytest.raises(TypeError):
        _vrel_core.compile_assets(b"resources", "target")
    with pytest.raises(TypeError):
        _vrel_core.compile_assets("resources", "target", project_dir=1)


def asset_documents(count):
    return "".join(
        f"---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {{name: a{i}}}\nspec: {{}}\n"
        for i in range(count)
    )


def start_call(call, cwd, wait_for_go=False):
    """A child interpreter that makes `call` on the module `m` (once a line comes on its standard
    input, when asked to wait) and prints "returned" or "KeyboardInterrupt"."""
    code = (
        "import signal, sys\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "import _vrel_core as m\n"
        + ("sys.stdin.readline()\n" if wait_for_go else "")
        + "try:\n"
        f"    {call}\n"
        "    print('returned')\n"
        "except KeyboardInterrupt:\n"
        "    print('KeyboardInterrupt')\n"
    )
    return subprocess.Popen(
        [sys.executable, "-c", code], cwd=cwd, env=dict(os.environ, PYTHONPATH=MODULE_DIR),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True,
    )


def start_compile(resources, target, cwd, wait_for_go=False):
    return start_call(f"m.compile_assets({resources!r}, {target!r})", cwd, wait_for_go)


def asset_files(target):
    return sorted(p.name for p in (target / "assets").iterdir())


def graph_files(target):
    graph = json.loads((target / "graph.json").read_text())
    return sorted(node["name"] + ".yaml" for node in graph["nodes"])


def test_two_compiles_of_one_target_take_turns(tmp_path):
    """Two processes compile one target at once, one adding assets and one removing others, one
    through a symbolic link to the target: they take turns, so the graph left lists exactly the
    asset files there, every time."""
    for name, count in (("base", 800), ("adding", 1000), ("removing", 650)):
        (tmp_path / name).mkdir()
        (tmp_path / name / "assets.yaml").write_text(asset_documents(count))
    (tmp_path / "link").symlink_to("target")
    target = tmp_path / "target"
    for trial in range(3):
        shutil.rmtree(target, ignore_errors=True)
        _vrel_core.compile_assets("base", "target")
        children = [
            start_compile("adding", "target" if trial % 2 else "link", tmp_path, True),
            start_compile("removing", "link" if trial % 2 else "target", tmp_path, True),
        ]
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            out, err = child.communicate(timeout=WATCHDOG)
            assert (child.returncode, out) == (0, "returned\n"), err
        assert graph_files(target) == asset_files(target), f"trial {trial}"


def holds_open(pid, path):
    """Whether the process has `path` open."""
    fds = pathlib.Path(f"/proc/{pid}/fd")
    try:
        return any(os.path.realpath(fd) == str(path) for fd in fds.iterdir())
    except FileNotFoundError:
        return False


def ctrl_c_once_waiting(child, lock_path):
    """Sends SIGINT to `child` once it has the lock file open (waiting for its lock), and returns
    what it printed."""
    try:
        deadline = time.monotonic() + WATCHDOG
        while not holds_open(child.pid, lock_path.resolve()):
            assert child.poll() is None, f"the call did not wait: {child.communicate()}"
            assert time.monotonic() < deadline, "the call never reached the lock"
            time.sleep(0.02)
        os.kill(child.pid, signal.SIGINT)
        return child.communicate(timeout=WATCHDOG)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()


def test_a_compile_waiting_for_its_target_hears_ctrl_c(workspace):
    """A compile that finds its target locked by another compile waits for it, touching nothing,
    and Ctrl-C ends the wait at once with KeyboardInterrupt."""
    _vrel_core.compile_assets("resources", "target")
    target = workspace / "target"
    lock_path = target / ".vrel-compile.lock"
    with open(lock_path, "ab") as held:
        before = {p: p.read_bytes() for p in target.rglob("*") if p.is_file()}
        (workspace / "resources" / "more.yaml").write_text(asset_documents(3))
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out, err = ctrl_c_once_waiting(start_compile("resources", "target", workspace), lock_path)
    assert out == "KeyboardInterrupt\n", err
    assert {p: p.read_bytes() for p in target.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize(
    "call",
    [
        "m.evaluate_all('target', [], dry_run=True)",
        "m.propose_sync('target', ['raw'], 'sync', cache_dir='cache')",
        "m.asset_status('target', [])",
        "m.list_resources('target', [])",
        "m.serve_halt('target')",
        # The backfill reads the target for the connection of a record that lists no jobs.
        "m.list_inspections('raw', target_dir='target')",
    ],
)
def test_a_reader_waits_for_a_compile_of_its_target_and_hears_ctrl_c(workspace, call):
    """A reader of the target that finds a compile writing it waits for it, reading nothing, and
    Ctrl-C ends the wait at once with KeyboardInterrupt, writing nothing."""
    _vrel_core.compile_assets("resources", "target")
    (workspace / "vrel.yaml").write_text("vrelDir: state\n")
    record = workspace / "state" / "inspections" / "raw" / "20260301T100000.000Z_nochange.e1.json"
    record.parent.mkdir(parents=True)
    record.write_text(json.dumps({
        "schema_version": 2, "execution_id": "e1", "asset_name": "raw",
        "finished_at": "2026-03-01T10:00:00+00:00", "comparisons": [], "jobs": []}))
    before = {p: p.read_bytes() for p in workspace.rglob("*") if p.is_file()}
    lock_path = workspace / "target" / ".vrel-compile.lock"
    with open(lock_path, "ab") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out, err = ctrl_c_once_waiting(start_call(call, workspace), lock_path)
    assert out == "KeyboardInterrupt\n", err
    assert {p: p.read_bytes() for p in workspace.rglob("*") if p.is_file()} == before
    assert sorted(p.name for p in (workspace / "state").iterdir()) == ["inspections"]
