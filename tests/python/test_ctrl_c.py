"""Ctrl-C during the calls that evaluate conditions, sent as a terminal sends it: SIGINT to the
whole process group of a child interpreter that runs in a session of its own. The call raises
KeyboardInterrupt at once, the condition it was running is gone, and no cache entry records the
interrupted evaluation as a drift."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import _vrel_core
from conftest import MODULE_DIR, process_ended

WATCHDOG = 60

# The condition is slow once the file `slow` exists: it notes its pid and sleeps far longer than
# the watchdog, so only the interrupt can end the call in time.
RESOURCES = """\
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: waits}
spec:
  - type: Command
    name: waits
    run: ["sh", "-c", "test -f slow || exit 0; echo $$ > condition.pid; exec sleep 600"]
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: noop}
spec:
  run: {type: Command, args: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: slow}
spec: {onDrift: [{conditions: waits, sync: noop}]}
"""

CALLS = {
    "evaluate_all": "m.evaluate_all('target', [], cache_dir='cache')",
    "propose_sync": "m.propose_sync('target', [], 'sync', cache_dir='cache')",
    # The step runs and ends; the evaluation after it is what the interrupt meets.
    "execute_sync_proposal": "m.execute_sync_proposal(proposal, 'sync', cache_dir='cache')",
}


def wait_until(what, done, child):
    deadline = time.monotonic() + WATCHDOG
    while not done():
        assert child.poll() is None, f"the call ended before {what}: {child.communicate()}"
        assert time.monotonic() < deadline, f"no {what} within {WATCHDOG}s"
        time.sleep(0.02)


@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_at_the_terminal_interrupts_the_call_and_records_nothing(
    call, tmp_path, compile_resources
):
    target = compile_resources(RESOURCES)
    proposal = json.loads(_vrel_core.propose_sync(target, [], "sync"))[0]
    (tmp_path / "slow").touch()
    code = (
        "import json, sys\n"
        "import _vrel_core as m\n"
        "proposal = json.dumps(json.loads(sys.argv[1]))\n"
        "try:\n"
        f"    print('returned', {CALLS[call]})\n"
        "except KeyboardInterrupt:\n"
        "    print('KeyboardInterrupt')\n"
    )
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    child = subprocess.Popen(
        [sys.executable, "-c", code, json.dumps(proposal)], cwd=tmp_path, env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        pid_file = tmp_path / "condition.pid"
        wait_until("the condition", lambda: pid_file.exists() and pid_file.read_text().strip(),
                   child)
        condition = int(pid_file.read_text())

        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=WATCHDOG)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert (child.returncode, out) == (0, "KeyboardInterrupt\n"), err
    assert "Traceback" not in err
    assert process_ended(condition)
    assert not (tmp_path / "cache" / "slow.json").exists()
    # The lock of the sync that ran went back.
    assert not list((tmp_path / "home").glob("**/locks/*"))
