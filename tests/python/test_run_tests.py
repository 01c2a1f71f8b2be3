"""scripts/run-tests, which `make test` runs: the Python tests run even when a C++ program
failed, and the run fails when either suite did; after the C++ tests it names the skipped ones and
the interpreter whose moto they used. ctest is a stand-in here, and the build directory holds no
module, so the Python step only reports that it has nothing to run."""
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


def test_the_skips_and_the_moto_used_are_named_from_ctests_log(tmp_path):
    # What two programs printed, as ctest keeps it: both started moto with the same interpreter.
    log = "\n".join([
        "1/2 Testing: base_objectstore_test",
        "moto server: /opt/venv/bin/python3 (moto 5.0.1)",
        "vrel-skip: GcsTest.Upload: no fake server",
        "2/2 Testing: runtime_storage_test",
        "moto server: /opt/venv/bin/python3 (moto 5.0.1)",
        "",
    ])
    build = tmp_path / "build"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ctest").write_text(
        f"#!/bin/sh\nmkdir -p {build}/Testing/Temporary\n"
        f"cat > {build}/Testing/Temporary/LastTest.log <<'EOF'\n{log}EOF\n")
    (bin_dir / "ctest").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin")
    result = subprocess.run(["bash", SCRIPT, str(build)], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        "Skipped C++ tests, and why:\n"
        "  base_objectstore_test: GcsTest.Upload: no fake server\n"
        "moto server used by the C++ tests: /opt/venv/bin/python3 (moto 5.0.1)\n")
