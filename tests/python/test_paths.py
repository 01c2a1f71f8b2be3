"""Paths and the files behind them: every path argument that holds a NUL character or is empty is
refused before anything is done, and a file the library reads that is a FIFO or has no end (a
link to /dev/zero) ends the call at once with an error that names it."""
import inspect
import json
import os
import socket
import pathlib

import pytest

import _vrel_core
from workspaces import ONE_ASSET
from secret_shapes import piece_of, secret_shapes

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE_DBT = ROOT / "tests" / "tools" / "dbt"

# Each module function that takes a path, with values for all its parameters that the body could
# act on, and the names of its path parameters.
CALLS = [
    ("evaluate_all", dict(target_dir="t", selectors=[], cache_dir="c"),
     ["target_dir", "cache_dir"]),
    ("compile_assets", dict(resources_dir="r", target_dir="t", project_dir="p"),
     ["resources_dir", "target_dir", "project_dir"]),
    ("list_dbt_origin_dirs", dict(resources_dir="r"), ["resources_dir"]),
    ("propose_sync", dict(target_dir="t", selectors=[], sync_type="sync", cache_dir="c"),
     ["target_dir", "cache_dir"]),
    ("execute_sync_proposal", dict(proposal_json="{}", sync_type="sync", cache_dir="c"),
     ["cache_dir"]),
    ("asset_status", dict(target_dir="t", selectors=[], cache_dir="c", db_path="d", logs_dir="l",
                          suspended_dir="s"),
     ["target_dir", "cache_dir", "db_path", "logs_dir", "suspended_dir"]),
    ("export_logs", dict(resources_dir="r"), ["resources_dir"]),
    ("try_export", dict(resources_dir="r", project_dir="p"), ["resources_dir", "project_dir"]),
    ("init_workspace", dict(base_dir="b", vrel_dir="v"), ["base_dir", "vrel_dir"]),
    ("run_dbt_debug", dict(project_dir="p", profile="x", target=None), ["project_dir"]),
    ("write_init_dbt_files", dict(base_dir="b", entries_json="[]"), ["base_dir"]),
    ("serve", dict(resources_dir="r", target_dir="t", selectors=[], cache_dir="c",
                   project_dir="p"),
     ["resources_dir", "target_dir", "cache_dir", "project_dir"]),
    ("serve_halt", dict(target_dir="t"), ["target_dir"]),
    ("list_resources", dict(target_dir="t", kinds=[]), ["target_dir"]),
    ("list_inspections", dict(asset_name="a", target_dir="t", vrel_dir="v"),
     ["target_dir", "vrel_dir"]),
]

PATH_CASES = [
    (function, kwargs, param, value, message)
    for function, kwargs, params in CALLS
    for param in params
    for value, message in (("cut\x00x", "embedded null character in path"), ("", "empty path"))
]


def tree(root):
    """Every path below root, folders included."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_the_table_holds_every_path_parameter_of_the_module():
    named = {(name, p) for name in dir(_vrel_core) if not name.startswith("_")
             for p in inspect.signature(getattr(_vrel_core, name)).parameters
             if p.endswith("_dir") or p.endswith("_path")}
    assert named == {(function, p) for function, _, params in CALLS for p in params}


@pytest.mark.parametrize(
    "function,kwargs,param,value,message", PATH_CASES,
    ids=[f"{c[0]}-{c[2]}-{'nul' if c[3] else 'empty'}" for c in PATH_CASES])
def test_a_path_argument_holding_nul_or_empty_is_refused_before_anything_is_done(
        tmp_path, monkeypatch, function, kwargs, param, value, message):
    # Everything the cut path or the working directory would lead to exists, so a body that ran
    # would find it and act.
    for name in ("cut", "t", "r", "p", "b", "v"):
        (tmp_path / name).mkdir()
    monkeypatch.setenv("PATH", f"{FAKE_DBT}:{os.environ['PATH']}")
    before = tree(tmp_path)
    with pytest.raises(ValueError) as raised:
        getattr(_vrel_core, function)(**{**kwargs, param: value})
    assert raised.value.args == (f"{param}: {message}",)
    assert tree(tmp_path) == before


def test_a_path_argument_of_another_type_is_still_a_type_error():
    with pytest.raises(TypeError):
        _vrel_core.compile_assets("resources", b"target")
    with pytest.raises(TypeError):
        _vrel_core.asset_status("target", [], db_path=1)


def test_a_state_directory_in_vrel_yaml_holding_nul_or_empty_is_refused(tmp_path, isolated_home):
    (tmp_path / "st").mkdir()
    for text, message in (('vrelDir: "st\\0ate"\n', "a path holding a NUL character"),
                          ("vrelDir: ''\n", "an empty path")):
        (tmp_path / "vrel.yaml").write_text(text)
        with pytest.raises(RuntimeError) as raised:
            _vrel_core.asset_status("target", [])
        assert str(raised.value) == (
            f"yaml parse error: vrelDir: invalid value: {message}, expected a directory at line 1 "
            "column 10")
        with pytest.raises(RuntimeError) as raised:
            _vrel_core.export_dry_run()
        assert str(raised.value).startswith("yaml parse error: vrelDir: invalid value: ")
    # Functions that fall back to the default state directory use it, never the cut path.
    (tmp_path / "vrel.yaml").write_text('vrelDir: "st\\0ate"\n')
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "a.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: a}\nspec: {}\n")
    _vrel_core.compile_assets("resources", "target")
    assert _vrel_core.serve_halt("target") == '["a"]'
    assert (isolated_home / ".vrel" / "suspended" / "a.json").is_file()
    assert tree(tmp_path / "st") == []


def test_a_project_dir_entry_holding_nul_or_empty_is_refused(tmp_path):
    (tmp_path / "p").mkdir()
    (tmp_path / "p" / "dbt_project.yml").write_text("name: shop\n")
    (tmp_path / "resources").mkdir()
    for project_dir, message in (("p\x00x", "embedded null character in path"),
                                 ("", "empty path")):
        entries = json.dumps([{"projectDir": project_dir, "profile": "x"}])
        with pytest.raises(RuntimeError) as raised:
            _vrel_core.write_init_dbt_files(str(tmp_path), entries)
        assert str(raised.value) == f"invalid dbt project entry: projectDir: {message}"
    assert tree(tmp_path / "resources") == []


ASSET = "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: a}\nspec: {}\n"


def make_fifo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)


def make_endless(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to("/dev/zero")


def compiled(tmp_path):
    (tmp_path / "resources").mkdir(exist_ok=True)
    (tmp_path / "resources" / "a.yaml").write_text(ASSET)
    _vrel_core.compile_assets("resources", "target")


def origin_project(tmp_path, monkeypatch):
    """A dbt Origin whose stand-in dbt leaves the manifest in place."""
    monkeypatch.setenv("PATH", f"{FAKE_DBT}:{os.environ['PATH']}")
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "o.yaml").write_text(
        "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
        "spec: {type: DBT, connection: wh, projectDir: p, env: {FAKE_DBT_MANIFEST: none}}\n")


# Each place where a file is read: (name, how to prepare the rest, the file, the call, the
# error expected with {path} for the file as the library names it).
PLACES = [
    ("vrel.yaml", lambda tmp, mp: None, "vrel.yaml",
     lambda: _vrel_core.asset_status("target", []), "io error: ./vrel.yaml is not a regular file"),
    ("resource file", lambda tmp, mp: (tmp / "resources").mkdir(), "resources/a.yaml",
     lambda: _vrel_core.compile_assets("resources", "target"),
     "failed to read assets directory: resources/a.yaml is not a regular file"),
    ("graph.json", lambda tmp, mp: (compiled(tmp), (tmp / "target" / "graph.json").unlink()),
     "target/graph.json", lambda: _vrel_core.list_resources("target", []),
     "failed to read assets directory: target/graph.json is not a regular file"),
    ("asset file", lambda tmp, mp: (compiled(tmp), (tmp / "target/assets/a.yaml").unlink()),
     "target/assets/a.yaml", lambda: _vrel_core.evaluate_all("target", ["a"]),
     "compile error: failed to read assets directory: target/assets/a.yaml is not a regular "
     "file"),
    ("suspension record", lambda tmp, mp: compiled(tmp), "suspended/a.json",
     lambda: _vrel_core.asset_status("target", [], cache_dir="cache", db_path="none",
                                     suspended_dir="suspended"),
     "I/O error: suspended/a.json is not a regular file"),
    ("evaluation cache", lambda tmp, mp: compiled(tmp), "cache/a.json",
     lambda: _vrel_core.asset_status("target", [], cache_dir="cache", db_path="none"),
     "I/O error: cache/a.json is not a regular file"),
    ("inspection record", lambda tmp, mp: None, "state/inspections/a/20260301T100000.000Z"
     "_nochange.e1.json", lambda: _vrel_core.list_inspections("a", vrel_dir="state"),
     "I/O error: state/inspections/a/20260301T100000.000Z_nochange.e1.json is not a regular "
     "file"),
    ("profiles.yml", lambda tmp, mp: None, "home/.dbt/profiles.yml",
     lambda: _vrel_core.load_dbt_profiles(), "failed to read profiles.yml: {path} is not a "
     "regular file"),
    ("dbt_project.yml", lambda tmp, mp: (tmp / "resources").mkdir(), "p/dbt_project.yml",
     lambda: _vrel_core.write_init_dbt_files(".", '[{"projectDir": "p", "profile": "x"}]'),
     "I/O error: p/dbt_project.yml is not a regular file"),
    ("manifest", origin_project, "p/target/manifest.json",
     lambda: _vrel_core.compile_assets("resources", "target"),
     "failed to read assets directory: p/target/manifest.json is not a regular file"),
]


@pytest.mark.parametrize("make", [make_fifo, make_endless], ids=["fifo", "endless"])
@pytest.mark.parametrize("name,prepare,file,call,expected", PLACES, ids=[p[0] for p in PLACES])
def test_a_file_that_is_not_regular_ends_the_call_at_once_naming_it(
        tmp_path, monkeypatch, make, name, prepare, file, call, expected):
    prepare(tmp_path, monkeypatch)
    make(tmp_path / file)
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == expected.format(path=tmp_path / file)


def make_socket(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(os.path.relpath(path))  # relative: a socket's name is short


# A socket cannot be opened as a file ("No such device or address"): the text names the file.
@pytest.mark.parametrize("name,prepare,file,call,expected", PLACES, ids=[p[0] for p in PLACES])
def test_a_socket_where_a_file_is_read_ends_the_call_naming_it(
        tmp_path, monkeypatch, name, prepare, file, call, expected):
    prepare(tmp_path, monkeypatch)
    make_socket(tmp_path / file)
    code = " (os error 6)" if "assets directory" in expected else ""
    reason = ": No such device or address" + code
    if name == "manifest":  # the manifest reader words its failures so
        expected = expected.replace(": p/", ": failed to read p/")
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == expected.replace(" is not a regular file", reason).format(
        path=tmp_path / file)


@pytest.mark.parametrize("make", [make_fifo, make_endless], ids=["fifo", "endless"])
def test_try_export_never_raises_for_a_vrel_yaml_that_is_not_regular(tmp_path, make):
    make(tmp_path / "vrel.yaml")
    assert _vrel_core.try_export() is None


def with_state_dir(key, call):
    """Runs `call` with `key` as vrel.yaml's state directory."""
    pathlib.Path("vrel.yaml").write_text(f"vrelDir: {json.dumps(key)}\n")
    try:
        return call()
    finally:
        os.remove("vrel.yaml")


# Each call that makes folders from a value it is given or reads, with the value in the place.
FOLDER_CALLS = [
    ("compile_assets' target_dir", lambda key: _vrel_core.compile_assets("resources", key)),
    ("serve's target_dir", lambda key: _vrel_core.serve("resources", key, [])),
    ("evaluate_all's cache_dir", lambda key: _vrel_core.evaluate_all("target", [], cache_dir=key)),
    ("init_workspace's base_dir", lambda key: _vrel_core.init_workspace(base_dir=key)),
    # Refused before its resources folder is made too.
    ("init_workspace's vrel_dir", lambda key: _vrel_core.init_workspace(base_dir="fresh",
                                                                        vrel_dir=key)),
    ("vrelDir, for serve_halt", lambda key: with_state_dir(key, lambda: _vrel_core.serve_halt(
        "target"))),
    ("vrelDir, for evaluate_all", lambda key: with_state_dir(key, lambda: _vrel_core.evaluate_all(
        "target", []))),
]


def test_a_key_written_where_a_folder_belongs_is_refused_and_never_made_into_one(tmp_path):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "a.yaml").write_text(ONE_ASSET)
    _vrel_core.compile_assets("resources", "target")
    keys = [(name, text) for name, text, kind in secret_shapes() if " key body" in name]
    assert len(keys) == 20
    for name, key in keys:
        for call_name, call in FOLDER_CALLS:
            with pytest.raises(RuntimeError) as raised:
                call(key)
            message = str(raised.value)
            assert " where a path belongs" in message and "base64 text of " in message, (
                call_name, name, message)
            assert piece_of(message, key) is None, (call_name, name, message)
            named = [p for p in tmp_path.rglob("*") if piece_of(str(p), key) is not None]
            assert named == [], (call_name, name)
    assert not (tmp_path / "fresh").exists()
