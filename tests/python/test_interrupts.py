"""Ctrl-C during a blocking call: every kind of call that waits (a
synchronous call, a future's waits, a publish with a timeout, the waits of
subscribers) ends with KeyboardInterrupt soon after SIGINT, long before its
own time runs out, and the script exits as Python exits on Ctrl-C."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import child_environment, ignoring
from default_signals import default_signals

LONG = 60  # seconds every blocking call below would wait without Ctrl-C
BOUND = 20  # seconds within which an interrupted child must have ended

PRELUDE = textwrap.dedent(f"""\
    import datetime, sys, time
    import Tavrin, vedovezu
    M = Tavrin.M2Types
    endpoint = sys.argv[1]
    LONG = datetime.timedelta(seconds={LONG})

    def rr_client(variant, reply=LONG):
        qos = vedovezu.RrQoSList()
        qos.append(vedovezu.ReplyTime(reply))
        uri = f"{{endpoint}}#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop"
        sub = getattr(M.OpRpcSystemStop, "OpRpcSystemStop" + variant)
        return getattr(sub, "staticGetClient")(vedovezu.WexFactory(), uri, qos, {{}})

    topic = M.M2FloatValue0
    topic_uri = f"{{endpoint}}#ns=1;s=M2FloatValue0"
    factory = vedovezu.WexFactory()
    def ps_list():
        return vedovezu.PsQoSList()
    """)

# name: (set-up, which leaves the connection up; the blocking call; whether
# the server is frozen before the call, so that no reply can come)
CASES = {
    "sync call": ("client = rr_client('Sync'); assert client.RPC_Stop(True) in (True, False)",
                  "client.RPC_Stop(True)", True),
    "future get": ("client = rr_client('Async'); client.RPC_Stop(True).get()",
                   "client.RPC_Stop(True).get()", True),
    "future wait": ("client = rr_client('Async'); client.RPC_Stop(True).get()",
                    "client.RPC_Stop(True).wait()", True),
    "future wait_for": ("client = rr_client('Async'); client.RPC_Stop(True).get()",
                        "client.RPC_Stop(True).wait_for(LONG)", True),
    "publish with timeout": (
        "publisher = topic.staticGetPublisher(factory, topic_uri, ps_list(), {});"
        " sample = topic.staticGetSubscriber(factory, topic_uri, ps_list(), {}).createDataEntity();"
        " publisher.publish(sample, datetime.timedelta(seconds=10))",
        "publisher.publish(sample, LONG)", True),
    "readDataEvents": ("subscriber = topic.staticGetSubscriber(factory, topic_uri, ps_list(), {})",
                       "subscriber.readDataEvents(topic.staticGetDataEventFilter(), 0, LONG)", False),
    "poll": ("subscriber = topic.staticGetSubscriber(factory, topic_uri, ps_list(), {})",
             "subscriber.poll(0, LONG)", False),
    "readMostRecent": ("mrv = topic.staticGetMrvSubscriber(factory, topic_uri, ps_list(), {})",
                       "mrv.readMostRecent(LONG)", False),
}


def main_thread_state(pid):
    """The scheduler state letter of the main thread of process `pid`."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as stat:
            text = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rindex(")") + 2]


class Child:
    """A Python script in a child process, driven line by line: it says
    what it has reached on its standard output and waits for a line on its
    standard input where the test has something to do. It starts with
    SIGINT at its default, as a script started from a shell does, whatever
    the test run inherited."""

    def __init__(self, script, endpoint):
        self.process = subprocess.Popen(default_signals([sys.executable, "-c", script, endpoint]),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=child_environment())
        self.stderr = []
        self._reader = threading.Thread(target=lambda: self.stderr.append(self.process.stderr.read()), daemon=True)
        self._reader.start()

    def expect(self, marker, timeout=30.0):
        """Waits for the line `marker` (a generous bound: set-up connects)."""
        lines = []
        done = threading.Event()

        def read():
            lines.append(self.process.stdout.readline().strip())
            done.set()

        threading.Thread(target=read, daemon=True).start()
        if not done.wait(timeout) or lines[0] != marker:
            self.kill()
            pytest.fail(f"child did not say {marker!r}: {lines} {''.join(self.stderr)}")

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def wait_blocked(self, timeout=30.0):
        """Returns once the child's main thread sleeps in the kernel: it is
        inside the call (Python running bytecode shows it running)."""
        deadline = time.monotonic() + timeout
        seen = 0
        while seen < 3:
            state = main_thread_state(self.process.pid)
            seen = seen + 1 if state == "S" else 0
            if time.monotonic() > deadline:
                self.kill()
                pytest.fail(f"child's main thread never blocked (state {state})")
            time.sleep(0.02)

    def finish(self, timeout):
        """Waits for the end; returns (status, stdout, stderr)."""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"child still running {timeout} s after SIGINT: {''.join(self.stderr)}")
        out = self.process.stdout.read()
        self._reader.join(10)
        return self.process.returncode, out, "".join(self.stderr)

    def kill(self):
        self.process.kill()
        self.process.wait()


def interrupt_script(setup, call):
    return PRELUDE + textwrap.dedent(f"""\
        {setup}
        print("ready", flush=True)
        sys.stdin.readline()
        print("calling", flush=True)
        {call}
        print("returned", flush=True)
        """)


def interrupt(server, name, inherited=()):
    """Runs case `name` in a child started while this process ignores the
    signals `inherited`; checks that SIGINT ended the call."""
    setup, call, freeze = CASES[name]
    with ignoring(*inherited):
        child = Child(interrupt_script(setup, call), server.endpoint)
    child.expect("ready")
    if freeze:
        server.pause()
    child.go()
    child.expect("calling")
    child.wait_blocked()
    sent = time.monotonic()
    child.process.send_signal(signal.SIGINT)
    status, out, err = child.finish(BOUND)
    took = time.monotonic() - sent
    assert "returned" not in out
    assert status in (1, -signal.SIGINT), err
    assert "Traceback" in err and "KeyboardInterrupt" in err, err
    assert "lost sys.stderr" not in err, err
    assert took < BOUND


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_ends_a_blocking_call_with_keyboard_interrupt(own_server, name):
    interrupt(own_server, name)


@pytest.mark.parametrize("name", ["sync call", "readDataEvents"])
def test_ctrl_c_ends_it_too_when_the_test_run_ignores_sigint(own_server, name):
    """A test run started as a background job from a non-interactive shell
    ignores SIGINT and SIGQUIT: the script it interrupts must not."""
    interrupt(own_server, name, inherited=(signal.SIGINT, signal.SIGQUIT))


def test_an_interrupted_call_leaves_its_request_to_settle_quietly(own_server):
    """A call abandoned by Ctrl-C times out on its own later, logging
    nothing, and the client goes on working."""
    script = PRELUDE + textwrap.dedent("""\
        client = rr_client("Sync", reply=datetime.timedelta(seconds=2))
        client.RPC_Stop(True)
        print("ready", flush=True)
        sys.stdin.readline()
        print("calling", flush=True)
        try:
            client.RPC_Stop(True)
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        # Past the abandoned request's own deadline: the transport settles it.
        time.sleep(4)
        print("settled", flush=True)
        sys.stdin.readline()
        print("answer", client.RPC_Stop(True), flush=True)
        """)
    child = Child(script, own_server.endpoint)
    child.expect("ready")
    own_server.pause()
    child.go()
    child.expect("calling")
    child.wait_blocked()
    child.process.send_signal(signal.SIGINT)
    child.expect("interrupted", timeout=BOUND)
    child.expect("settled")
    own_server.resume()
    child.go()
    status, out, err = child.finish(BOUND)
    assert status == 0, err
    assert out.strip() in ("answer True", "answer False"), out
    assert "ERROR" not in err and "Traceback" not in err, err


def test_events_an_interrupted_read_had_taken_stay_for_the_next_read(own_server):
    """readDataEvents takes what is queued, then waits for more: Ctrl-C
    then hands back what it had taken, and the next read finds it."""
    script = PRELUDE + textwrap.dedent("""\
        import threading
        subscriber = topic.staticGetSubscriber(factory, topic_uri, ps_list(), {"opc.ps.pollingPeriodMs": "10"})
        publisher = topic.staticGetPublisher(factory, topic_uri, ps_list(), {})
        every = topic.staticGetDataEventFilter()
        assert subscriber.readDataEvents(every, 1, 10.0), "no initial value"
        arrived = threading.Event()
        notifier = topic.staticSubscribeAsyncNotifier(subscriber, every, lambda s: arrived.set())
        sample = subscriber.createDataEntity()
        sample.setValue0(1.5)
        publisher.publish(sample, datetime.timedelta(seconds=10))
        assert arrived.wait(10), "the published value did not arrive"
        notifier.close()
        print("ready", flush=True)
        sys.stdin.readline()
        print("calling", flush=True)
        try:
            subscriber.readDataEvents(every, 5, LONG)
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("left", [e.data.getValue0() for e in subscriber.readDataEvents(every, 0, 0.0)], flush=True)
        """)
    child = Child(script, own_server.endpoint)
    child.expect("ready")
    child.go()
    child.expect("calling")
    child.wait_blocked()
    child.process.send_signal(signal.SIGINT)
    status, out, err = child.finish(BOUND)
    assert status == 0, err
    assert out.strip() == "left [1.5]", (out, err)
