"""Logging set-up: one installation per process, so every case runs in a child interpreter."""
import pytest

BAD_LEVEL = "invalid level `loud`, expected one of off, error, warn, info, debug, trace"


@pytest.mark.parametrize(
    "env_level,code,stderr",
    [
        (None, "m.set_log_level('info,x=loud, debug')", f"ignoring `x=loud`: {BAD_LEVEL}\n"),
        (None, "m.set_log_level('loud,=warn')",
         f"ignoring `loud`: {BAD_LEVEL}\nignoring `=warn`: missing module path before `=`\n"),
        (None, "m.set_log_level('info,loud'); m.set_log_level('loud')",
         f"ignoring `loud`: {BAD_LEVEL}\n"),
        ("info,loud", "m.init_log()", ""),
        ("", "m.init_log()", ""),
        (None, "m.init_log(); m.set_log_level('loud')", ""),
        ("debug", "m.init_log(); m.init_log(); m.set_log_level('trace,loud')", ""),
    ],
    ids=["lenient", "every bad directive", "second set_log_level", "strict falls back silently",
         "empty environment value", "init_log first", "repeated calls"],
)
def test_directive_errors_reported_only_by_the_first_set_log_level(
    run_python, env_level, code, stderr
):
    env = {} if env_level is None else {"VREL_LOG_LEVEL": env_level}
    result = run_python(
        "import _vrel_core as m\n"
        f"{code}\n"
        "assert m.init_log() is None and m.set_log_level('x') is None\n",
        env=env,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert result.stderr == stderr


def test_wrong_type_refused_after_set_up(run_python):
    result = run_python(
        "import _vrel_core as m\n"
        "m.init_log()\n"
        "try:\n"
        "    m.set_log_level(1)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "argument 'level': expected str, got int\n"
