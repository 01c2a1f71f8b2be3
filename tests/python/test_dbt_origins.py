"""dbt Origins from Python: compiling a workspace of two real projects through the stand-in dbt
(tests/tools/dbt), evaluating the generated test conditions, and the two dbt project helpers."""
import json
import os
import pathlib

import pytest

import _vrel_core
from secret_shapes import key_lines, piece_of
from secret_shapes import secret_shapes as shapes_table

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE_DBT = ROOT / "tests" / "tools" / "dbt"
MANIFESTS = ROOT / "tests" / "fixtures" / "dbt_manifests"


@pytest.fixture
def dbt_on_path(monkeypatch, isolated_home):
    monkeypatch.setenv("PATH", f"{FAKE_DBT}:{os.environ['PATH']}")
    return isolated_home / "fake-dbt"


def calls(record_dir):
    """The argument lists the stand-in recorded, in call order."""
    return [p.read_text().splitlines() for p in sorted(record_dir.glob("*.argv"))]


def origin(name, project, manifest):
    return f"""\
apiVersion: vrel.dev/v1alpha1
kind: Origin
metadata: {{name: {name}}}
spec:
  type: DBT
  connection: wh
  projectDir: {project}
  env: {{FAKE_DBT_MANIFEST: '{manifest}'}}
"""


def asset_names(manifest_path, origin_name):
    manifest = json.loads(manifest_path.read_text())
    names = {f"{origin_name}.{n['name']}" for n in manifest["nodes"].values()
             if n["resource_type"] == "model"}
    names |= {f"{origin_name}.{s['source_name']}.{s['name']}"
              for s in manifest.get("sources", {}).values()}
    return names


def test_two_projects_compile_and_their_tests_evaluate(tmp_path, dbt_on_path, isolated_home):
    shop = MANIFESTS / "jaffle_shop_v12" / "manifest.json"
    chain = MANIFESTS / "thorchain_v6" / "manifest.json"
    for project in ("shop", "chain"):
        (tmp_path / project).mkdir()
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "connection.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata: {name: wh}\n"
        "spec: {type: dbt, profile: jaffle_shop, target: dev}\n")
    (resources / "origins.yaml").write_text(
        origin("jaffle", "shop", shop) + "---\n" + origin("chain", "chain", chain))

    summary = json.loads(_vrel_core.compile_assets("resources", "target"))
    expected = asset_names(shop, "jaffle") | asset_names(chain, "chain")
    assert summary["nodes"] == len(expected)
    assert {p.stem for p in (tmp_path / "target" / "assets").glob("*.yaml")} == expected
    assert calls(dbt_on_path) == [
        ["compile", "--project-dir", "shop", "--profile", "jaffle_shop", "--target", "dev"],
        ["compile", "--project-dir", "chain", "--profile", "jaffle_shop", "--target", "dev"],
    ]

    # Evaluation opens the assets' connection, a dbt profile.
    (isolated_home / ".dbt").mkdir()
    (isolated_home / ".dbt" / "profiles.yml").write_text(
        "jaffle_shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: wh.duckdb}\n")
    for p in dbt_on_path.iterdir():
        p.unlink()
    results = json.loads(_vrel_core.evaluate_all("target", ["jaffle.orders"]))
    assert [(r["assetName"], r["ready"]) for r in results] == [("jaffle.orders", True)]
    tests = [c["conditionName"] for c in results[0]["conditions"]]
    assert tests and all(name.startswith("dbt-test-") for name in tests)
    ran = calls(dbt_on_path)
    assert len(ran) == len(tests)
    assert all(argv[:3] == ["test", "--select", argv[2]] and argv[3:] == [
        "--project-dir", "shop", "--profile", "jaffle_shop", "--target", "dev"] for argv in ran)


def test_a_failing_dbt_compile_arrives_as_runtime_error(tmp_path, dbt_on_path):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "o.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
        "spec: {type: DBT, connection: wh, projectDir: p,\n"
        "       env: {FAKE_DBT_EXIT: '1', FAKE_DBT_STDERR: ' Parsing Error '}}\n")
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.compile_assets("resources", "target")
    assert str(raised.value) == (
        "origin expansion failed: dbt compile exited with exit status: 1: Parsing Error")
    assert not (tmp_path / "target").exists()


@pytest.fixture(scope="module")
def secret_shapes():
    return shapes_table()


def error_of(call):
    with pytest.raises(RuntimeError) as raised:
        call()
    return str(raised.value)


CONNECTION = "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata: {name: wh}\nspec: "


def test_a_key_written_where_a_path_belongs_never_reaches_a_child_or_the_error(
        tmp_path, dbt_on_path, secret_shapes):
    resources = tmp_path / "resources"
    resources.mkdir()
    (tmp_path / "p").mkdir()

    def compile_with(text):
        (resources / "o.yaml").write_text(text)
        return error_of(lambda: _vrel_core.compile_assets("resources", "target"))

    def evaluate_with(text):
        (resources / "o.yaml").write_text(text)
        _vrel_core.compile_assets("resources", "target")
        return error_of(lambda: _vrel_core.evaluate_all("target", []))

    # Every field where a path a child is given belongs, with the error that names it; a text in
    # YAML is written as a JSON string, which YAML reads as it is.
    fields = [
        ("projectDir", lambda v: compile_with(
            "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
            f"spec:\n  type: DBT\n  connection: wh\n  projectDir: {json.dumps(v)}\n"),
         "origin expansion failed: dbt compile was not started: projectDir holds "),
        ("profilesDir", lambda v: compile_with(
            CONNECTION + f"{{type: dbt, profile: shop, profilesDir: {json.dumps(v)}}}\n---\n"
            "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
            "spec: {type: DBT, connection: wh, projectDir: p}\n"),
         "origin expansion failed: dbt compile was not started: profilesDir holds "),
        ("run_dbt_debug's project directory",
         lambda v: error_of(lambda: _vrel_core.run_dbt_debug(v, "shop", None)),
         "dbt debug was not started: the project directory holds "),
        ("a DuckDB path", lambda v: evaluate_with(
            CONNECTION + f"{{type: duckdb, path: {json.dumps(v)}}}\n---\n" + SQL_ASSET),
         "connection error: query failed: duckdb was not started: the database path holds "),
    ]
    for name, text, kind in secret_shapes:
        for field, error, start in fields:
            message = error(text)
            assert message == f"{start}{kind} of {len(text.encode())} bytes where a path belongs", (
                field, name)
            assert piece_of(message, text) is None, (field, name)
    # A key body pasted over several lines in YAML's plain or folded style reads as one line, a
    # space where each line break was.
    for name, lines in key_lines().items():
        for style in ("", " >-"):
            pasted = "".join(f"\n    {line}" for line in lines)
            message = evaluate_with(CONNECTION.replace("spec: ", "spec:\n  type: duckdb\n")
                                    + f"  path:{style}{pasted}\n---\n" + SQL_ASSET)
            assert message == ("connection error: query failed: duckdb was not started: the "
                               f"database path holds base64 text of {len(' '.join(lines))} bytes "
                               "where a path belongs"), (name, style)
    assert not dbt_on_path.exists() or calls(dbt_on_path) == []


SQL_ASSET = """\
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: c}
spec:
  - {type: SQL, name: has_rows, query: "SELECT 1"}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: load}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: a}
spec: {connection: wh, onDrift: [{conditions: c, sync: load}]}
"""


def test_a_child_repeating_the_paths_it_was_given_leaves_none_of_them_whole_in_the_error(
        tmp_path, dbt_on_path, duckdb_tool, require_peer):
    # Real folders, longer than a message quotes of a path.
    folders = tmp_path / ("warehouse/" * 30).strip("/")
    project, profiles = folders / "shop", folders / "profiles"
    project.mkdir(parents=True)
    profiles.mkdir()
    shown = {p: str(p)[:256] + "..." for p in (project, profiles)}
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "o.yaml").write_text(
        CONNECTION + f"{{type: dbt, profile: shop, profilesDir: '{profiles}'}}\n---\n"
        "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
        f"spec:\n  type: DBT\n  connection: wh\n  projectDir: '{project}'\n"
        "  env: {FAKE_DBT_EXIT: '2', FAKE_DBT_REPEAT: '1'}\n")
    assert error_of(lambda: _vrel_core.compile_assets("resources", "target")) == (
        "origin expansion failed: dbt compile exited with exit status: 2: compile\n--project-dir\n"
        f"{shown[project]}\n--profile\nshop\n--profiles-dir\n{shown[profiles]}")
    # dbt had them whole.
    assert calls(dbt_on_path) == [["compile", "--project-dir", str(project), "--profile", "shop",
                                   "--profiles-dir", str(profiles)]]

    # The duckdb tool names the database it cannot open.
    require_peer(duckdb_tool)
    database = folders / "missing" / "w.db"
    (tmp_path / "resources" / "o.yaml").write_text(
        CONNECTION + f"{{type: duckdb, path: '{database}'}}\n---\n" + SQL_ASSET)
    _vrel_core.compile_assets("resources", "target")
    message = error_of(lambda: _vrel_core.evaluate_all("target", []))
    assert f'"{str(database)[:256]}..."' in message, message
    assert str(database) not in message


def test_list_dbt_origin_dirs(tmp_path):
    resources = tmp_path / "resources"
    resources.mkdir()
    assert _vrel_core.list_dbt_origin_dirs("resources") == ""
    (resources / "a.yaml").write_text(
        origin("one", "../shop", "m") + "---\n" + origin("two", "../shop", "m") + "---\n"
        + origin("three", "/srv/dbt/x", "m"))
    assert _vrel_core.list_dbt_origin_dirs(resources_dir="resources") == (
        "../shop, ../shop, /srv/dbt/x")
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.list_dbt_origin_dirs("missing")
    assert str(raised.value) == (
        "failed to read assets directory: assets directory not found: missing")


def test_run_dbt_debug(dbt_on_path, monkeypatch):
    assert _vrel_core.run_dbt_debug("proj", "shop", None) is None
    assert _vrel_core.run_dbt_debug(project_dir="proj", profile="shop", target="prod") is None
    assert calls(dbt_on_path) == [
        ["debug", "--project-dir", "proj", "--profile", "shop"],
        ["debug", "--project-dir", "proj", "--profile", "shop", "--target", "prod"],
    ]
    monkeypatch.setenv("FAKE_DBT_EXIT", "2")
    monkeypatch.setenv("FAKE_DBT_STDOUT", "\n profiles.yml file [ERROR not found]\n")
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.run_dbt_debug("proj", "shop", None)
    assert str(raised.value) == "dbt debug failed: profiles.yml file [ERROR not found]"
    with pytest.raises(TypeError):
        _vrel_core.run_dbt_debug("proj", "shop")
    with pytest.raises(TypeError):
        _vrel_core.run_dbt_debug("proj", None, None)


def test_run_dbt_debug_without_dbt(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.run_dbt_debug("proj", "shop", None)
    assert str(raised.value) == "dbt command not found"
