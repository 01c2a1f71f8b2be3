"""init_workspace and write_init_dbt_files in a temporary directory."""
import json

import pytest

import _vrel_core


def test_init_workspace_defaults_to_the_current_directory_and_home(isolated_home, tmp_path):
    assert _vrel_core.init_workspace() is None
    assert (tmp_path / "resources").is_dir()
    state = isolated_home / ".vrel"
    assert (state / "config.yaml").read_text() == "backend:\n  type: local\n"
    assert (state / "logs.db").is_file()
    assert (state / "watermarks").is_dir()
    # A second run changes nothing.
    _vrel_core.init_workspace(".", None)
    assert (state / "config.yaml").read_text() == "backend:\n  type: local\n"


def test_init_workspace_with_a_state_directory(tmp_path, isolated_home):
    _vrel_core.init_workspace(base_dir=str(tmp_path / "ws"), vrel_dir=str(tmp_path / "state"))
    assert (tmp_path / "ws" / "resources").is_dir()
    assert (tmp_path / "state" / "logs.db").is_file()
    assert not (isolated_home / ".vrel").exists()


def test_init_workspace_errors(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.init_workspace(".", str(tmp_path / "file" / "state"))
    assert raised.value.args == (f"I/O error: {tmp_path}/file/state: Not a directory",)
    with pytest.raises(TypeError):
        _vrel_core.init_workspace(vrel_dir=1)


def test_write_init_dbt_files(tmp_path):
    (tmp_path / "resources").mkdir()
    (tmp_path / "shop").mkdir()
    (tmp_path / "shop" / "dbt_project.yml").write_text("name: shop\n")
    entries = json.dumps([{"projectDir": "shop", "profile": "yes", "target": None}])
    result = _vrel_core.write_init_dbt_files(str(tmp_path), entries)
    assert result == (
        f'{{"connectionPath":"{tmp_path}/resources/connection.yaml",'
        f'"originPath":"{tmp_path}/resources/origin.yaml"}}'
    )
    # A name that would read back as a boolean is quoted.
    assert "  profile: 'yes'\n" in (tmp_path / "resources" / "connection.yaml").read_text()
    assert (tmp_path / "resources" / "origin.yaml").read_text().endswith("  projectDir: shop\n")
    # A second run leaves both files alone.
    assert _vrel_core.write_init_dbt_files(str(tmp_path), entries) == (
        '{"connectionPath":null,"originPath":null}'
    )


@pytest.mark.parametrize(
    "entries,message",
    [
        ('[{"profile":"p"}]', "missing field `projectDir` at line 1 column 16"),
        ("{}", "invalid type: map, expected a sequence at line 1 column 0"),
        ('[{"projectDir":"nowhere","profile":"p"}]', "dbt_project.yml not found in nowhere"),
        (
            '[{"projectDir":"nowhere","profile":""}]',
            "invalid dbt project entry: project nowhere: invalid spec for kind Connection: "
            "metadata.name must not be empty",
        ),
    ],
)
def test_write_init_dbt_files_errors(tmp_path, entries, message):
    (tmp_path / "resources").mkdir()
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.write_init_dbt_files(str(tmp_path), entries)
    assert raised.value.args == (message,)
    assert list((tmp_path / "resources").iterdir()) == []


def test_write_init_dbt_files_refuses_an_origin_name_a_resource_file_defines(tmp_path):
    resources = tmp_path / "resources"
    resources.mkdir()
    mine = (
        "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: shop}\n"
        "spec: {type: DBT, connection: wh, projectDir: other}\n"
    )
    (resources / "mine.yaml").write_text(mine)
    (tmp_path / "shop").mkdir()
    (tmp_path / "shop" / "dbt_project.yml").write_text("name: shop\n")
    entries = json.dumps([{"projectDir": "shop", "profile": "p"}])
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.write_init_dbt_files(str(tmp_path), entries)
    assert raised.value.args == (
        f"invalid dbt project entry: project shop gives the Origin name 'shop', which "
        f"{resources} already defines",
    )
    assert [p.name for p in resources.iterdir()] == ["mine.yaml"]
