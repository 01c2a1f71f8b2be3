"""Puts the built extension module on the import path and offers a runner for child Pythons.

scripts/run-pytest exports VREL_MODULE_DIR (the folder of the built _vrel_core) and, for the
sanitizer build, the preload variables that child processes inherit from this one.
"""
import os
import subprocess
import sys
import time

import pytest

MODULE_DIR = os.environ.get("VREL_MODULE_DIR")
if not MODULE_DIR:
    raise pytest.UsageError("VREL_MODULE_DIR is not set: run the tests through scripts/run-pytest")
sys.path.insert(0, MODULE_DIR)


@pytest.fixture(autouse=True)
def isolated_home(tmp_path, monkeypatch):
    """No test reads the real home directory or depends on the caller's log settings."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("VREL_LOG_LEVEL", raising=False)
    monkeypatch.chdir(tmp_path)
    return home


def process_ended(pid):
    """Gone, or dead and waiting for a parent that may never reap it (an orphan in a container
    whose first process does not reap)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_ended(pid, watchdog=60):
    """Whether the process ends within `watchdog` seconds: one that was killed a moment ago may
    still be on its way out."""
    deadline = time.monotonic() + watchdog
    while not process_ended(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def in_ci():
    """True when VREL_CI is set to anything but "" or "0"."""
    return os.environ.get("VREL_CI", "") not in ("", "0")


@pytest.fixture
def require_peer():
    """Skips the test (outside CI) or fails it (under CI) when `problem`, a text naming what is
    missing, is not empty: a machine without a peer can never pass as green."""

    def require(problem):
        if problem:
            if in_ci():
                pytest.fail(f"a peer is missing, which fails under CI: {problem}")
            pytest.skip(problem)

    return require


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter that imports the module from the build; logging is
    installed once per process, so each logging case needs its own."""

    def run(code, env=None):
        child_env = {k: v for k, v in os.environ.items() if k not in ("VREL_LOG_LEVEL", "NO_COLOR")}
        child_env["HOME"] = str(tmp_path / "home")
        child_env["PYTHONPATH"] = MODULE_DIR
        child_env["NO_COLOR"] = "1"
        child_env.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", code],
            env=child_env,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run


@pytest.fixture
def compile_resources(tmp_path):
    """Writes `text` as the only resource file below tmp_path and compiles it into `target`,
    whose name it gives back."""

    def compile_(text):
        import _vrel_core

        (tmp_path / "resources").mkdir()
        (tmp_path / "resources" / "all.yaml").write_text(text)
        _vrel_core.compile_assets("resources", "target")
        return "target"

    return compile_


def duckdb_problem(env):
    """Why the duckdb tool on env's PATH cannot run a query, or "" when it can."""
    try:
        probe = subprocess.run(["duckdb", ":memory:", "SELECT 1"], env=env, capture_output=True,
                               text=True, timeout=120)
    except FileNotFoundError:
        return "no duckdb tool on PATH (make test puts the stand-in of tests/tools/bin there)"
    except subprocess.TimeoutExpired:
        return "the duckdb tool did not answer SELECT 1 within 120 s"
    if probe.returncode != 0:
        return ("the duckdb tool fails here (make test has already run scripts/install-deps: "
                "check that tests/tools/duckdb-engine/node_modules/@duckdb/node-api exists and "
                "that `node --version` runs on this PATH): " + probe.stderr.strip())
    return ""


@pytest.fixture(scope="session")
def duckdb_tool():
    """A text naming what is missing for require_peer when the duckdb tool cannot run a query,
    or "" when it can; probed once per session."""
    return duckdb_problem(_plain_env())


def _python_candidates():
    """Every python3 that could hold moto, each once: those on PATH, pyenv's versions (newest
    first; pyenv's root comes from PYENV_ROOT or the account, since tests run with a temporary
    HOME), then Debian's and /usr/local's."""
    import pwd
    import re

    found = [os.path.join(d, "python3") for d in os.environ.get("PATH", "").split(":") if d]
    roots = [os.environ["PYENV_ROOT"]] if os.environ.get("PYENV_ROOT") else []
    roots.append(os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".pyenv"))
    for root in roots:
        versions_dir = os.path.join(root, "versions")
        if not os.path.isdir(versions_dir):
            continue
        versions = [v for v in os.listdir(versions_dir) if v.startswith("3.")]
        versions.sort(key=lambda v: [int(n) for n in re.findall(r"\d+", v)], reverse=True)
        found += [os.path.join(versions_dir, v, "bin", "python3") for v in versions]
    found += ["/usr/bin/python3", "/usr/local/bin/python3"]
    unique, seen = [], set()
    for candidate in found:
        if not os.access(candidate, os.X_OK):
            continue
        # One interpreter is one file name in one directory, links of the directory resolved (so
        # /bin/python3 is /usr/bin/python3). Not the file the name resolves to: a virtual
        # environment's python3 links to its base interpreter yet imports its own packages, and
        # a shim is a script of its own, so each counts apart from the interpreter it runs.
        key = os.path.join(os.path.realpath(os.path.dirname(candidate)),
                           os.path.basename(candidate))
        if key not in seen:
            seen.add(key)
            unique.append(candidate)
    return unique


def _plain_env():
    """This process's environment without the sanitizer preload, for programs of other builds."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


# The interpreter whose moto served this session, as "<python> (moto <version>)", for the summary.
_moto_used = []


def pytest_terminal_summary(terminalreporter):
    """Names, after the results, the Python 3 whose moto the tests used: the tests look for it in
    several interpreters, and the one found is not always the one the reader installed it in."""
    for used in _moto_used:
        terminalreporter.write_line(f"moto server used by the Python tests: {used}")


@pytest.fixture(scope="session")
def moto_server():
    """moto's S3 server on a loopback port, started with the first Python 3 that imports moto 5
    or later; yields its address, or a text naming what is missing for require_peer."""
    import socket
    import time

    python, looked_at = None, []
    for candidate in _python_candidates():
        looked_at.append(candidate)
        try:
            probe = subprocess.run(
                [candidate, "-c", "import moto.server, moto; print(moto.__version__)"],
                env=_plain_env(), capture_output=True, text=True, timeout=60,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0 and int(probe.stdout.split(".")[0] or 0) >= 5:
            python = candidate
            _moto_used.append(f"{python} (moto {probe.stdout.strip()})")
            break
    if python is None:
        yield None, f"no Python 3 with moto 5 or later found (looked at: {', '.join(looked_at)})"
        return

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen(
        # moto's server answering one request at a time, as atomic as S3 itself.
        [python, os.path.join(os.path.dirname(__file__), "..", "tools", "objectstore",
                              "moto_serial.py"), "-H", "127.0.0.1", "-p", str(port)],
        env=_plain_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        # A generous watchdog: the server answers within a few seconds on a loaded machine.
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    yield None, f"moto's server did not start listening ({python})"
                    return
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}", ""
    finally:
        server.terminate()
        server.wait(timeout=60)


DUCKDB_DROPS_DIR = os.path.join(os.path.dirname(__file__), os.pardir, "tools", "duckdb-drops")


class DuckdbDrops:
    """The duckdb wrapper of tests/tools/duckdb-drops, which records how many rows each table
    held when a statement dropped it: the log export drops its staging tables after the MERGE."""

    def __init__(self, log):
        self.log = log
        self.env = {
            "PATH": os.path.abspath(DUCKDB_DROPS_DIR) + os.pathsep + os.environ.get("PATH", ""),
            "VREL_DUCKDB_DROP_LOG": str(log),
        }

    def staged(self, table, dataset="logs"):
        """Rows of the last staging table of `table` dropped, or -1 when none was."""
        prefix = f'"{dataset}"."_staging_{table}_'
        count = -1
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                if line.startswith(prefix):
                    count = int(line.rsplit(" ", 1)[1])
        return count


@pytest.fixture
def duckdb_drops(tmp_path, monkeypatch):
    """Drops recorded for this process and the children it starts with os.environ."""
    drops = DuckdbDrops(tmp_path / "duckdb-drops.log")
    for name, value in drops.env.items():
        monkeypatch.setenv(name, value)
    return drops
