"""list_resources over a compiled target, and its text."""
import json
import os

import pytest

import _vrel_core

TARGET = os.path.join(os.path.dirname(__file__), "..", "fixtures", "ls", "target")


def test_lists_every_section_as_compact_json():
    text = _vrel_core.list_resources(TARGET, [])
    assert " " not in text
    listing = json.loads(text)
    assert list(listing) == ["assets", "connections", "conditions", "syncs"]
    assert [a["name"] for a in listing["assets"]] == ["a_orders", "b_raw", "c_local", "d_events"]
    assert list(listing["assets"][0]) == ["name", "labels", "upstreams", "autoSync", "onDrift"]
    assert listing["connections"] == [{"name": "analytics"}, {"name": "wh"}]
    assert listing["syncs"] == [{"name": "load"}, {"name": "rebuild"}]


def test_kinds_pick_sections_and_the_text_shows_them():
    text = _vrel_core.list_resources(target_dir=TARGET, kinds=("Connection", "SYNC"))
    assert _vrel_core.format_ls_text(text) == (
        "Connections\nNAME     \nanalytics\nwh       \n\nSyncs\nNAME   \nload   \nrebuild\n"
    )


def test_errors():
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.list_resources(TARGET, ["asset", "Assets"])
    assert raised.value.args == (
        "invalid kind filter: 'Assets'. Valid values: Asset, Connection, Conditions, Sync",
    )
    with pytest.raises(RuntimeError, match=r"^failed to read assets directory: "):
        _vrel_core.list_resources("missing", [])
    with pytest.raises(TypeError):
        _vrel_core.list_resources(TARGET, "asset")
    with pytest.raises(TypeError):
        _vrel_core.list_resources(TARGET)
