"""The text renderings, called from Python: results, errors as RuntimeError, argument kinds."""
import pytest

import _vrel_core

RENDERERS = [
    _vrel_core.format_evaluate_text,
    _vrel_core.format_status_text,
    _vrel_core.format_ls_text,
    _vrel_core.format_inspect_text,
]


def test_evaluate_and_status_tables():
    text = _vrel_core.format_evaluate_text('[{"assetName":"注文","ready":true}]')
    # The column is as wide as the name's six bytes and filled to that many characters.
    assert text == "ASSET   READY\n注文      true \n"
    assert _vrel_core.format_status_text(json_str="[]") == "ASSET  READY  SUSPENDED\n"
    assert _vrel_core.format_status_text('[{"asset":"a","suspended":{"reason":"r"}}]') == (
        "ASSET  READY  SUSPENDED\na      null   reason=r \n"
    )


def test_listing_and_inspection_texts():
    assert _vrel_core.format_ls_text('{"syncs":[{"name":"s"}]}') == "Syncs\nNAME\ns   \n"
    empty = '{"assets":[],"connections":[],"conditions":[],"syncs":[]}'
    assert _vrel_core.format_ls_text(empty) == ""
    assert _vrel_core.format_inspect_text("[]") == "No inspections found."


NOT_A_LISTING = "expected JSON object with assets, connections, conditions or syncs"


# JSON of a shape no function returns is refused, not shown as rows of null or as nothing.
@pytest.mark.parametrize(
    "render,json_str,message",
    [
        (
            _vrel_core.format_evaluate_text,
            "[1,2,{}]",
            "expected JSON array of objects: element 0 is a number",
        ),
        (
            _vrel_core.format_status_text,
            '[{"asset":"a"},"b"]',
            "expected JSON array of objects: element 1 is a string",
        ),
        (_vrel_core.format_ls_text, "[]", NOT_A_LISTING),
        (_vrel_core.format_ls_text, '"assets"', NOT_A_LISTING),
        (_vrel_core.format_ls_text, '{"nodes":[]}', NOT_A_LISTING),
        (_vrel_core.format_ls_text, '{"assets":{}}', "assets: expected JSON array"),
        (
            _vrel_core.format_ls_text,
            '{"syncs":[null]}',
            "syncs: expected JSON array of objects: element 0 is null",
        ),
        (
            _vrel_core.format_inspect_text,
            "[1]",
            "invalid type: integer `1`, expected struct SyncInspection at line 1 column 2",
        ),
    ],
)
def test_input_of_another_shape_is_refused(render, json_str, message):
    with pytest.raises(RuntimeError) as raised:
        render(json_str)
    assert raised.value.args == (message,)


@pytest.mark.parametrize(
    "render,json_str,message",
    [
        (
            _vrel_core.format_evaluate_text,
            "[] x",
            "invalid JSON: trailing characters at line 1 column 4",
        ),
        (_vrel_core.format_status_text, '{"assets":[]}', "expected JSON array"),
        (
            _vrel_core.format_ls_text,
            "{",
            "invalid JSON: EOF while parsing an object at line 1 column 1",
        ),
        (
            _vrel_core.format_inspect_text,
            "{}",
            "invalid type: map, expected a sequence at line 1 column 0",
        ),
    ],
)
def test_errors_are_runtime_errors_with_the_message(render, json_str, message):
    with pytest.raises(RuntimeError) as raised:
        render(json_str)
    assert type(raised.value) is RuntimeError
    assert raised.value.args == (message,)


@pytest.mark.parametrize("render", RENDERERS)
def test_only_a_str_is_accepted(render):
    for argument in (b"[]", None, ["[]"]):
        with pytest.raises(TypeError):
            render(argument)
    with pytest.raises(TypeError):
        render()
