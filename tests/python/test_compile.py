"""compile_assets end to end on a small workspace."""
import json

import pytest

import _vrel_core

ASSETS = """\
apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: wh}
spec: {type: duckdb, path: wh.duckdb}
---
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: present}
spec:
  - {type: Command, name: present, run: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: load}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: raw}
spec: {connection: wh, onDrift: [{conditions: present, sync: load}]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: mart}
spec: {connection: wh, upstreams: [raw]}
"""


@pytest.fixture
def workspace(tmp_path):
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "assets.yaml").write_text(ASSETS)
    return tmp_path


def test_compiles_and_returns_the_sorted_summary(workspace):
    summary = _vrel_core.compile_assets("resources", "target")
    assert summary == '{"edges":1,"nodes":2,"target":"target"}'
    assert (workspace / "target" / "assets" / "raw.yaml").is_file()
    graph = json.loads((workspace / "target" / "graph.json").read_text())
    assert graph["edges"] == [{"from": "raw", "to": "mart"}]


def test_export_section_of_the_project_adds_the_export_resources(workspace):
    (workspace / "vrel.yaml").write_text("export:\n  connection: wh\n  dataset: logs\n")
    plain = json.loads(_vrel_core.compile_assets("resources", "t1"))
    with_export = json.loads(_vrel_core.compile_assets("resources", "t2", project_dir="."))
    assert with_export["nodes"] > plain["nodes"]


@pytest.mark.parametrize(
    "files,message",
    [
        ({"vrel.yaml": "lockTtlSeconds: [\n"}, "yaml parse error: "),
        ({"resources/bad.yaml": "kind: Asset\n"}, "failed to parse YAML: "),
        ({"resources/extra.yaml": ASSETS.split("---")[3]}, "duplicate"),
    ],
)
def test_errors_arrive_as_runtime_error(workspace, files, message):
    for name, text in files.items():
        (workspace / name).write_text(text)
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.compile_assets("resources", "target", project_dir=".")
    assert message in str(raised.value)


def test_arguments_are_converted_strictly(workspace):
    with pytest.raises(TypeError):
        _vrel_core.compile_assets(b"resources", "target")
    with pytest.raises(TypeError):
        _vrel_core.compile_assets("resources", "target", project_dir=1)
