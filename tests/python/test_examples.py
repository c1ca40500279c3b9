"""The Python subscribe example that scripts/run runs, run as it runs it
against a server of its own, and its table read as the README explains
it."""

import re
import subprocess
import sys

import pytest

from conftest import ROOT, child_environment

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

