"""The calling convention: arity and keyword checks, argument conversions, library errors."""
import pytest

import _vrel_core


@pytest.mark.parametrize(
    "call",
    [
        lambda: _vrel_core.set_log_level(),
        lambda: _vrel_core.set_log_level("info", "debug"),
        lambda: _vrel_core.set_log_level("info", level="debug"),
        lambda: _vrel_core.set_log_level(levels="info"),
        lambda: _vrel_core.init_log(1),
        lambda: _vrel_core.init_log(level="info"),
        lambda: _vrel_core.load_dbt_profiles(None),
    ],
    ids=["missing", "surplus", "twice", "unknown keyword", "init_log arg", "init_log keyword",
         "load_dbt_profiles arg"],
)
def test_argument_matching_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value", [1, None, b"info", ["info"], 1.5], ids=repr)
def test_text_parameter_takes_only_str(value):
    # Converted before the once-flag is looked at, so this never installs logging here.
    with pytest.raises(TypeError, match="argument 'level': expected str, got "):
        _vrel_core.set_log_level(value)
    with pytest.raises(TypeError, match="argument 'level'"):
        _vrel_core.set_log_level(level=value)


def test_text_without_utf8_form_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        _vrel_core.set_log_level("\udc80")


def test_str_subclass_is_accepted_by_keyword(run_python):
    result = run_python(
        "import _vrel_core\n"
        "class Text(str): pass\n"
        "assert _vrel_core.set_log_level(level=Text('info,nope')) is None\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith("ignoring `nope`: ")
