"""Puts the built extension module on the import path and offers a runner for child Pythons.

scripts/run-pytest exports VREL_MODULE_DIR (the folder of the built _vrel_core) and, for the
sanitizer build, the preload variables that child processes inherit from this one.
"""
import os
import subprocess
import sys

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
