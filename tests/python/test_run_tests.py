"""scripts/run-tests, which `make test` runs: the Python tests run even when a C++ program
failed, and the run fails when either suite did. ctest is a stand-in here, and the build
directory holds no module, so the Python step only reports that it has nothing to run."""
import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "scripts", "run-tests")


@pytest.mark.parametrize("ctest_status", [0, 8])
def test_both_suites_run_and_either_failure_fails_the_run(tmp_path, ctest_status):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ctest").write_text(
        f"#!/bin/sh\necho \"ctest $*\" >> {tmp_path / 'calls'}\nexit {ctest_status}\n")
    (bin_dir / "ctest").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin")
    result = subprocess.run(
        ["bash", SCRIPT, "build/no-such-build-dir", "-j", "2"], env=env, capture_output=True,
        text=True, timeout=120,
    )
    assert (tmp_path / "calls").read_text() == (
        "ctest --test-dir build/no-such-build-dir --output-on-failure -j 2\n")
    # The Python step ran after the C++ one, whatever its outcome.
    assert "no Python module built yet: skipping the Python tests" in result.stdout
    if ctest_status == 0:
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
    else:
        assert result.returncode != 0
        assert result.stderr == "run-tests: the C++ tests failed (ctest exit status 8)\n"
