"""serve end to end in child interpreters: a run that converges, ends on SIGINT with None and no
KeyboardInterrupt, leaves its state drained and runs the final export; the argument and start-up
errors; SIGTERM handled as Ctrl-C is, an ignored SIGINT taken and an ignored SIGHUP left alone;
and two serve processes sharing one workspace whose back-end is a bucket on moto's S3 server,
which never sync one asset at once and both converge. Progress is read from the log databases and
files, each wait under a generous watchdog."""
import json
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.request
from datetime import datetime, timezone

import pytest

import _vrel_core
from conftest import MODULE_DIR, DuckdbDrops, process_ended, wait_ended

WATCHDOG = 120
FAKE_DBT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "tools" / "dbt"

# Each asset is Ready once `data/<name>.ok` exists; its sync notes its start and end in
# `records/<name>.log` and creates the file. `mart` is downstream of `raw`.
CONDITIONS = """apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {{name: file-exists}}
spec:
  - {{type: Command, name: exists, run: ["test", "-f", "data/{{{{ asset.name }}}}.ok"]{interval}}}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {{name: touch}}
spec:
  run:
    type: Command
    args:
      - sh
      - -c
      - >-
        echo "begin $VREL_EXECUTION_ID" >> records/{{{{ asset.name }}}}.log;
        sleep {pause};
        touch data/{{{{ asset.name }}}}.ok;
        echo "end $VREL_EXECUTION_ID" >> records/{{{{ asset.name }}}}.log
"""

ASSET = """---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {{name: {name}}}
spec:
  upstreams: [{upstreams}]
  onDrift: [{{conditions: file-exists, sync: touch}}]
"""


def write_resources(workspace, assets, interval=None, pause=0):
    """`assets` maps each name to its upstreams."""
    (workspace / "resources").mkdir()
    (workspace / "data").mkdir()
    (workspace / "records").mkdir()
    text = CONDITIONS.format(interval=f", interval: {interval}" if interval else "", pause=pause)
    for name, upstreams in assets.items():
        text += ASSET.format(name=name, upstreams=", ".join(upstreams))
    (workspace / "resources" / "all.yaml").write_text(text)


class Serve:
    """One child interpreter running serve until SIGINT; its log lines go to a file, so a chatty
    run never fills a pipe."""

    def __init__(self, workspace, call, env=None, name="serve", session=False, prelude="",
                 epilogue=""):
        self.stderr_path = workspace / f"{name}.stderr"
        child_env = {k: v for k, v in os.environ.items() if k not in ("VREL_LOG_LEVEL",)}
        child_env.update(
            {"PYTHONPATH": MODULE_DIR, "NO_COLOR": "1", "VREL_LOG_LEVEL": "info"}, **(env or {})
        )
        code = (
            prelude
            + "import _vrel_core as m\n"
            "m.init_log()\n"
            f"print('returned', repr(m.serve({call})))\n"
            + epilogue
        )
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, "-c", code], cwd=workspace, env=child_env,
                stdout=subprocess.PIPE, stderr=stderr, text=True, start_new_session=session,
            )

    def log(self):
        return self.stderr_path.read_text()

    def messages(self):
        """Each log line without its time stamp."""
        return [re.sub(r"^\S+\s+", "", line) for line in self.log().splitlines()]

    def running(self):
        return self.process.poll() is None

    def ctrl_c(self):
        self.process.send_signal(signal.SIGINT)

    def terminal_ctrl_c(self):
        """SIGINT to the whole process group, children included, as a terminal sends it (the
        child must lead a session of its own)."""
        os.killpg(self.process.pid, signal.SIGINT)

    def end(self):
        """(exit code, standard output) after SIGINT."""
        out, _ = self.process.communicate(timeout=WATCHDOG)
        return self.process.returncode, out

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()


@pytest.fixture
def serves():
    """Starts serve children; any still running at the end is killed."""
    started = []

    def start(*args, **kwargs):
        serve = Serve(*args, **kwargs)
        started.append(serve)
        return serve

    yield start
    for serve in started:
        serve.kill()


def wait_for(what, done, *serves):
    deadline = time.monotonic() + WATCHDOG
    while not done():
        for serve in serves:
            assert serve.running(), f"serve ended while waiting for {what}:\n{serve.log()}"
        assert time.monotonic() < deadline, f"no {what} within {WATCHDOG}s:\n" + "\n".join(
            s.log() for s in serves
        )
        time.sleep(0.05)


def query(db, sql):
    """The rows of `sql`; none while the database or its tables are still being made."""
    if not db.exists():
        return []
    with sqlite3.connect(db, timeout=30) as connection:
        try:
            return connection.execute(sql).fetchall()
        except sqlite3.OperationalError as error:
            if "no such table" in str(error):
                return []
            raise


def duckdb(database, sql):
    result = subprocess.run(
        ["duckdb", str(database), sql, "-json"], capture_output=True, text=True, timeout=WATCHDOG
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout) if result.stdout.strip() else None


def test_a_run_converges_ends_on_ctrl_c_and_exports(tmp_path, serves, duckdb_tool, require_peer):
    require_peer(duckdb_tool)
    write_resources(tmp_path, {"raw": [], "mart": ["raw"], "solo": []})
    (tmp_path / "state").mkdir()
    (tmp_path / "tmp").mkdir()
    (tmp_path / "resources" / "connection.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: duck\n"
        f"spec:\n  type: duckdb\n  path: {tmp_path / 'warehouse.db'}\n"
    )
    (tmp_path / "vrel.yaml").write_text(
        f"vrelDir: {tmp_path / 'state'}\nexport:\n  connection: duck\n  dataset: logs\n"
    )
    duckdb(tmp_path / "warehouse.db", "CREATE SCHEMA logs")
    db = tmp_path / "state" / "logs.db"

    # The export section adds the log-export assets to the target; only ours are served.
    drops = DuckdbDrops(tmp_path / "duckdb-drops.log")
    serve = serves(tmp_path, "'resources', 'target', ['raw', 'mart', 'solo']",
                   env={"TMPDIR": str(tmp_path / "tmp"), **drops.env})
    # The state's own word: an evaluation's row is written before the state hears of it, and
    # readiness the state has not heard of at the signal is not saved.
    wait_for(
        "three Ready assets",
        lambda: all(f"INFO vrel_core::runtime::serve::state: evaluated asset={name} ready=true"
                    in serve.messages() for name in ("raw", "mart", "solo")),
        serve,
    )
    serve.ctrl_c()
    code, out = serve.end()
    log = serve.log()
    assert code == 0, log
    assert out == "returned None\n"
    assert "KeyboardInterrupt" not in log and "Traceback" not in log

    messages = serve.messages()
    assert "INFO vrel_core::runtime::serve: started controllers, press Ctrl-C to stop " \
           "controllers=2" in messages
    tail = messages[messages.index("INFO vrel_core::runtime::serve: received Ctrl-C, "
                                   "shutting down..."):]
    assert tail.count("INFO vrel_core::runtime::serve::controller: shutting down controller") == 2
    assert [m for m in tail if "runtime::serve: " in m] == [
        "INFO vrel_core::runtime::serve: received Ctrl-C, shutting down...",
        "INFO vrel_core::runtime::serve: running final export...",
        # DuckDB loads the staging tables but does not speak the export's MERGE.
        "INFO vrel_core::runtime::serve: export complete table=evaluate_logs rows=-1",
        "INFO vrel_core::runtime::serve: export complete table=sync_logs rows=-1",
        "INFO vrel_core::runtime::serve: export complete table=sync_evaluations rows=0",
    ]
    # Drained: each sync ran once and left no lock; readiness was saved at the end.
    assert sorted(query(db, "SELECT asset_name, stage, exit_code FROM sync_logs")) == [
        ("mart", "run", 0), ("raw", "run", 0), ("solo", "run", 0)]
    assert os.listdir(tmp_path / "state" / "locks") == []
    for name in ("raw", "mart", "solo"):
        assert (tmp_path / "state" / "readiness" / f"{name}.json").read_text() == "true"
    # The final export sent every log row to a staging table of its own, dropped after the MERGE.
    evaluations = len(query(db, "SELECT 1 FROM evaluate_logs"))
    assert drops.staged("evaluate_logs") == evaluations
    assert duckdb(tmp_path / "warehouse.db", "SELECT count(*) AS n FROM duckdb_tables() "
                  "WHERE starts_with(table_name, '_staging_')")[0]["n"] == 0


def test_sigterm_stops_serve_like_ctrl_c_and_the_drained_sync_is_recorded(tmp_path, serves):
    write_resources(tmp_path, {"slow": []}, pause=2)
    (tmp_path / "state").mkdir()
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n")
    db = tmp_path / "state" / "logs.db"
    serve = serves(tmp_path, "'resources', 'target', []")
    record = tmp_path / "records" / "slow.log"
    wait_for("the sync to begin", lambda: record.exists() and "begin" in record.read_text(), serve)

    # A service manager's stop: the running step is waited for, not orphaned.
    serve.process.send_signal(signal.SIGTERM)
    code, out = serve.end()
    log = serve.log()
    assert (code, out) == (0, "returned None\n"), log
    assert "Traceback" not in log
    messages = serve.messages()
    assert "INFO vrel_core::runtime::serve: received SIGTERM, shutting down..." in messages
    assert "INFO vrel_core::runtime::serve::controller: waiting for in-flight sync tasks to " \
           "finish count=1" in messages
    assert record.read_text().count("end ") == 1
    # The run that ended during the drain has its row; the lock went back; readiness was saved.
    assert query(db, "SELECT asset_name, stage, exit_code FROM sync_logs") == [("slow", "run", 0)]
    assert os.listdir(tmp_path / "state" / "locks") == []
    assert (tmp_path / "state" / "readiness" / "slow.json").read_text() == "false"


def test_serve_takes_an_ignored_sigint_and_leaves_an_ignored_hangup_alone(tmp_path, serves):
    # A background job of a non-interactive shell starts with SIGINT ignored, and one started
    # under nohup with SIGHUP ignored, to outlive its terminal.
    write_resources(tmp_path, {"solo": []})
    (tmp_path / "state").mkdir()
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n")
    serve = serves(
        tmp_path, "'resources', 'target', []",
        prelude="import signal\n"
        "for s in (signal.SIGINT, signal.SIGHUP):\n    signal.signal(s, signal.SIG_IGN)\n",
        epilogue="print([signal.getsignal(s) is signal.SIG_IGN "
        "for s in (signal.SIGINT, signal.SIGHUP)])\n",
    )
    wait_for("the controllers to start",
             lambda: any("started controllers" in m for m in serve.messages()), serve)
    # The kernel's word on each signal's disposition while serve runs.
    status = dict(line.split(":\t", 1) for line in
                  open(f"/proc/{serve.process.pid}/status").read().splitlines() if ":\t" in line)
    caught, ignored = int(status["SigCgt"], 16), int(status["SigIgn"], 16)
    assert caught & (1 << (signal.SIGINT - 1)) and not ignored & (1 << (signal.SIGINT - 1))
    assert ignored & (1 << (signal.SIGHUP - 1)) and not caught & (1 << (signal.SIGHUP - 1))
    serve.ctrl_c()
    code, out = serve.end()
    # Both ignored again once serve has returned.
    assert (code, out) == (0, "returned None\n[True, True]\n"), serve.log()
    assert "INFO vrel_core::runtime::serve: received Ctrl-C, shutting down..." in serve.messages()


def test_ctrl_c_at_the_terminal_leaves_no_trace_of_the_conditions_it_stopped(tmp_path, serves):
    # Forty assets whose conditions note their pids and sleep far beyond the watchdog.
    text = (
        "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: slow}\nspec:\n"
        "  - type: Command\n    name: slow\n"
        "    run: [sh, -c, 'echo $$ > pids/{{ asset.name }}; exec sleep 600']\n---\n"
        "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: noop}\n"
        "spec: {run: {type: Command, args: ['true']}}\n"
    )
    names = [f"a{i:02}" for i in range(40)]
    for name in names:
        text += ("---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\n"
                 f"metadata: {{name: {name}}}\nspec: {{onDrift: [{{conditions: slow, sync: noop}}]}}\n")
    for folder in ("resources", "pids", "state"):
        (tmp_path / folder).mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(text)
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n")
    pids = tmp_path / "pids"
    serve = serves(tmp_path, "'resources', 'target', []", session=True)
    wait_for("every condition to run",
             lambda: sorted(p.name for p in pids.iterdir() if p.read_text().strip()) == names, serve)
    conditions = [int((pids / name).read_text()) for name in names]

    serve.terminal_ctrl_c()
    code, out = serve.end()
    log = serve.log()
    assert (code, out) == (0, "returned None\n"), log
    # The conditions were stopped by serve, not ended by the terminal's signal as drifts: none is
    # left running, and no cache entry, log row, readiness flag or sync records any of them.
    assert all(process_ended(pid) for pid in conditions)
    state = tmp_path / "state"
    assert [p for p in (state / "cache").rglob("*") if p.is_file()] == []
    assert query(state / "logs.db", "SELECT asset_name FROM evaluate_logs") == []
    assert query(state / "logs.db", "SELECT asset_name FROM sync_logs") == []
    assert list((state / "readiness").glob("*.json")) == []
    assert " evaluated " not in log and "starting sync" not in log


def test_ctrl_c_at_the_terminal_during_the_start_up_compile_stops_dbt_without_an_error(
    tmp_path, serves
):
    # dbt's launcher runs its work in a child that notes its pid and waits for as long as the file
    # `alive` exists, far beyond the watchdog.
    (tmp_path / "project").mkdir()
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "o.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
        "spec: {type: DBT, connection: wh, projectDir: project, env: {FAKE_DBT_CHILD: "
        "'echo $$ > work.pid; while [ -e alive ]; do sleep 0.05; done'}}\n")
    (tmp_path / "alive").touch()
    serve = serves(tmp_path, "'resources', 'target', []", session=True,
                   env={"PATH": f"{FAKE_DBT}:{os.environ['PATH']}"})
    work_pid = tmp_path / "work.pid"
    try:
        wait_for("dbt's work", lambda: work_pid.exists() and work_pid.read_text().endswith("\n"),
                 serve)
        [argv] = (tmp_path / "home" / "fake-dbt").glob("*.argv")
        dbt = int(argv.stem.split("-")[1])
        work = int(work_pid.read_text())
        # The terminal's Ctrl-C goes to serve's process group alone: dbt and its work are out of its
        # reach, so dbt never ends of it before serve hears it, which would read as a failed
        # compile. serve stops them itself.
        assert os.getpgid(dbt) != os.getpgid(serve.process.pid)
        assert os.getpgid(work) == os.getpgid(dbt)
        serve.terminal_ctrl_c()
        code, out = serve.end()
        log = serve.log()
        assert (code, out) == (0, "returned None\n"), log
        assert "received Ctrl-C" in log and "compile error" not in log, log
        assert wait_ended(dbt) and wait_ended(work), "dbt or its work outlived serve"
        assert not (tmp_path / "target").exists()
    finally:
        (tmp_path / "alive").unlink()


def test_argument_and_start_up_errors(tmp_path):
    with pytest.raises(TypeError):
        _vrel_core.serve("resources", "target", "raw")
    with pytest.raises(TypeError):
        _vrel_core.serve("resources", "target", [], cache_dir=1)
    (tmp_path / "vrel.yaml").write_text("backend: {type: S3}\n")
    write_resources(tmp_path, {"raw": []})
    with pytest.raises(RuntimeError, match=r"^parse error: unknown backend type: S3$"):
        _vrel_core.serve("resources", "target", [])
    with pytest.raises(RuntimeError, match=r"^compile error: "):
        _vrel_core.serve("missing", "target", [], project_dir=str(tmp_path))


@pytest.mark.parametrize("fifo,message", [
    ("vrel.yaml",
     "parse error: failed to load config: io error: ./vrel.yaml is not a regular file"),
    ("resources/extra.yaml",
     "compile error: failed to read assets directory: resources/extra.yaml is not a regular file"),
])
def test_a_fifo_read_in_start_up_fails_serve_at_once(tmp_path, serves, fifo, message):
    # serve holds both signals back during start-up: a read that waited there could never end.
    write_resources(tmp_path, {"raw": []})
    os.mkfifo(tmp_path / fifo)
    serve = serves(tmp_path, "'resources', 'target', []")
    code, out = serve.end()
    assert code == 1 and out == "", serve.log()
    assert serve.log().rstrip().endswith(f"RuntimeError: {message}")


BUCKET = "vrel-scale"


def bucket_keys(url, prefix):
    """The keys below `prefix` in the test bucket."""
    with urllib.request.urlopen(f"{url}/{BUCKET}?list-type=2&prefix={prefix}", timeout=30) as r:
        return re.findall(r"<Key>([^<]*)</Key>", r.read().decode())


def utc(text):
    return datetime.fromisoformat(text)


def test_two_serves_share_a_bucket_without_syncing_one_asset_at_once(
    tmp_path, serves, moto_server, require_peer
):
    url, problem = moto_server
    require_peer(problem)
    # Listed without signing, as a public-read bucket allows; its objects stay private.
    request = urllib.request.Request(
        f"{url}/{BUCKET}", method="PUT", headers={"x-amz-acl": "public-read"})
    urllib.request.urlopen(request, timeout=30).close()

    assets = ["a0", "a1", "a2"]
    write_resources(tmp_path, {name: [] for name in assets}, interval="1s", pause=0.3)
    env = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
           "AWS_ENDPOINT_URL": url}
    runs = []
    for name in ("one", "two"):
        project = tmp_path / name
        (project / "state").mkdir(parents=True)
        (project / "vrel.yaml").write_text(
            f"vrelDir: {project / 'state'}\n"
            f"backend: {{type: s3, bucket: {BUCKET}, region: us-east-1}}\n"
            "lockRetryIntervalSeconds: 1\nlockRetryMaxAttempts: 30\n"
        )
        call = f"'resources', '{name}/target', [], project_dir='{name}'"
        runs.append((serves(tmp_path, call, env=env, name=name), project / "state" / "logs.db"))

    def converged(since):
        """Every asset's file is there and each serve evaluated it Ready after `since`."""
        if not all((tmp_path / "data" / f"{a}.ok").exists() for a in assets):
            return False
        for _, db in runs:
            rows = query(db, "SELECT asset_name, started_at FROM evaluate_logs "
                             "WHERE result = 'Ready'")
            latest = {}
            for asset, started in rows:
                latest[asset] = max(latest.get(asset, since), utc(started))
            if any(latest.get(a, since) <= since for a in assets):
                return False
        return True

    def settled():
        """No sync of either serve is under way or still to be checked by its evaluation: every
        sync a serve started has ended, and each asset's latest evaluation is Ready and began
        after that serve's latest sync row ended. A drift made earlier could meet a sync that
        waits for its lock, which, running after the file went, is judged a degradation and
        suspends the asset, as it should."""
        for serve, db in runs:
            log = serve.log()
            ended = sum(log.count(text) for text in
                        ("sync completed", "sync failed", "sync task ended abnormally"))
            if log.count("starting sync") != ended:
                return False
            for asset in assets:
                last = query(db, "SELECT result, started_at FROM evaluate_logs "
                                 f"WHERE asset_name = '{asset}' ORDER BY rowid DESC LIMIT 1")
                synced = query(db, "SELECT MAX(finished_at) FROM sync_logs "
                                   f"WHERE asset_name = '{asset}'")
                if not last or last[0][0] != "Ready":
                    return False
                if synced and synced[0][0] and utc(last[0][1]) <= utc(synced[0][0]):
                    return False
        return True

    serve_processes = [serve for serve, _ in runs]
    start = datetime.now(timezone.utc)
    wait_for("convergence", lambda: converged(start) and settled(), *serve_processes)
    # Drift every asset twice more; both serves see it within their one-second interval.
    for _ in range(2):
        for asset in assets:
            (tmp_path / "data" / f"{asset}.ok").unlink()
        drifted = datetime.now(timezone.utc)
        wait_for("convergence after a drift", lambda: converged(drifted) and settled(),
                 *serve_processes)

    for serve in serve_processes:
        serve.ctrl_c()
    for serve in serve_processes:
        code, out = serve.end()
        assert (code, out) == (0, "returned None\n"), serve.log()

    for asset in assets:
        # The steps' own records: every begin is followed by its own end before the next begin.
        lines = (tmp_path / "records" / f"{asset}.log").read_text().split("\n")[:-1]
        assert len(lines) % 2 == 0, lines
        for begin, end in zip(lines[::2], lines[1::2]):
            assert begin.startswith("begin ") and end == "end " + begin[len("begin "):], lines
        recorded = {line[len("begin "):] for line in lines[::2]}
        # The log rows of both serves: one asset's runs never overlap, whoever ran them.
        runs_of_asset = []
        for _, db in runs:
            runs_of_asset += query(
                db, "SELECT started_at, finished_at, execution_id FROM sync_logs "
                    f"WHERE asset_name = '{asset}' AND stage = 'run'")
        runs_of_asset.sort()
        for (_, finished, _), (started, _, _) in zip(runs_of_asset, runs_of_asset[1:]):
            assert utc(started) >= utc(finished), runs_of_asset
        assert {execution for _, _, execution in runs_of_asset} <= recorded
    # The readiness flags are shared in the bucket, and no lock is left behind there.
    assert bucket_keys(url, "readiness/") == [f"readiness/{a}.json" for a in assets]
    assert bucket_keys(url, "locks/") == []
