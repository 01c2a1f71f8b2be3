"""The probes that decide whether the tests needing the duckdb tool or moto's server run, or skip
(fail under CI) with a reason, and the summary line that names the moto used."""
import os
import shutil
import subprocess
import sys

from conftest import _python_candidates, duckdb_problem


def test_the_probe_names_what_is_missing(tmp_path):
    failing = tmp_path / "failing"
    failing.mkdir()
    (failing / "duckdb").write_text("#!/bin/sh\necho 'Cannot find module @duckdb/node-api' >&2\nexit 1\n")
    os.chmod(failing / "duckdb", 0o755)
    working = tmp_path / "working"
    working.mkdir()
    (working / "duckdb").write_text("#!/bin/sh\necho '[{\"1\":1}]'\n")
    os.chmod(working / "duckdb", 0o755)
    cases = [
        (tmp_path / "empty", "no duckdb tool on PATH"),
        (failing, "the duckdb tool fails here (make test has already run scripts/install-deps: "
                  "check that tests/tools/duckdb-engine/node_modules/@duckdb/node-api exists and "
                  "that `node --version` runs on this PATH): Cannot find module @duckdb/node-api"),
        (working, ""),
    ]
    for path, expected in cases:
        problem = duckdb_problem({"PATH": f"{path}:/usr/bin:/bin"})
        assert problem.startswith(expected) and (expected or not problem), (path, problem)


def test_a_virtual_environment_counts_apart_from_its_base_and_a_linked_dir_once(tmp_path,
                                                                                monkeypatch):
    # base/bin/python3 stands for the system interpreter; venv/bin/python3 links to it, as a
    # virtual environment's does; alias links to the whole base directory, as /bin to /usr/bin.
    base, venv, alias = tmp_path / "base" / "bin", tmp_path / "venv" / "bin", tmp_path / "alias"
    base.mkdir(parents=True)
    venv.mkdir(parents=True)
    (base / "python3").write_text("#!/bin/sh\nexit 1\n")
    (base / "python3").chmod(0o755)
    (venv / "python3").symlink_to(base / "python3")
    alias.symlink_to(tmp_path / "base")
    cases = [
        ([base, venv], [base / "python3", venv / "python3"]),
        ([venv, base], [venv / "python3", base / "python3"]),
        ([base, alias / "bin"], [base / "python3"]),
        ([alias / "bin", venv, base], [alias / "bin" / "python3", venv / "python3"]),
    ]
    for dirs, expected in cases:
        monkeypatch.setenv("PATH", ":".join(str(d) for d in dirs))
        found = [c for c in _python_candidates() if c.startswith(str(tmp_path))]
        assert found == [str(e) for e in expected], dirs


def test_the_summary_names_the_python_whose_moto_served(tmp_path):
    # A stand-in interpreter that reports moto 5.0.0 and, asked for moto's server, only listens.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text(
        "#!/bin/sh\n"
        "if [ \"$1\" = -c ]; then echo 5.0.0; exit 0; fi\n"
        "exec /usr/bin/python3 -c 'import socket, sys, time\n"
        "s = socket.socket(); s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(); "
        "time.sleep(600)' \"$5\"\n")
    (bin_dir / "python3").chmod(0o755)
    suite = tmp_path / "suite"
    suite.mkdir()
    shutil.copy(os.path.join(os.path.dirname(__file__), "conftest.py"), suite)
    (suite / "test_uses_moto.py").write_text(
        "def test_uses_moto(moto_server):\n    assert moto_server[0] and not moto_server[1]\n")
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin", VREL_MODULE_DIR=str(tmp_path))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(suite)], env=env,
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"moto server used by the Python tests: {bin_dir}/python3 (moto 5.0.0)\n" in (
        result.stdout)
