"""A server that stops reading: frozen, with its socket full of a script's
large writes. A publish with a timeout and a synchronous call end by their
own timeouts, a publish with timeout 0 returns at once, and the script ends
soon after its last line, all while the server stays frozen. The script
runs in a child process with a time limit, since a wait for a frozen server
hangs it."""

import json
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import SERVER_PROGRAM, child_environment

# The exit waits 1 s for the transport's threads; this leaves room for a
# loaded machine, and none for a wait as long as the freeze.
EXIT_BOUND = 6.0

SCRIPT = textwrap.dedent(f"""
    import ctypes, datetime, json, os, signal, subprocess, sys, time
    import Tavrin, vedovezu

    def end_with_parent():
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    def frozen(pid):
        for task in os.listdir(f"/proc/{{pid}}/task"):
            with open(f"/proc/{{pid}}/task/{{task}}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] not in "Tt":
                    return False
        return True

    server = subprocess.Popen([{str(SERVER_PROGRAM)!r}, "--port", "0"], stdout=subprocess.PIPE, text=True,
                              preexec_fn=end_with_parent)
    endpoint = server.stdout.readline().split()[-1]
    M2 = Tavrin.M2Types
    factory = vedovezu.WexFactory()

    def publisher(name):
        return getattr(M2, name).staticGetPublisher(factory, endpoint + "#ns=1;s=" + name, vedovezu.PsQoSList(), {{}})

    small = publisher("M2FloatValue0")
    large = publisher("M2StringVector15")
    qos = vedovezu.RrQoSList()
    qos.append(vedovezu.ReplyTime(datetime.timedelta(milliseconds=500)))
    client = M2.OpRpcSystemStop.OpRpcSystemStopSync.staticGetClient(
        factory, endpoint + "#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop", qos, {{}})
    value = small.createDataEntity()
    small.publish(value, datetime.timedelta(seconds=30))
    assert client.RPC_Stop(True) is True

    server.send_signal(signal.SIGSTOP)
    while not frozen(server.pid):
        time.sleep(0.001)
    took = {{}}
    sample = large.createDataEntity()
    sample.setValue0(["x" * (512 * 1024)] * 15)
    started = time.monotonic()
    for _ in range(4):
        large.publish(sample, datetime.timedelta(0))
    took["four large publishes, timeout 0"] = time.monotonic() - started

    started = time.monotonic()
    try:
        small.publish(value, datetime.timedelta(milliseconds=500))
        took["publish, timeout 500 ms"] = "answered"
    except vedovezu.TimeoutException:
        took["publish, timeout 500 ms"] = time.monotonic() - started

    started = time.monotonic()
    try:
        client.RPC_Stop(True)
        took["call, reply time 500 ms"] = "answered"
    except vedovezu.TimeoutException:
        took["call, reply time 500 ms"] = time.monotonic() - started
    assert frozen(server.pid), "the server ran again"
    print(json.dumps(took), flush=True)
""")


def test_a_frozen_server_holds_no_call_past_its_timeout_nor_the_script_past_its_end():
    child = subprocess.Popen([sys.executable, "-c", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=child_environment())
    try:
        # Every wait of the script against the frozen server is bounded by
        # its own timeout; 60 s is a loaded machine's worst, and nothing a
        # freeze that lasts until the script ends would keep.
        line = ""
        deadline = time.monotonic() + 60
        while not line and time.monotonic() < deadline and child.poll() is None:
            line = child.stdout.readline()
        left = time.monotonic()
        if not line:
            child.kill()
            pytest.fail("the script did not get through its calls: " + child.communicate()[1][-4000:])
        took = json.loads(line)
        try:
            _, errors = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the script did not end in 30 s after its last line")
        ended = time.monotonic() - left
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, errors
    assert took["publish, timeout 500 ms"] != "answered"
    assert took["call, reply time 500 ms"] != "answered"
    assert ended < EXIT_BOUND, f"the exit took {ended:.1f} s"
