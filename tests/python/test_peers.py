"""The probe that decides whether the tests needing the duckdb tool run, or skip (fail under CI)
with a reason."""
import os

from conftest import duckdb_problem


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
