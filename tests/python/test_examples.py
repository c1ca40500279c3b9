"""Every example that scripts/run runs, run as it runs them (scripts/examples,
which restarts the server halfway through the C++ subscribe example), and
the Python subscribe example's table read as the README explains it."""

import re
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, ROOT, child_environment
from default_signals import default_signals

EXAMPLES = ROOT / "examples" / "python"


def run_example(name, server, timeout):
    child = subprocess.run([sys.executable, str(EXAMPLES / name), server.endpoint], capture_output=True, text=True,
                           timeout=timeout, env=child_environment())
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout


# 48 rounds of subscribing and publishing, some 15 s with every core busy;
# the bound leaves room for a sanitizer build.
@pytest.mark.timeout(600)
def test_every_subscriber_reads_the_value_held_then_the_one_published(own_server):
    # The example is a process of its own: its first subscribers are made
    # while its connection is still coming up, the later ones on a
    # connection that is up; polling subscribers read once at their start.
    out = run_example("subscribe_every_structure.py", own_server, timeout=540)
    rows = [line for line in out.splitlines() if " listener " in line]
    assert len(rows) == 48, out
    counts = [re.search(r"readDataEvents (\d+) event\(s\)", row).group(1) for row in rows]
    assert counts == ["2"] * 48, out



# What scripts/run runs after its build: every example against m2-server,
# some 30 s on an idle machine; the bound leaves room for a sanitizer build
# on a busy one. The main command cannot fail where this passes.
@pytest.mark.timeout(1500)
def test_every_example_that_the_main_command_runs_passes_through_the_server_restart():
    child = subprocess.run(default_signals([ROOT / "scripts" / "examples", BUILD_DIR]), capture_output=True,
                           text=True, timeout=1440, env=child_environment())
    out = child.stdout + child.stderr
    assert child.returncode == 0, out
    for summary in ("all 24 structures published and read back", "all 24 structures published from Python",
                    "every structure received by listener, notifier and readDataEvents",
                    "loss seen by 48 of 48 queued subscribers",
                    "every subscriber received every sample, through the restart",
                    "184 calls: sync and async services, sync and async clients"):
        assert summary in out, out
    assert out.count("all 23 methods answered as the server's rule says, sync and async") == 2, out
