"""A selector that picks nothing or does not parse, as each module function that selects compiled
assets reports it: selection's own text once, behind the caller's own prefix."""
import pytest

import _vrel_core
from workspaces import ONE_ASSET

# Each caller with the prefix its errors carry.
CALLERS = {
    "evaluate_all": ("compile error: ", lambda s: _vrel_core.evaluate_all("target", s)),
    "evaluate_all dry run": (
        "compile error: ",
        lambda s: _vrel_core.evaluate_all("target", s, dry_run=True),
    ),
    "propose_sync": ("compile error: ", lambda s: _vrel_core.propose_sync("target", s, "sync")),
    "asset_status": ("", lambda s: _vrel_core.asset_status("target", s)),
    "serve": ("compile error: ", lambda s: _vrel_core.serve("resources", "target", s)),
}

SELECTIONS = [
    (["nomatch"], "asset 'nomatch' not found in graph"),
    (["raw", "label:team=data"], "asset 'label:team=data' not found in graph"),
    (["a,,b"], "invalid selector: selector must not contain empty parts"),
    ([""], "invalid selector: selector must not be empty"),
]


@pytest.fixture
def compiled(compile_resources):
    return compile_resources(ONE_ASSET)


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("selectors,text", SELECTIONS, ids=[t for _, t in SELECTIONS])
def test_the_selection_text_is_given_once(compiled, caller, selectors, text):
    prefix, call = CALLERS[caller]
    with pytest.raises(RuntimeError) as raised:
        call(selectors)
    assert raised.value.args == (prefix + text,)
