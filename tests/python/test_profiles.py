"""load_dbt_profiles over a temporary home directory."""
import json

import pytest

import _vrel_core

PROFILES = """\
zeta:
  target: prod
  outputs:
    prod: {type: duckdb, path: z.db}
    dev: {type: duckdb, path: z-dev.db}
analytics:
  target: dev
  outputs:
    dev: {type: bigquery, project: p}
"""


def write_profiles(home, text):
    (home / ".dbt").mkdir()
    (home / ".dbt" / "profiles.yml").write_text(text)


def test_lists_profiles_sorted_in_compact_json(isolated_home):
    write_profiles(isolated_home, PROFILES)
    text = _vrel_core.load_dbt_profiles()
    assert text == (
        '{"profiles":[{"defaultTarget":"dev","name":"analytics","targets":["dev"]},'
        '{"defaultTarget":"prod","name":"zeta","targets":["dev","prod"]}]}'
    )
    assert json.loads(text)["profiles"][1]["targets"] == ["dev", "prod"]


def test_missing_file_raises_runtime_error_with_the_path(isolated_home):
    with pytest.raises(RuntimeError) as raised:
        _vrel_core.load_dbt_profiles()
    assert raised.value.args == (f"profiles.yml not found at {isolated_home}/.dbt/profiles.yml",)
    assert type(raised.value) is RuntimeError


def test_unparsable_file_raises_runtime_error(isolated_home):
    write_profiles(isolated_home, "a: [unclosed\n")
    with pytest.raises(RuntimeError, match=r"^failed to parse profiles.yml: "):
        _vrel_core.load_dbt_profiles()
