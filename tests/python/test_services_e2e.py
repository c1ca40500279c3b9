"""Python services end to end: services registered through Tavrin with an
m2host.ServiceHost answer OPC UA calls of Python clients (in this process
and from another one) and of the C++ example client."""

import concurrent.futures
import datetime
import os
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import BUILD_DIR, run_python

m2host = pytest.importorskip("m2host")
Tavrin = pytest.importorskip("Tavrin")
import vedovezu  # noqa: E402

# Every interface: its method and the shape of its arguments.
#   b bool, B uint8, h int16, d6/d15 an array of doubles, f15 an array of
#   floats, 6d/15d that many double arguments, b15f a bool then 15 floats.
INTERFACES = [
    ("OpRpcSystemStop", "RPC_Stop", "b"),
    ("OpRpcSystemSaveConfiguration", "RPC_SaveConfiguration", "b"),
    ("OpRpcSystemReloadConfig", "RPC_ReloadConfig", "BB"),
    ("OpRpcSystemResetErrors", "RPC_ResetErrors", "B"),
    ("OpRpcSystemBuiltInTest", "RPC_BuiltInTest", "Bhh"),
    ("OpRpcSystemSetDegradedMode", "RPC_SetDegradedMode", "bB"),
    ("PsRpcEnableActuation", "RPC_EnableActuation", "B"),
    ("PsRpcSetpower", "RPC_SetPower", "b"),
    ("PsRpcInitLinearEncoders", "RPC_InitLinearEncoders", "b"),
    ("PsRpcLegPositionSetpoint", "RPC_LegPositionSetpoint", "d6"),
    ("PsRpcLegPositionSetpointAds", "RPC_LegPositionSetpointAds", "6d"),
    ("PsRpcMirrorPositionSetpoint", "RPC_MirrorPositionSetpoint", "d6"),
    ("PsRpcMirrorPositionSetpointAds", "RPC_MirrorPositionSetpointAds", "6d"),
    ("PsRpcRearmPositioningStage", "RPC_RearmPositioningStage", "b"),
    ("WhRpcEnableActuation", "RPC_EnableActuation", "B"),
    ("WhRpcDeadZoneCalibration", "RPC_DeadZoneCalibration", "f15"),
    ("WhRpcDeadZoneCalibrationAds", "RPC_DeadZoneCalibrationAds", "b15f"),
    ("WhRpcForceSetpoint", "RPC_ForceSetpoint", "d15"),
    ("WhRpcForceSetpointAds", "RPC_ForceSetpointAds", "15d"),
    ("WhRpcPositionSetpoint", "RPC_PositionSetpoint", "d15"),
    ("WhRpcPositionSetpointAds", "RPC_PositionSetpointAds", "15d"),
    ("WhRpcSetpower", "RPC_SetPower", "b"),
    ("WhRpcRearmWarpingHarness", "RPC_RearmRearmWarpingHarness", "b"),
]
IDS = [i[0] for i in INTERFACES]


def f32(x):
    """x as the float32 the service receives, widened exactly."""
    return struct.unpack("f", struct.pack("f", x))[0]


def arguments(shape, truthy):
    """(what the client sends, what the service must receive)."""
    first = 1 if truthy else 0
    if shape == "b":
        return [bool(first)], [bool(first)]
    if shape == "B":
        return [255 * first], [255 * first]
    if shape == "BB":
        return [first, 7], [first, 7]
    if shape == "bB":
        return [bool(first), 255], [bool(first), 255]
    if shape == "Bhh":
        return [255 * first, -1, 32767], [255 * first, -1, 32767]
    if shape in ("d6", "d15"):
        n = int(shape[1:])
        values = [float(first)] + [i + 0.5 for i in range(1, n)]
        return [vedovezu.SharedVectorDouble(values)], [values]
    if shape == "f15":
        values = [float(first)] + [0.1 * i for i in range(1, 15)]
        return [vedovezu.SharedVectorFloat(values)], [[f32(v) for v in values]]
    if shape in ("6d", "15d"):
        n = int(shape[:-1])
        values = [float(first)] + [i + 0.25 for i in range(1, n)]
        return values, values
    if shape == "b15f":
        values = [0.1 * i for i in range(1, 16)]
        return [bool(first)] + values, [bool(first)] + [f32(v) for v in values]
    raise ValueError(shape)


def received(args):
    """What a service got, as plain Python values (vectors as lists)."""
    return [list(a) if isinstance(a, (vedovezu.SharedVectorDouble, vedovezu.SharedVectorFloat)) else a
            for a in args]


def uri(endpoint, obj, method):
    return "%s#ns=1;s=%s,ns=1;s=%s.%s" % (endpoint, obj, obj, method)


def client(endpoint, iface, method, obj, kind="Sync", reply_ms=10000):
    qos = vedovezu.RrQoSList()
    qos.append(vedovezu.ReplyTime(datetime.timedelta(milliseconds=reply_ms)))
    module = getattr(getattr(Tavrin.M2Types, iface), iface + kind)
    return module.staticGetClient(vedovezu.WexFactory(), uri(endpoint, obj, method), qos, {})


class Recorder:
    """A service answering the truth of its first argument, keeping what it got."""

    def __init__(self, method, asynchronous=False):
        self.calls = []
        self.lock = threading.Lock()

        def answer(*args):
            with self.lock:
                self.calls.append(args)
            result = bool(args[0][0]) if hasattr(args[0], "__len__") else bool(args[0])
            if not asynchronous:
                return result
            future = concurrent.futures.Future()
            threading.Timer(0.01, future.set_result, [result]).start()
            return future

        setattr(self, method, answer)


@pytest.fixture(scope="module")
def host():
    h = m2host.ServiceHost()
    yield h
    h.close()


def register(host, iface, kind, name, service):
    getattr(getattr(Tavrin.M2Types, iface), iface + kind + "Service").registerService(host, name, service)


@pytest.mark.parametrize("iface,method,shape", INTERFACES, ids=IDS)
@pytest.mark.parametrize("kind", ["Sync", "Async"])
def test_every_interface_answers_in_process(host, iface, method, shape, kind):
    service = Recorder(method, asynchronous=(kind == "Async"))
    name = iface + kind + "E2e"
    register(host, iface, kind, name, service)
    c = client(host.endpoint, iface, method, name)
    for truthy in (True, False):
        sent, expected = arguments(shape, truthy)
        assert getattr(c, method)(*sent) is truthy
        assert received(service.calls[-1]) == expected
    assert len(service.calls) == 2


def test_registration_counts_references_and_a_refusal_leaves_them(host):
    service = Recorder("RPC_Stop")
    before = sys.getrefcount(service)
    register(host, "OpRpcSystemStop", "Sync", "refcountStop", service)
    register(host, "OpRpcSystemStop", "Async", "refcountStopAsync", service)
    assert sys.getrefcount(service) == before + 2
    with pytest.raises(vedovezu.ZebException):
        register(host, "OpRpcSystemStop", "Sync", "refcountStop", service)  # name in use
    assert sys.getrefcount(service) == before + 2


def test_closing_drops_the_services_and_releases_their_references():
    h = m2host.ServiceHost()
    service = Recorder("RPC_Stop")
    before = sys.getrefcount(service)
    register(h, "OpRpcSystemStop", "Sync", "", service)
    assert sys.getrefcount(service) == before + 1
    h.close()
    assert sys.getrefcount(service) == before


class Raising:
    def __init__(self, error):
        self.error = error

    def RPC_Stop(self, flag):
        raise self.error


class Never:
    def __init__(self):
        self.kept = []

    def RPC_Stop(self, flag):
        f = concurrent.futures.Future()
        self.kept.append(f)
        return f


@pytest.mark.parametrize("service,kind,message", [
    (Raising(ValueError("x")), "Sync", "RPC call failed: BadInternalError"),
    (Raising(vedovezu.TimeoutException("late")), "Sync", "RPC call failed: BadTimeout"),
    (Raising(vedovezu.IllegalStateException("closed")), "Sync", "RPC call failed: BadInvalidState"),
    (type("NoMethod", (), {})(), "Sync", "RPC call failed: BadInternalError"),
    (type("Text", (), {"RPC_Stop": lambda self, f: "yes"})(), "Sync", "RPC call failed: BadInternalError"),
    (type("NotAFuture", (), {"RPC_Stop": lambda self, f: True})(), "Async", "RPC call failed: BadInternalError"),
], ids=["ValueError", "TimeoutException", "IllegalStateException", "NoMethod", "NonBoolResult", "NotAFuture"])
def test_failing_services_give_the_mapped_status_and_the_host_stays_healthy(host, service, kind, message):
    name = "failing" + kind + str(id(service))
    register(host, "OpRpcSystemStop", kind, name, service)
    c = client(host.endpoint, "OpRpcSystemStop", "RPC_Stop", name)
    with pytest.raises(RuntimeError, match=message):
        c.RPC_Stop(True)
    healthy = Recorder("RPC_Stop")
    register(host, "OpRpcSystemStop", "Sync", name + "Next", healthy)
    assert client(host.endpoint, "OpRpcSystemStop", "RPC_Stop", name + "Next").RPC_Stop(True) is True


def test_a_future_never_completed_times_out_on_the_host():
    code = textwrap.dedent("""
        import concurrent.futures, m2host, Tavrin, vedovezu
        import sys; sys.path.insert(0, %r)
        from test_services_e2e import client, register, Never
        h = m2host.ServiceHost()
        register(h, "OpRpcSystemStop", "Async", "", Never())
        c = client(h.endpoint, "OpRpcSystemStop", "RPC_Stop", "OpRpcSystemStop", reply_ms=30000)
        try:
            c.RPC_Stop(True)
        except RuntimeError as e:
            print(e)
    """) % os.path.dirname(__file__)
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "RPC call failed: BadTimeout" in done.stdout


SERVE_ALL = textwrap.dedent("""
    import sys, m2host, Tavrin
    sys.path.insert(0, %r)
    from test_services_e2e import INTERFACES, Recorder, register
    h = m2host.ServiceHost()
    for iface, method, shape in INTERFACES:
        register(h, iface, "Sync", "", Recorder(method))
        register(h, iface, "Async", iface + "Async", Recorder(method, asynchronous=True))
    print(h.endpoint, flush=True)
    sys.stdin.read()
""")


@pytest.fixture(scope="module")
def python_host():
    process = subprocess.Popen([sys.executable, "-c", SERVE_ALL % os.path.dirname(__file__)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python")))
    endpoint = process.stdout.readline().strip()
    assert endpoint.startswith("opc.tcp://"), endpoint
    yield endpoint
    process.stdin.close()
    process.wait(timeout=20)
    assert process.returncode == 0


@pytest.mark.parametrize("iface,method,shape", INTERFACES, ids=IDS)
def test_a_python_host_in_another_process_answers_python_clients(python_host, iface, method, shape):
    for obj in (iface, iface + "Async"):
        for kind in ("Sync", "Async"):
            c = client(python_host, iface, method, obj, kind)
            for truthy in (True, False):
                sent, _ = arguments(shape, truthy)
                result = getattr(c, method)(*sent)
                if kind == "Async":
                    result = result.get()
                assert result is truthy, (obj, kind)


def test_a_python_host_in_another_process_answers_the_cpp_client(python_host):
    done = subprocess.run([str(BUILD_DIR / "examples" / "call_every_method"), python_host],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def test_exit_with_live_host_services_and_clients_exits_zero_promptly():
    code = textwrap.dedent("""
        import sys, time, m2host, Tavrin
        sys.path.insert(0, %r)
        from test_services_e2e import Recorder, Never, client, register
        h = m2host.ServiceHost()
        register(h, "OpRpcSystemStop", "Sync", "", Recorder("RPC_Stop"))
        register(h, "OpRpcSystemStop", "Async", "pending", Never())
        c = client(h.endpoint, "OpRpcSystemStop", "RPC_Stop", "OpRpcSystemStop")
        assert c.RPC_Stop(True) is True
        a = client(h.endpoint, "OpRpcSystemStop", "RPC_Stop", "pending", "Async")
        f = a.RPC_Stop(True)  # left pending at exit
        print("up", flush=True)
    """) % os.path.dirname(__file__)
    import time
    started = time.monotonic()
    done = run_python(code, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "up"
    assert time.monotonic() - started < 10


DURING_CLOSE = textwrap.dedent("""
    import sys, threading, time, m2host, vedovezu
    sys.path.insert(0, %r)
    from test_services_e2e import client, register
    host = m2host.ServiceHost()
    entered = threading.Event()
    class Slow:
        def RPC_Stop(self, arg):
            entered.set()
            time.sleep(3.0)
            return True
    register(host, "OpRpcSystemStop", "Sync", "", Slow())
    c = client(host.endpoint, "OpRpcSystemStop", "RPC_Stop", "OpRpcSystemStop", "Async")
    lost = threading.Event()
    registration = c.registerConnectionListener(lambda connected: connected or lost.set())
    pending = c.RPC_Stop(True)
    assert entered.wait(30)
    # The host stops serving first, so the client's loss shows close() under
    # way; it then waits for the call still running, which will want the
    # lock once its sleep is over.
    threading.Thread(target=host.close).start()
    assert lost.wait(30)
    %s
""")


@pytest.mark.parametrize("during", [
    "assert host.closed",
    "try:\n    register(host, 'OpRpcSystemStop', 'Sync', 'Other', Slow())\n"
    "except vedovezu.IllegalStateException as e:\n    assert str(e) == 'service host closed', e\n"
    "else:\n    raise AssertionError('registered with a closed host')",
], ids=["closed", "registerService"])
def test_the_host_waited_for_while_it_closes_does_not_hold_the_lock(during):
    done = run_python(DURING_CLOSE % (os.path.dirname(__file__), during) + "print('ok')\n", timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "ok"


@pytest.fixture(scope="module")
def holding_host():
    """A host whose service holds every call (8 s at most, ended at teardown)."""
    release = threading.Event()

    class Holding:
        def RPC_Stop(self, value):
            release.wait(8.0)
            return value

    h = m2host.ServiceHost()
    register(h, "OpRpcSystemStop", "Sync", "Holding", Holding())
    yield h
    release.set()
    h.close()


PAST_REPLY_TIMES = [datetime.timedelta(0), datetime.timedelta(milliseconds=-1),
                    datetime.timedelta(milliseconds=-2 ** 53), datetime.timedelta.min]


@pytest.mark.parametrize("reply_time", PAST_REPLY_TIMES, ids=["0", "-1 ms", "-2**53 ms", "timedelta.min"])
@pytest.mark.parametrize("kind", ["Sync", "Async"])
def test_a_reply_time_of_zero_or_less_is_a_deadline_already_past(holding_host, kind, reply_time):
    qos = vedovezu.RrQoSList()
    qos.append(vedovezu.ReplyTime(reply_time))
    module = getattr(Tavrin.M2Types.OpRpcSystemStop, "OpRpcSystemStop" + kind)
    c = module.staticGetClient(vedovezu.WexFactory(), uri(holding_host.endpoint, "Holding", "RPC_Stop"), qos, {})
    assert c.asyncConnect().wait_for(10.0) == vedovezu.FutureStatus.ready
    # The service holds the call for 8 s: anything near that waited for it.
    started = time.monotonic()
    if kind == "Sync":
        with pytest.raises(vedovezu.TimeoutException):
            c.RPC_Stop(True)
    else:
        future = c.RPC_Stop(True)
        assert future.wait_for(4.0) == vedovezu.FutureStatus.ready
        with pytest.raises(vedovezu.TimeoutException):
            future.get()
    assert time.monotonic() - started < 4.0
