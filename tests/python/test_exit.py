"""How a script ends while one of its subscribers' listeners never returns:
each case runs in a child process with its own time limit, since a wait
without a bound at exit hangs the process."""

import select
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import SERVER_PROGRAM, child_environment

# The exit waits 1 s for deliveries into Python and 1 s for the transport's
# threads; this leaves room for a loaded machine, and none for a wait of 5 s.
EXIT_BOUND = 6.0

SCRIPT = textwrap.dedent(f"""
    import ctypes, datetime, signal, subprocess, sys, threading, time
    import Tavrin, vedovezu

    def end_with_parent():
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    server = subprocess.Popen([{str(SERVER_PROGRAM)!r}, "--port", "0"], stdout=subprocess.PIPE, text=True,
                              preexec_fn=end_with_parent)
    endpoint = server.stdout.readline().split()[-1]
    mode, stuck = sys.argv[1], sys.argv[2]

    M = Tavrin.M2Types.M2FloatValue0
    uri = endpoint + "#ns=1;s=M2FloatValue0"
    factory = vedovezu.WexFactory()
    properties = {{"opc.ps.pollingPeriodMs": "10"}}
    if mode == "poll":
        properties["opc.ps.usePollSubscriber"] = "1"
    subscriber = M.staticGetSubscriber(factory, uri, vedovezu.PsQoSList(), properties)
    publisher = M.staticGetPublisher(factory, uri, vedovezu.PsQoSList(), {{}})

    inside = threading.Event()
    never = threading.Event()
    def listener(s, e):
        inside.set()
        if stuck == "waiting":
            never.wait()
        else:
            while True:
                pass
    subscription = M.staticSubscribeAsync(subscriber, M.staticGetDataEventFilter(), listener)
    sample = subscriber.createDataEntity()
    value = 0.0
    until = time.monotonic() + 30
    while time.monotonic() < until:
        value += 1
        sample.setValue0(value)
        publisher.publish(sample, datetime.timedelta(seconds=5))
        if inside.wait(0.05):
            break
    assert inside.is_set(), f"the listener was not called in 30 s, {{value:.0f}} values published"
    print("leaving", flush=True)
""")


@pytest.mark.parametrize("stuck", ["waiting", "spinning"])
@pytest.mark.parametrize("mode", ["poll", "monitored"])
def test_a_script_whose_listener_never_returns_ends_with_status_zero_soon(mode, stuck):
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, mode, stuck], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_environment())
    try:
        # The script gives up by itself after 30 s of publishing; this bound
        # only keeps a script stuck before that from stopping the suite.
        if not select.select([child.stdout], [], [], 120)[0]:
            child.kill()
            pytest.fail("the script said nothing in 120 s: " + child.communicate()[1][-4000:])
        line = child.stdout.readline()
        left = time.monotonic()
        assert line == "leaving\n", child.communicate(timeout=30)[1]
        try:
            _, errors = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the script did not end in 30 s")
        took = time.monotonic() - left
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, errors
    assert took < EXIT_BOUND, f"the exit took {took:.1f} s"
