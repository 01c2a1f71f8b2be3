"""export_dry_run, export_logs and try_export over a workspace whose vrel.yaml exports the log
tables through a DuckDB Connection (the duckdb tool on PATH); DuckDB loads the staging tables but
does not speak the export's MERGE, so loaded tables report -1 and keep their watermarks. Each
run's staging tables are dropped after the MERGE, so what they held is read from the drops."""
import json
import sqlite3
import subprocess

import pytest

import _vrel_core
from conftest import DuckdbDrops

CONFIG = "export:\n  connection: duck\n  dataset: logs\n  interval: 30m\n"


@pytest.fixture
def workspace(tmp_path, monkeypatch, duckdb_tool, require_peer, duckdb_drops):
    """./vrel.yaml with the state directory ./state, the Connection `duck` in ./resources, the
    schema `logs` in ./warehouse.db, and the export's temporary files below ./tmp."""
    require_peer(duckdb_tool)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    (tmp_path / "state").mkdir()
    (tmp_path / "vrel.yaml").write_text(f"vrelDir: {tmp_path / 'state'}\n{CONFIG}")
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "connection.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: duck\n"
        f"spec:\n  type: duckdb\n  path: {tmp_path / 'warehouse.db'}\n"
    )
    duckdb(tmp_path, "CREATE SCHEMA logs")
    return tmp_path


def duckdb(workspace, sql):
    result = subprocess.run(
        ["duckdb", str(workspace / "warehouse.db"), sql, "-json"],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout) if result.stdout.strip() else None


def staged(workspace, table):
    """Rows of the last staging table of `table` the export dropped (-1 for none), after
    checking that no staging table was left behind."""
    left = duckdb(workspace, "SELECT count(*) AS n FROM duckdb_tables() "
                             "WHERE starts_with(table_name, '_staging_')")[0]["n"]
    assert left == 0
    return DuckdbDrops(workspace / "duckdb-drops.log").staged(table)


def add_rows(workspace, *ids):
    """One evaluate_logs row and one sync_logs row (naming a stdout file) per id."""
    with sqlite3.connect(workspace / "state" / "logs.db") as db:
        for i in ids:
            db.execute(
                "INSERT INTO evaluate_logs VALUES (?, 'c', 'a', 'SQL', 't0', 't1', 'Ready', '', 'd')",
                (i,),
            )
            db.execute(
                "INSERT INTO sync_logs VALUES (?, 'run', 'a', 'sync', 't0', 't1', 0, '/x.out', "
                "NULL, 'd')",
                (i,),
            )


def test_dry_run_counts_what_an_export_would_send(workspace):
    # The first call creates the log database.
    assert _vrel_core.export_dry_run() == (
        '[{"table":"evaluate_logs","count":0},{"table":"sync_logs","count":0,"file_count":0},'
        '{"table":"sync_evaluations","count":0}]'
    )
    add_rows(workspace, "ev1", "ev2")
    (workspace / "state" / "watermarks").mkdir()
    (workspace / "state" / "watermarks" / "evaluate_logs.json").write_text('{"last_rowid":1}')
    assert json.loads(_vrel_core.export_dry_run()) == [
        {"table": "evaluate_logs", "count": 1},
        {"table": "sync_logs", "count": 2, "file_count": 2},
        {"table": "sync_evaluations", "count": 0},
    ]
    assert _vrel_core.export_dry_run(select="sync_logs") == (
        '[{"table":"sync_logs","count":2,"file_count":2}]'
    )
    with pytest.raises(RuntimeError, match=r"^unknown table: Sync_logs$"):
        _vrel_core.export_dry_run("Sync_logs")
    with pytest.raises(TypeError):
        _vrel_core.export_dry_run(1)
    # Export need not be configured for a dry run.
    (workspace / "vrel.yaml").write_text(f"vrelDir: {workspace / 'state'}\n")
    assert json.loads(_vrel_core.export_dry_run("evaluate_logs")) == [
        {"table": "evaluate_logs", "count": 1}
    ]
    (workspace / "vrel.yaml").write_text("vrelDir: [")
    with pytest.raises(RuntimeError, match=r"^yaml parse error: "):
        _vrel_core.export_dry_run()


def test_export_logs_loads_every_table(workspace):
    _vrel_core.export_dry_run()
    add_rows(workspace, "ev1", "ev2")
    assert _vrel_core.export_logs(resources_dir="resources") == (
        '[{"table":"evaluate_logs","rows_exported":-1},{"table":"sync_logs","rows_exported":-1},'
        '{"table":"sync_evaluations","rows_exported":0}]'
    )
    assert staged(workspace, "evaluate_logs") == 2
    assert staged(workspace, "sync_logs") == 2
    assert not (workspace / "state" / "watermarks").exists()

    assert _vrel_core.export_logs("sync_evaluations") == (
        '[{"table":"sync_evaluations","rows_exported":0}]'
    )
    (workspace / "elsewhere").mkdir()
    with pytest.raises(
        RuntimeError, match=r"^I/O error: unresolved reference: Connection 'duck' not found$"
    ):
        _vrel_core.export_logs(resources_dir="elsewhere")
    # The export section is tested before the table name.
    (workspace / "vrel.yaml").write_text(f"vrelDir: {workspace / 'state'}\n")
    with pytest.raises(RuntimeError, match=r"^I/O error: export not configured in vrel.yaml$"):
        _vrel_core.export_logs("nope")


def test_try_export_runs_once_per_interval(workspace):
    _vrel_core.export_dry_run()
    add_rows(workspace, "ev1")
    marker = workspace / "state" / "watermarks" / "_last_export_time"
    assert _vrel_core.try_export() is None
    assert staged(workspace, "evaluate_logs") == 1
    written = marker.read_text()
    assert float(written) > 0

    # Within the interval nothing is exported and the marker stays.
    add_rows(workspace, "ev2")
    assert _vrel_core.try_export("resources", ".") is None
    assert staged(workspace, "evaluate_logs") == 1
    assert marker.read_text() == written

    # A marker an interval old (or unreadable) makes it due again.
    marker.write_text("nan")
    assert _vrel_core.try_export(project_dir=str(workspace)) is None
    assert staged(workspace, "evaluate_logs") == 2


def test_try_export_never_raises(workspace):
    (workspace / "vrel.yaml").write_text(f"vrelDir: {workspace / 'state'}\n")
    assert _vrel_core.try_export() is None
    assert not (workspace / "state" / "logs.db").exists()
    (workspace / "vrel.yaml").write_text(
        f"vrelDir: {workspace / 'state'}\nexport: {{connection: ghost, dataset: logs}}\n"
    )
    assert _vrel_core.try_export() is None
    assert not (workspace / "state" / "watermarks").exists()
    with pytest.raises(TypeError):
        _vrel_core.try_export(None)
