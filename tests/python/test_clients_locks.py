"""The interpreter lock around clients, each case in a child process with its
own time limit, since a mistake here hangs: dropping a listener registration
or a client while a listener waits for the lock, a raising listener, and
exiting with live clients and registrations."""

import pathlib
import textwrap
import time

import pytest

from conftest import SERVER_PROGRAM, run_python

TESTS = pathlib.Path(__file__).resolve().parent

PRELUDE = textwrap.dedent(f"""
    import ctypes, signal, subprocess, sys, time
    import Tavrin, vedovezu

    def end_with_parent():
        # The server goes with this script, however the script ends (a
        # frozen server left behind would stay frozen).
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    server = subprocess.Popen([{str(SERVER_PROGRAM)!r}, "--port", "0"], stdout=subprocess.PIPE, text=True,
                              preexec_fn=end_with_parent)
    endpoint = server.stdout.readline().split()[-1]

    def client(variant="Sync", *qos):
        sub = getattr(Tavrin.M2Types.OpRpcSystemStop, "OpRpcSystemStop" + variant)
        uri = endpoint + "#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop"
        qos_list = vedovezu.RrQoSList()
        for item in qos:
            qos_list.append(item)
        return sub.staticGetClient(vedovezu.WexFactory(), uri, qos_list, {{}})

    def hold_the_lock(seconds):
        # Keeps the interpreter lock on this thread: no switch is asked for
        # within the spin, so a listener called meanwhile waits for the lock.
        sys.setswitchinterval(60)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pass
        sys.setswitchinterval(0.005)
""")


def run(body, timeout=40):
    return run_python(PRELUDE + textwrap.dedent(body), timeout=timeout)


def test_dropping_a_registration_while_its_listener_waits_for_the_lock():
    result = run("""
        c = client()
        assert c.RPC_Stop(True)
        events = []
        registration = c.registerConnectionListener(events.append)
        server.kill()
        server.wait()             # gone: its connection is closed
        sys.setswitchinterval(60)
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            pass
        del registration          # the listener is waiting for the lock now
        sys.setswitchinterval(0.005)
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("done")


def test_dropping_a_client_while_its_listener_waits_for_the_lock():
    result = run("""
        c = client("Async")
        assert c.RPC_Stop(True).get()
        events = []
        registration = c.registerConnectionListener(events.append)
        server.kill()
        server.wait()             # gone: its connection is closed
        sys.setswitchinterval(60)
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            pass
        del c                     # the last user of the connection goes
        sys.setswitchinterval(0.005)
        del registration
        print("done", events[:1])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("done [False]")


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_closing_a_client_while_its_listener_waits_for_the_lock(variant):
    # close() lets the OPC UA client go, whose end waits for the delivery
    # of the loss to the listener, which waits for the lock: close() must
    # give the lock up, so the listener has run by the time close()
    # returns. No other thread gets the lock between the two (no switch is
    # asked for), so what the listener saw is read as close() left it.
    result = run(f"""
        c = client({variant!r})
        reply = c.RPC_Stop(True)
        assert reply is True or reply.get() is True
        events = []
        registration = c.registerConnectionListener(events.append)
        server.kill()
        server.wait()             # gone: its connection is closed
        sys.setswitchinterval(60)
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            pass
        c.close()                 # the listener is waiting for the lock now
        seen = list(events)
        sys.setswitchinterval(0.005)
        del registration
        print("during close", seen)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("during close [False]")


def test_a_raising_listener_is_reported_and_the_transport_goes_on():
    result = run("""
        c = client()
        assert c.RPC_Stop(True)
        def listener(connected):
            raise ValueError("listener failed on " + str(connected))
        registration = c.registerConnectionListener(listener)
        server.kill()
        server.wait()
        time.sleep(1.5)
        print("still here")
    """)
    assert result.returncode == 0, result.stderr
    assert "still here" in result.stdout
    assert "ValueError: listener failed on False" in result.stderr


def test_exit_with_live_clients_and_registrations_is_prompt_and_clean():
    started = time.monotonic()
    result = run("""
        clients = [client("Sync"), client("Async")]
        assert clients[0].RPC_Stop(True)
        pending = clients[1].RPC_Stop(False)
        registrations = [c.registerConnectionListener(lambda connected: None) for c in clients]
        connecting = clients[1].asyncConnect()
        print("leaving")
        server.terminate()
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving\n"
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("server_state", ["frozen", "live"])
def test_exit_while_a_daemon_thread_is_inside_a_synchronous_call(server_state):
    # The call returns (or fails) while the interpreter finalises; the
    # thread must not take the lock back then, or it is ended inside the
    # call and the process aborts.
    result = run(f"""
        import datetime, threading
        sys.path.insert(0, {str(TESTS)!r})
        from conftest import wait_for_thread_states
        c = client("Sync", vedovezu.ReplyTime(datetime.timedelta(seconds=30)))
        assert c.RPC_Stop(True)
        inside = threading.Event()
        def calling():
            while True:
                inside.set()
                c.RPC_Stop(True)
        if {server_state!r} == "frozen":
            server.send_signal(signal.SIGSTOP)
            wait_for_thread_states(server, lambda states: all(s == "T" for s in states), 30, "stop")
        threading.Thread(target=calling, daemon=True).start()
        inside.wait()
        time.sleep(0.2)
        print("leaving")
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving\n"
