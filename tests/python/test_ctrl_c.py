"""Ctrl-C during the calls that evaluate conditions, sent as a terminal sends it: SIGINT to the
whole process group of a child interpreter that runs in a session of its own. The call raises
KeyboardInterrupt at once, the condition it was running is gone, and no cache entry records the
interrupted evaluation as a drift. The calls that run dbt end likewise at a SIGINT sent to the
interpreter alone, with dbt and everything it started stopped and nothing written, and so do the
exports, in the statement they were running, with every row sent once by the next export. A
Ctrl-C that Python marked as a call began ends it before it starts anything, serve included."""
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import _vrel_core
from conftest import MODULE_DIR, process_ended, wait_ended

WATCHDOG = 60
FAKE_DBT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "tools" / "dbt"

# Each child interpreter installs the SIGINT handler the tests rely on: one that inherits SIGINT
# ignored (a test run in the background of a non-interactive shell, or under nohup) would
# otherwise have none, and Ctrl-C would reach no Python code.
PRELUDE = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"

# The condition is slow once the file `slow` exists: it notes its pid and sleeps far longer than
# the watchdog, so only the interrupt can end the call in time.
RESOURCES = """\
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: waits}
spec:
  - type: Command
    name: waits
    run: ["sh", "-c", "test -f slow || exit 0; echo $$ > condition.pid; exec sleep 600"]
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: noop}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: slow}
spec: {onDrift: [{conditions: waits, sync: noop}]}
"""

CALLS = {
    "evaluate_all": "m.evaluate_all('target', [], cache_dir='cache')",
    "propose_sync": "m.propose_sync('target', [], 'sync', cache_dir='cache')",
    # The step runs and ends; the evaluation after it is what the interrupt meets.
    "execute_sync_proposal": "m.execute_sync_proposal(sys.argv[1], 'sync', cache_dir='cache')",
}


def wait_until(what, done, child):
    deadline = time.monotonic() + WATCHDOG
    while not done():
        assert child.poll() is None, f"the call ended before {what}: {child.communicate()}"
        assert time.monotonic() < deadline, f"no {what} within {WATCHDOG}s"
        time.sleep(0.02)


def start_call(call, cwd, env, *args, setup=""):
    """A child interpreter in a session of its own that prints what the call returned or
    "KeyboardInterrupt"; `setup` runs before the call."""
    code = (
        PRELUDE
        + "import sys\n"
        "import _vrel_core as m\n"
        + setup
        + "try:\n"
        f"    print('returned', {call})\n"
        "except KeyboardInterrupt:\n"
        "    print('KeyboardInterrupt')\n"
    )
    return subprocess.Popen(
        [sys.executable, "-c", code, *args], cwd=cwd, env=dict(env, PYTHONPATH=MODULE_DIR),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )


def kill_group(child):
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()


def interrupt(child, send):
    """(exit code, standard output, standard error) after `send`; the child's group is killed
    when it does not end within the watchdog."""
    try:
        send()
        out, err = child.communicate(timeout=WATCHDOG)
    finally:
        kill_group(child)
    return child.returncode, out, err


@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_at_the_terminal_interrupts_the_call_and_records_nothing(
    call, tmp_path, compile_resources
):
    target = compile_resources(RESOURCES)
    proposal = json.loads(_vrel_core.propose_sync(target, [], "sync"))[0]
    (tmp_path / "slow").touch()
    child = start_call(CALLS[call], tmp_path, os.environ, json.dumps(proposal))
    pid_file = tmp_path / "condition.pid"
    try:
        wait_until("the condition", lambda: pid_file.exists() and pid_file.read_text().strip(),
                   child)
    except BaseException:
        kill_group(child)
        raise
    condition = int(pid_file.read_text())
    code, out, err = interrupt(child, lambda: os.killpg(child.pid, signal.SIGINT))
    assert (code, out) == (0, "KeyboardInterrupt\n"), err
    assert "Traceback" not in err
    assert process_ended(condition)
    assert not (tmp_path / "cache" / "slow.json").exists()
    # The lock of the sync that ran went back.
    assert not list((tmp_path / "home").glob("**/locks/*"))


DBT_CALLS = {
    "compile_assets": "m.compile_assets('resources', 'target')",
    "run_dbt_debug": "m.run_dbt_debug('project', 'shop', None)",
}


# How dbt runs its work: in its own process (the stand-in replaces itself with `sleep`, keeping
# the pid it recorded), or in a child it waits for, as a launcher or a virtualenv shim does; that
# child notes its pid and waits for as long as the file `alive` exists.
DBT_WORK = {
    "exec": ("FAKE_DBT_SLEEP", "600"),
    "launcher": ("FAKE_DBT_CHILD", "echo $$ > work.pid; while [ -e alive ]; do sleep 0.05; done"),
}


@pytest.mark.parametrize("work", DBT_WORK)
@pytest.mark.parametrize("call", DBT_CALLS)
def test_sigint_to_the_interpreter_alone_stops_dbt_and_writes_nothing(call, work, tmp_path):
    # dbt's work lasts far beyond the watchdog: only the interrupt can end the call in time.
    # `dbt compile` gets the Origin's env, `dbt debug` the caller's.
    name, value = DBT_WORK[work]
    (tmp_path / "project").mkdir()
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "o.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
        f"spec: {{type: DBT, connection: wh, projectDir: project, env: {{{name}: '{value}'}}}}\n")
    (tmp_path / "alive").touch()
    env = dict(os.environ, PATH=f"{FAKE_DBT}:{os.environ['PATH']}", **{name: value})
    child = start_call(DBT_CALLS[call], tmp_path, env)
    record = tmp_path / "home" / "fake-dbt"
    work_pid = tmp_path / "work.pid"
    try:
        try:
            wait_until("dbt", lambda: list(record.glob("*.argv")), child)
            if work == "launcher":
                wait_until("dbt's work",
                           lambda: work_pid.exists() and work_pid.read_text().endswith("\n"), child)
        except BaseException:
            kill_group(child)
            raise
        [argv] = record.glob("*.argv")
        pids = [int(argv.stem.split("-")[1])]
        if work == "launcher":
            pids.append(int(work_pid.read_text()))
        code, out, err = interrupt(child, lambda: os.kill(child.pid, signal.SIGINT))
        assert (code, out) == (0, "KeyboardInterrupt\n"), err
        assert "Traceback" not in err
        assert all(wait_ended(pid) for pid in pids), "dbt or its work outlived the call"
        assert not (tmp_path / "target").exists()
    finally:
        (tmp_path / "alive").unlink()


# Python's C handler marks a SIGINT and leaves it to the next bytecode: marked right before the
# call, with no bytecode in between (every step of this line is C), the Ctrl-C is one that landed
# as the call began, which the call must still hand to Python at once.
MARKED_FIRST = (
    "import ctypes, functools, operator\n"
    "mark = functools.partial(ctypes.pythonapi.PyErr_SetInterruptEx,\n"
    "                         ctypes.c_int(signal.SIGINT))\n"
)
MARKED_CALLS = {
    "evaluate_all": "functools.partial(m.evaluate_all, 'target', [], cache_dir='cache')",
    # serve would compile into `served` and run until a later Ctrl-C.
    "serve": "functools.partial(m.serve, 'resources', 'served', [])",
    # Each would write into the state directory (and init_workspace make `fresh`).
    "serve_halt": "functools.partial(m.serve_halt, 'target')",
    "export_dry_run": "m.export_dry_run",
    "init_workspace": "functools.partial(m.init_workspace, 'fresh', 'state')",
}


@pytest.mark.parametrize("call", MARKED_CALLS)
def test_a_ctrl_c_marked_as_the_call_begins_ends_it_before_it_starts_anything(
    call, tmp_path, compile_resources
):
    # The condition would sleep far beyond the watchdog: only the interrupt can end the call.
    compile_resources(RESOURCES)
    (tmp_path / "slow").touch()
    (tmp_path / "state").mkdir()
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n")
    child = start_call(f"list(map(operator.call, [mark, {MARKED_CALLS[call]}]))", tmp_path,
                       os.environ, setup=MARKED_FIRST)
    code, out, err = interrupt(child, lambda: None)
    assert (code, out) == (0, "KeyboardInterrupt\n"), err
    assert "Traceback" not in err
    assert not (tmp_path / "condition.pid").exists()
    assert not (tmp_path / "served").exists()
    assert not (tmp_path / "fresh").exists()
    assert not (tmp_path / "cache").exists()
    assert list((tmp_path / "state").iterdir()) == []


EXPORT_CALLS = {"export_logs": "m.export_logs()", "try_export": "m.try_export()"}

# The duckdb tool as a warehouse that completes the export: the export's MERGE becomes DuckDB's
# insert of the staging rows whose key the target lacks (the target made on first use). Every
# statement is noted in `statements`; the MERGE of sync_logs hangs while the file `hang` exists,
# noting its pid and sleeping far beyond the watchdog, so only the interrupt can end the call.
MERGING_DUCKDB = r"""#!/bin/sh
d={dir}
printf '%s\n' "$2" >> "$d/statements"
case "$2" in
  'MERGE `logs.sync_logs`'*)
    if [ -e "$d/hang" ]; then echo $$ > "$d/tool.pid"; exec sleep 600; fi ;;
esac
case "$2" in
  'MERGE '*)
    db=$1
    sql=$(printf '%s' "$2" | sed -E -e 's/^MERGE `([^`]*)` T USING `([^`]*)` S ON (.*) WHEN NOT MATCHED THEN INSERT ROW$/CREATE TABLE IF NOT EXISTS \1 AS SELECT * FROM \2 LIMIT 0; INSERT INTO \1 BY NAME SELECT * FROM \2 S WHERE NOT EXISTS (SELECT 1 FROM \1 T WHERE \3)/' -e 's/`/"/g')
    shift 2
    exec {tool} "$db" "$sql" "$@" ;;
esac
exec {tool} "$@"
"""


@pytest.mark.parametrize("call", EXPORT_CALLS)
def test_ctrl_c_ends_an_export_in_its_statement_and_the_next_sends_every_row_once(
    call, tmp_path, monkeypatch, duckdb_tool, require_peer
):
    require_peer(duckdb_tool)
    tool = shutil.which("duckdb")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "duckdb").write_text(MERGING_DUCKDB.format(dir=tmp_path, tool=tool))
    (tmp_path / "bin" / "duckdb").chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    (tmp_path / "state").mkdir()
    (tmp_path / "vrel.yaml").write_text(
        f"vrelDir: {tmp_path / 'state'}\nexport: {{connection: duck, dataset: logs}}\n")
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "connection.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata: {name: duck}\n"
        f"spec: {{type: duckdb, path: {tmp_path / 'warehouse.db'}}}\n")
    warehouse = tmp_path / "warehouse.db"
    subprocess.run([tool, str(warehouse), "CREATE SCHEMA logs"], check=True, timeout=120)
    _vrel_core.export_dry_run()  # creates the log database
    with sqlite3.connect(tmp_path / "state" / "logs.db") as db:
        for i in range(3):
            db.execute("INSERT INTO evaluate_logs VALUES (?, 'c', 'a', 'SQL', 't', 't', 'Ready', "
                       "'', 'd')", (f"ev{i}",))
        for i in range(2):
            db.execute("INSERT INTO sync_logs VALUES (?, 'run', 'a', 'sync', 't', 't', 0, NULL, "
                       "NULL, 'd')", (f"ex{i}",))
        db.execute("INSERT INTO sync_evaluations VALUES ('ex0', 'ev0')")

    (tmp_path / "hang").touch()
    child = start_call(EXPORT_CALLS[call], tmp_path, os.environ)
    pid_file = tmp_path / "tool.pid"
    try:
        wait_until("the hung MERGE", lambda: pid_file.exists() and pid_file.read_text().strip(),
                   child)
    except BaseException:
        kill_group(child)
        raise
    hung = int(pid_file.read_text())
    # The terminal's Ctrl-C: the tool has a process group of its own, out of its reach.
    code, out, err = interrupt(child, lambda: os.killpg(child.pid, signal.SIGINT))
    assert (code, out) == (0, "KeyboardInterrupt\n"), err
    assert "Traceback" not in err
    assert wait_ended(hung), "the hung statement outlived the call"
    statements = (tmp_path / "statements").read_text().splitlines()
    assert statements[-1].startswith("MERGE `logs.sync_logs`"), "a statement started after it"
    # evaluate_logs was merged whole before the interrupt, sync_logs not at all; an interrupted
    # gated export is not recorded, so the next one is due at once.
    watermarks = tmp_path / "state" / "watermarks"
    assert sorted(p.name for p in watermarks.iterdir()) == ["evaluate_logs.json"]
    assert json.loads((watermarks / "evaluate_logs.json").read_text()) == {"last_rowid": 3}

    (tmp_path / "hang").unlink()
    getattr(_vrel_core, call)()
    keys = {
        "evaluate_logs": "evaluation_id, condition_name",
        "sync_logs": "execution_id, stage",
        "sync_evaluations": "execution_id, evaluation_id",
    }
    merged = {
        table: subprocess.run(
            [tool, str(warehouse), f"SELECT {columns} FROM logs.{table} ORDER BY ALL", "-json"],
            check=True, capture_output=True, text=True, timeout=120).stdout
        for table, columns in keys.items()
    }
    assert {table: [tuple(row.values()) for row in json.loads(rows)]
            for table, rows in merged.items()} == {
        "evaluate_logs": [("ev0", "c"), ("ev1", "c"), ("ev2", "c")],
        "sync_logs": [("ex0", "run"), ("ex1", "run")],
        "sync_evaluations": [("ex0", "ev0")],
    }
