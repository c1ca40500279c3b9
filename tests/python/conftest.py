"""Shared fixtures of the Python tests.

The modules are imported from the build tree's python/ directory (M2_BUILD_DIR,
default ../../build); the package's OPC UA server is the build's m2-server,
started on a free loopback port.
"""

import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from default_signals import default_signals

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("M2_BUILD_DIR", ROOT / "build")).resolve()
PYTHON_DIR = BUILD_DIR / "python"
SERVER_PROGRAM = BUILD_DIR / "server" / "m2-server"

if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))


def child_environment():
    """The environment for Python child processes: they import from the build."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), env.get("PYTHONPATH")]))
    return env


@contextlib.contextmanager
def ignoring(*signals):
    """This process ignores `signals` meanwhile, as a test run started as a
    background job from a non-interactive shell ignores SIGINT and SIGQUIT."""
    previous = {number: signal.signal(number, signal.SIG_IGN) for number in signals}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def ignored_signals(pid):
    """The numbers of the signals process `pid` ignores (/proc/<pid>/status)."""
    with open(f"/proc/{pid}/status") as status:
        mask = int(next(line for line in status if line.startswith("SigIgn:")).split()[1], 16)
    return {number for number in range(1, 65) if mask & (1 << (number - 1))}


def thread_states(pid):
    """The scheduler state letter of every thread of process `pid` (as
    /proc/<pid>/task/*/stat gives it: R, S, D, T, Z, ...)."""
    states = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return states
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                text = stat.read()
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
        # The command name in parentheses may hold spaces and parentheses.
        states.append(text[text.rindex(")") + 2])
    return states


def wait_for_thread_states(process, settled, timeout, what):
    """Waits until `settled(states)` holds for the threads of the child
    `process`; raises when the process ended or the time ran out first."""
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"m2-server ended (status {process.returncode}) while waiting for it to {what}")
        states = thread_states(process.pid)
        if states and settled(states):
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"m2-server did not {what} within {timeout} s: thread states {states}")
        time.sleep(0.002)


class ServerProcess:
    """m2-server in a child process. stop() and start() keep the port, so
    clients reconnect to the same endpoint; pause() and resume() freeze the
    process, so requests get no reply while the connection stays open."""

    def __init__(self, port=0):
        self.port = port
        self.process = None
        self.start()

    @property
    def endpoint(self):
        return f"opc.tcp://127.0.0.1:{self.port}"

    def start(self, timeout=10.0):
        if self.process is not None:
            return
        deadline = time.monotonic() + timeout
        while True:
            process = subprocess.Popen(default_signals([SERVER_PROGRAM, "--port", self.port]),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = process.stdout.readline()
            if line.startswith("listening on "):
                break
            process.wait(timeout=5)
            # The port of a server just stopped can take a moment to free up.
            if self.port == 0 or time.monotonic() > deadline:
                raise RuntimeError(f"m2-server did not start: {line}{process.stderr.read()}")
            time.sleep(0.05)
        self.process = process
        self.port = int(line.strip().rsplit(":", 1)[1])

    def stop(self):
        if self.process is None:
            return
        # A frozen server must run again to see the request to end.
        self.process.send_signal(signal.SIGCONT)
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.process = None

    def pause(self, timeout=30.0):
        """Freezes the server and returns once every one of its threads has
        stopped: a signal is only a request, and a loaded machine may let
        the server answer a good while after it was sent."""
        if self.process is not None:
            self.process.send_signal(signal.SIGSTOP)
            wait_for_thread_states(self.process, lambda states: all(s == "T" for s in states), timeout,
                                   "stop")

    def resume(self, timeout=30.0):
        """Lets a frozen server run again and returns once none of its
        threads is stopped any more."""
        if self.process is not None:
            self.process.send_signal(signal.SIGCONT)
            wait_for_thread_states(self.process, lambda states: "T" not in states, timeout, "run again")


@pytest.fixture(scope="session")
def server():
    """One server for the whole session; tests that stop, pause or change it
    use `own_server`."""
    process = ServerProcess()
    yield process
    process.stop()


@pytest.fixture
def own_server():
    """A server for one test alone."""
    process = ServerProcess()
    yield process
    process.stop()


def run_python(code, timeout=60, env=None):
    """Runs `code` in a fresh interpreter importing from the build; returns the
    completed process (stdout and stderr as text)."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=env or child_environment())


class Ticker:
    """A Python thread noting the time every 10 ms while the block runs: when
    another thread waits in native code, the ticks show whether Python kept
    running meanwhile."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)

    def between(self, start, end):
        return len([t for t in self.ticks if start <= t <= end])
