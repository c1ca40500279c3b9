"""The middleware's Python module: its classes, conversions, futures,
exceptions and the interpreter lock around what closes or joins.

vedovezu_probe (a test-only module built beside vedovezu) makes the native
objects the tests need: promises, native exceptions, and objects whose
destruction waits for a thread that takes the interpreter lock.
"""

import array
import concurrent.futures
import datetime
import math
import struct
import textwrap
import threading
import time

import pytest

import vedovezu
import vedovezu_probe as probe
from conftest import run_python

MS_MAX = 2**63 - 1
MS_MIN = -(2**63)


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# --- shared vectors -------------------------------------------------------

V = vedovezu

VECTOR_CASES = [
    # (class, source, expected elements or the exception refusing them)
    pytest.param(V.SharedVectorUInt16, [0, 65535], [0, 65535], id="uint16-limits"),
    pytest.param(V.SharedVectorUInt16, [65536], OverflowError, id="uint16-one-past-max"),
    pytest.param(V.SharedVectorUInt16, [70000], OverflowError, id="uint16-70000-not-wrapped"),
    pytest.param(V.SharedVectorUInt16, [-1], OverflowError, id="uint16-one-below-min"),
    pytest.param(V.SharedVectorUInt16, [1.0], TypeError, id="uint16-float"),
    pytest.param(V.SharedVectorUInt16, [True, 2], [1, 2], id="uint16-bool-is-int"),
    pytest.param(V.SharedVectorUInt16, ["1"], TypeError, id="uint16-str-element"),
    pytest.param(V.SharedVectorUInt16, (7, 8), [7, 8], id="uint16-tuple"),
    pytest.param(V.SharedVectorUInt16, range(3), [0, 1, 2], id="uint16-range"),
    pytest.param(V.SharedVectorUInt16, array.array("H", [1, 65535]), [1, 65535], id="uint16-buffer-H"),
    pytest.param(V.SharedVectorUInt16, array.array("i", [70000]), OverflowError, id="uint16-buffer-i-70000"),
    pytest.param(V.SharedVectorUInt16, array.array("b", [-1]), OverflowError, id="uint16-buffer-negative"),
    pytest.param(V.SharedVectorUInt16, array.array("d", [1.0]), TypeError, id="uint16-buffer-floats"),
    pytest.param(V.SharedVectorUInt16, b"\x00\xff", [0, 255], id="uint16-bytes"),
    pytest.param(V.SharedVectorUInt16, memoryview(array.array("H", range(6)))[::2], [0, 2, 4], id="uint16-strided"),
    pytest.param(V.SharedVectorUInt16, "12", TypeError, id="uint16-str"),
    pytest.param(V.SharedVectorUInt16, 5, TypeError, id="uint16-not-a-sequence"),
    pytest.param(V.SharedVectorUInt16, {1, 2}, TypeError, id="uint16-set"),
    pytest.param(V.SharedVectorInt32, [-(2**31), 2**31 - 1], [-(2**31), 2**31 - 1], id="int32-limits"),
    pytest.param(V.SharedVectorInt32, [2**31], OverflowError, id="int32-one-past-max"),
    pytest.param(V.SharedVectorInt32, [-(2**31) - 1], OverflowError, id="int32-one-below-min"),
    pytest.param(V.SharedVectorInt32, [2**200], OverflowError, id="int32-huge"),
    pytest.param(V.SharedVectorInt32, [1.5], TypeError, id="int32-float"),
    pytest.param(V.SharedVectorInt32, array.array("q", [2**31]), OverflowError, id="int32-buffer-q-past-max"),
    pytest.param(V.SharedVectorInt32, array.array("Q", [2**64 - 1]), OverflowError, id="int32-buffer-Q-max"),
    pytest.param(V.SharedVectorInt32, array.array("l", [-5, 6]), [-5, 6], id="int32-buffer-l"),
    pytest.param(V.SharedVectorFloat, [0.1, -2.5], [float32(0.1), -2.5], id="float-rounded-to-float32"),
    pytest.param(V.SharedVectorFloat, [3.4028234663852886e38], [3.4028234663852886e38], id="float-max"),
    pytest.param(V.SharedVectorFloat, [1e39], OverflowError, id="float-1e39"),
    pytest.param(V.SharedVectorFloat, [-1e39], OverflowError, id="float-minus-1e39"),
    pytest.param(V.SharedVectorFloat, [math.inf], [math.inf], id="float-inf-kept"),
    pytest.param(V.SharedVectorFloat, [1, True], [1.0, 1.0], id="float-ints"),
    pytest.param(V.SharedVectorFloat, ["x"], TypeError, id="float-str-element"),
    pytest.param(V.SharedVectorFloat, [None], TypeError, id="float-none-element"),
    pytest.param(V.SharedVectorFloat, array.array("d", [1e39]), OverflowError, id="float-buffer-d-1e39"),
    pytest.param(V.SharedVectorFloat, array.array("f", [0.5]), [0.5], id="float-buffer-f"),
    pytest.param(V.SharedVectorDouble, [1e308, -0.0], [1e308, -0.0], id="double-large"),
    pytest.param(V.SharedVectorDouble, [2**1024], OverflowError, id="double-int-too-large"),
    pytest.param(V.SharedVectorDouble, array.array("i", [-3]), [-3.0], id="double-buffer-ints"),
    pytest.param(V.SharedVectorDouble, [], [], id="double-empty"),
]


@pytest.mark.parametrize("cls, source, expected", VECTOR_CASES)
def test_shared_vector_construction(cls, source, expected):
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            cls(source)
    else:
        vector = cls(source)
        assert len(vector) == len(expected)
        assert list(vector) == expected


def test_float_vector_keeps_nan():
    (value,) = list(V.SharedVectorFloat([math.nan]))
    assert math.isnan(value)


def test_two_dimensional_buffer_is_refused():
    matrix = memoryview(array.array("H", range(6))).cast("B").cast("H", shape=[2, 3])
    with pytest.raises(ValueError):
        V.SharedVectorUInt16(matrix)


@pytest.mark.parametrize("index, expected", [(0, 10), (2, 30), (-1, 30), (-3, 10)],
                         ids=["first", "last", "minus-one", "minus-len"])
def test_shared_vector_indexing(index, expected):
    assert V.SharedVectorInt32([10, 20, 30])[index] == expected


@pytest.mark.parametrize("index", [3, -4, 2**70], ids=["len", "minus-len-minus-one", "huge"])
def test_shared_vector_index_out_of_range(index):
    with pytest.raises((IndexError, TypeError)) as caught:
        V.SharedVectorInt32([10, 20, 30])[index]
    if abs(index) < 2**63:
        assert caught.type is IndexError


def test_shared_vector_iteration_outlives_the_name():
    iterator = iter(V.SharedVectorDouble([1.5, 2.5]))
    assert list(iterator) == [1.5, 2.5]
    assert list(iterator) == []


def test_shared_vector_equality():
    a = V.SharedVectorUInt16([1, 2, 3])
    assert a == V.SharedVectorUInt16([1, 2, 3])
    assert not (a != V.SharedVectorUInt16([1, 2, 3]))
    assert a != V.SharedVectorUInt16([1, 2, 4])
    assert a != V.SharedVectorUInt16([1, 2])
    assert a != [1, 2, 3]  # another class is never equal
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("cls, fmt, source", [
    (V.SharedVectorFloat, "f", [1.5, -2.0]),
    (V.SharedVectorDouble, "d", [1e300, 0.25]),
    (V.SharedVectorUInt16, "H", [0, 65535]),
    (V.SharedVectorInt32, "i", [-(2**31), 7]),
], ids=["float", "double", "uint16", "int32"])
def test_shared_vector_read_only_buffer(cls, fmt, source):
    vector = cls(source)
    view = memoryview(vector)
    assert view.readonly
    assert view.format == fmt
    assert view.tolist() == list(vector)
    with pytest.raises(TypeError):
        view[0] = view[1]
    del vector  # the view keeps the elements
    assert view.tolist() == [float32(x) if fmt == "f" else x for x in source]


def test_empty_vector_buffer():
    view = memoryview(V.SharedVectorInt32([]))
    assert view.readonly and view.tolist() == []


def test_vectors_cross_into_and_out_of_native_code():
    made = probe.uint16s(3)
    assert type(made) is V.SharedVectorUInt16
    assert list(made) == [65535, 65534, 65533]
    vector = V.SharedVectorDouble([1.0, 2.0])
    echoed = probe.echoDoubles(vector)
    assert type(echoed) is V.SharedVectorDouble and echoed == vector
    with pytest.raises(TypeError):
        probe.echoDoubles([1.0, 2.0])  # a list is not a vector: no implicit conversion


# --- timeouts -------------------------------------------------------------

TIMEOUT_CASES = [
    pytest.param(0.25, 250, id="float-seconds"),
    pytest.param(0.0029, 2, id="float-truncated"),
    pytest.param(-0.0029, -2, id="negative-truncated-toward-zero"),
    pytest.param(0.0, 0, id="zero"),
    pytest.param(datetime.timedelta(milliseconds=200), 200, id="timedelta"),
    pytest.param(datetime.timedelta(microseconds=1999), 1, id="timedelta-truncated"),
    pytest.param(datetime.timedelta(microseconds=-1500), -1, id="negative-timedelta-toward-zero"),
    pytest.param(datetime.timedelta.max, 86399999999999999, id="timedelta-max"),
    pytest.param(math.inf, MS_MAX, id="inf-no-limit"),
    pytest.param(-math.inf, MS_MIN, id="minus-inf"),
    pytest.param(1e300, MS_MAX, id="huge-saturates"),
    pytest.param(-1e300, MS_MIN, id="minus-huge-saturates"),
    pytest.param(math.nan, ValueError, id="nan"),
    pytest.param(1, TypeError, id="int"),
    pytest.param(True, TypeError, id="bool"),
    pytest.param("1", TypeError, id="str"),
    pytest.param(None, TypeError, id="none"),
]


@pytest.mark.parametrize("timeout, expected", TIMEOUT_CASES)
def test_timeout_conversion(timeout, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            V.ReplyTime(timeout)
    else:
        qos = V.RrQoSList()
        qos.append(V.ReplyTime(timeout))
        assert probe.replyTimes(qos) == [expected]


def test_timeout_back_to_python_is_a_timedelta():
    assert V.ReplyTime(1.5).getDuration() == datetime.timedelta(seconds=1.5)
    assert V.Latency(datetime.timedelta(days=-1, seconds=5)).getDuration() == datetime.timedelta(days=-1, seconds=5)


# --- QoS lists ------------------------------------------------------------

def test_reply_qos_list_is_list_like():
    qos = V.RrQoSList()
    assert len(qos) == 0
    first, second = V.ReplyTime(0.5), V.ReplyTime(1.0)
    qos.append(first)
    qos.append(second)
    assert len(qos) == 2
    assert qos[0] is first and qos[-1] is second
    assert [item.getDuration().total_seconds() for item in qos] == [0.5, 1.0]
    assert probe.replyTimes(qos) == [500, 1000]
    with pytest.raises(IndexError):
        qos[2]


def test_topic_qos_list_keeps_the_kinds():
    qos = V.PsQoSList()
    qos.append(V.Latency(0.1))
    qos.append(V.Deadline(datetime.timedelta(seconds=2)))
    assert [type(item) for item in qos] == [V.Latency, V.Deadline]
    assert isinstance(qos[0], V.PsQoS)


@pytest.mark.parametrize("qos_list, item", [
    (V.PsQoSList, lambda: V.ReplyTime(1.0)),
    (V.RrQoSList, lambda: V.Latency(1.0)),
    (V.RrQoSList, lambda: 1.0),
], ids=["reply-time-in-topic-list", "latency-in-reply-list", "float-in-reply-list"])
def test_qos_list_refuses_other_kinds(qos_list, item):
    with pytest.raises(TypeError):
        qos_list().append(item())


def test_python_list_is_no_qos_list():
    with pytest.raises(TypeError):
        probe.replyTimes([V.ReplyTime(1.0)])


# --- URIs -----------------------------------------------------------------

@pytest.mark.parametrize("text", [
    "opc.tcp://127.0.0.1:4840#ns=1;s=M2FloatVector6",
    "opc.tcp://host/path#ns=1;s=A%2CB,ns=1;s=A.RPC_X",
    "http://example.org",
], ids=["topic", "request-reply", "other-scheme"])
def test_uri_round_trip(text):
    uri = V.Uri(text)
    assert str(uri) == text
    assert probe.uriText(uri) == text
    assert uri == V.Uri(text)


@pytest.mark.parametrize("text", ["not a uri", "", "opc.tcp://[::1#x"], ids=["words", "empty", "broken-host"])
def test_malformed_uri_is_refused(text):
    with pytest.raises(ValueError):
        V.Uri(text)


# --- exceptions -----------------------------------------------------------

def test_exception_classes():
    assert issubclass(V.ZebException, RuntimeError)
    assert issubclass(V.TimeoutException, V.ZebException)
    assert issubclass(V.IllegalStateException, V.ZebException)
    assert not issubclass(V.TimeoutException, V.IllegalStateException)


@pytest.mark.parametrize("kind, cls", [
    ("timeout", V.TimeoutException),
    ("illegal", V.IllegalStateException),
    ("zeb", V.ZebException),
    ("runtime", RuntimeError),
], ids=["timeout", "illegal-state", "zeb", "plain-runtime-error"])
def test_native_exceptions_become_their_python_class(kind, cls):
    with pytest.raises(cls) as caught:
        probe.throwNative(kind, "the message")
    assert type(caught.value) is cls
    assert str(caught.value) == "the message"


class OwnTimeout(V.TimeoutException):
    pass


class NoArgs(V.IllegalStateException):
    def __getattribute__(self, name):
        if name == "args":
            raise AttributeError(name)
        return super().__getattribute__(name)


@pytest.mark.parametrize("exception, kind, message", [
    (V.ZebException("broken"), "zeb", "broken"),
    (V.TimeoutException("late"), "timeout", "late"),
    (V.IllegalStateException("closed"), "illegal", "closed"),
    (V.IllegalStateException(), "illegal", ""),
    (V.TimeoutException("a", 2), "timeout", "('a', 2)"),
    (OwnTimeout("own"), "timeout", "own"),
    (NoArgs("gone"), "illegal", ""),
], ids=["zeb", "timeout", "illegal-state", "no-message", "two-args", "python-subclass", "no-args-attribute"])
def test_cpp_exception_factory_throws_the_matching_native_exception(exception, kind, message):
    assert probe.nativeFromException(exception) == (kind, message)


def test_factory_result_thrown_from_python_comes_back_as_the_class():
    holder = V.TimeoutException._cpp_exception_factory(["late"])
    assert type(holder) is V.ZebPythonExceptionObjectPtr and holder
    with pytest.raises(V.TimeoutException, match="^late$"):
        holder.throwException()


def test_empty_exception_holder_gives_unknown_error():
    holder = probe.emptyExceptionHolder()
    assert not holder
    with pytest.raises(RuntimeError, match="Python implementation exception handler - unknown error"):
        holder.throwException()


# --- futures --------------------------------------------------------------

@pytest.mark.parametrize("timeout", [0.0, datetime.timedelta(0), -1.0, -math.inf, -1e300,
                                     datetime.timedelta(days=-1)],
                         ids=["zero", "zero-timedelta", "negative", "minus-inf", "minus-huge", "negative-timedelta"])
def test_wait_for_pending_future_returns_at_once(timeout):
    promise = probe.BoolPromise()
    future = promise.future()
    start = time.monotonic()
    assert future.wait_for(timeout) == V.FutureStatus.timeout
    assert time.monotonic() - start < 1.0
    promise.set_value(True)
    assert future.wait_for(timeout) == V.FutureStatus.ready


@pytest.mark.parametrize("timeout, error", [(math.nan, ValueError), (0, TypeError), ("1", TypeError)],
                         ids=["nan", "int", "str"])
def test_wait_for_refuses_bad_timeouts(timeout, error):
    future = probe.BoolPromise().future()
    with pytest.raises(error):
        future.wait_for(timeout)


@pytest.mark.parametrize("timeout", [math.inf, 1e300, datetime.timedelta.max], ids=["inf", "huge", "timedelta-max"])
def test_wait_for_without_limit_returns_when_ready(timeout):
    promise = probe.BoolPromise()
    future = promise.future()
    timer = threading.Timer(0.2, promise.set_value, (False,))
    timer.start()
    start = time.monotonic()
    try:
        assert future.wait_for(timeout) == V.FutureStatus.ready
    finally:
        timer.join()
    assert time.monotonic() - start < 30
    assert future.get() is False


def test_get_returns_the_value_once():
    promise = probe.BoolPromise()
    future = promise.future()
    assert future.valid()
    promise.set_value(True)
    future.wait()
    assert future.get() is True
    assert not future.valid()
    with pytest.raises(RuntimeError):
        future.get()


def test_future_without_state():
    future = probe.emptyFuture()
    assert not future.valid()
    for call in (future.wait, lambda: future.wait_for(0.0), future.get):
        with pytest.raises(RuntimeError):
            call()


@pytest.mark.parametrize("kind, cls", [
    ("timeout", V.TimeoutException),
    ("illegal", V.IllegalStateException),
    ("zeb", V.ZebException),
    ("runtime", RuntimeError),
], ids=["timeout", "illegal-state", "zeb", "runtime-error"])
@pytest.mark.parametrize("promise_class", [probe.BoolPromise, probe.VoidPromise], ids=["bool", "void"])
def test_get_rethrows_with_the_type(promise_class, kind, cls):
    promise = promise_class()
    future = promise.future()
    promise.set_exception(kind, "why")
    future.wait()  # a stored failure is not raised by wait
    with pytest.raises(cls, match="^why$") as caught:
        future.get()
    assert type(caught.value) is cls


def test_void_future_gives_none():
    promise = probe.VoidPromise()
    future = promise.future()
    assert type(future) is V.VoidFutureDelegate
    assert isinstance(future, V.FutureBaseDelegate)
    promise.set_value()
    assert future.get() is None


@pytest.mark.parametrize("result, expected", [(True, True), (None, False), (0, False), (1, True), (2.5, True)],
                         ids=["true", "none", "zero", "one", "float"])
def test_python_future_result(result, expected):
    python_future = concurrent.futures.Future()
    future = probe.fromPythonFuture(python_future)
    assert future.wait_for(0.0) == V.FutureStatus.timeout
    python_future.set_result(result)
    assert future.get() is expected


def test_python_error_comes_back_as_that_error():
    python_future = concurrent.futures.Future()
    future = probe.fromPythonFuture(python_future)
    python_future.set_exception(KeyError("missing"))
    with pytest.raises(KeyError, match="missing"):
        future.get()


def test_python_future_with_unconvertible_result():
    python_future = concurrent.futures.Future()
    python_future.set_result("x")
    with pytest.raises(RuntimeError, match="Unable to cast"):
        probe.fromPythonFuture(python_future).get()


def test_python_future_that_never_keeps_the_callback():
    class Forgetful:
        def add_done_callback(self, callback):
            pass

    future = probe.fromPythonFuture(Forgetful())
    assert future.wait_for(0.0) == V.FutureStatus.ready
    with pytest.raises(RuntimeError):
        future.get()


class Keeper:
    """A future-like object that keeps its callback and calls it on request."""

    def __init__(self, result=True):
        self.callback = None
        self.value = result

    def add_done_callback(self, callback):
        self.callback = callback

    def result(self):
        return self.value


def test_python_future_completed_twice_keeps_the_first_result():
    keeper = Keeper(True)
    future = probe.fromPythonFuture(keeper)
    keeper.callback(keeper)
    keeper.value = False
    with pytest.raises(RuntimeError):
        keeper.callback(keeper)
    assert future.get() is True


def test_python_future_dropped_uncompleted_breaks_the_promise():
    keeper = Keeper()
    future = probe.fromPythonFuture(keeper)
    assert future.wait_for(0.0) == V.FutureStatus.timeout
    del keeper
    assert future.wait_for(0.0) == V.FutureStatus.ready
    with pytest.raises(RuntimeError):
        future.get()


def test_other_threads_run_while_one_waits():
    """wait_for, wait and get wait without the interpreter lock: a counting
    thread keeps counting, and a timer thread can complete the future."""
    promise = probe.BoolPromise()
    future = promise.future()
    count = 0
    stop = threading.Event()

    def counter():
        nonlocal count
        while not stop.is_set():
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        before = count
        assert future.wait_for(0.3) == V.FutureStatus.timeout
        assert count - before > 1000
        timer = threading.Timer(0.2, promise.set_value, (True,))
        timer.start()
        before = count
        assert future.get() is True  # would never return if get kept the lock
        timer.join()
        assert count - before > 1000
    finally:
        stop.set()
        thread.join()


# --- destruction without the interpreter lock ------------------------------

DROP_CASES = {
    "listener-registration": """
        holder = probe.registrationJoiningLockingThread(lambda: calls.append(1))
        del holder
        assert calls == [1], calls
    """,
    "subscription-dropped": """
        holder = probe.subscriptionJoiningLockingThread(lambda: calls.append(1))
        del holder
        assert calls == [1], calls
    """,
    "subscription-closed": """
        holder = probe.subscriptionJoiningLockingThread(lambda: calls.append(1))
        holder.close()
        assert calls == [1], calls
        del holder
        assert calls == [1], calls
    """,
    "zeb": """
        holder = probe.zebJoiningLockingThread({}, lambda: calls.append(1))
        del holder
        assert calls == [1], calls
    """,
    "factory-holding-the-last-zeb": """
        factory = vedovezu.WexFactory()
        factory.registerZeb("probe", probe.zebJoiningLockingThread({}, lambda: calls.append(1)))
        assert calls == []
        del factory
        assert calls == [1], calls
    """,
}


@pytest.mark.parametrize("case", list(DROP_CASES))
def test_dropping_a_holder_releases_the_interpreter_lock(case):
    """Each holder's native destructor waits for a thread that takes the
    interpreter lock: with the lock held while destroying, the child hangs."""
    code = "import vedovezu, vedovezu_probe as probe\ncalls = []\n" + textwrap.dedent(DROP_CASES[case]) + \
        "print('done')\n"
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


# --- middleware instances, factory, servers ---------------------------------

def test_get_zeb_for_the_server_endpoint(server):
    factory = V.WexFactory()
    zeb = factory.getZeb(server.endpoint + "#ns=1;s=M2FloatVector6")
    assert isinstance(zeb, V.Zeb)
    assert isinstance(zeb.getDefaultProperties(), dict)
    # One instance per scheme and factory.
    again = factory.getZeb(server.endpoint.upper().replace("OPC.TCP", "opc.tcp"))
    assert again is zeb


@pytest.mark.parametrize("uri, error", [("nothing://host", V.ZebException), ("not a uri", ValueError)],
                         ids=["unknown-scheme", "malformed"])
def test_get_zeb_refuses(uri, error):
    with pytest.raises(error):
        V.WexFactory().getZeb(uri)


def test_registered_zeb_serves_its_scheme():
    factory = V.WexFactory()
    factory.registerZeb("probe", probe.zebJoiningLockingThread({"opc.ps.pollingPeriodMs": "5"}))
    zeb = factory.getZeb("probe://anything")
    assert zeb.getDefaultProperties() == {"opc.ps.pollingPeriodMs": "5"}


def test_import_loads_the_opc_ua_transport():
    result = run_python(textwrap.dedent("""
        import vedovezu
        with open('/proc/self/maps') as maps:
            print('libzeb-opcua.so' in maps.read())
    """), timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


@pytest.mark.parametrize("server_class", [V.RecordingServer, probe.ProbeServer],
                         ids=["recording", "subclass-from-another-module"])
def test_servers_take_registrations(server_class):
    server = server_class()
    assert isinstance(server, V.Server)
    probe.registerWith(server, "svc", "m2", "m2Types_OpRpcSystemStop")
    if server_class is V.RecordingServer:
        assert server.names() == ["svc"]
        assert (server.libraryName("svc"), server.typeName("svc")) == ("m2", "m2Types_OpRpcSystemStop")
        server.drop("svc")
        assert server.names() == []
        with pytest.raises(IndexError):
            server.typeName("svc")
    else:
        assert server.last == "svc"


def test_abstract_classes_have_no_constructor():
    for cls in (V.Server, V.Zeb, V.ClientRrEntityBaseDelegate, V.Subscription, V.ListenerRegistration,
                V.FutureBaseDelegate, V.DataAccessSync):
        with pytest.raises(TypeError):
            cls()


# --- topic types ------------------------------------------------------------

def test_sample_info():
    info = V.SampleInfo()
    assert (info.sourceTimestamp, info.valid) == (0.0, False)
    info.sourceTimestamp, info.valid = 12.5, True
    assert (info.sourceTimestamp, info.valid) == (12.5, True)


def test_instance_enums_are_hashable():
    events = {V.InstanceEvent.Created, V.InstanceEvent.Updated, V.InstanceEvent.Created}
    assert events == {V.InstanceEvent.Updated, V.InstanceEvent.Created}
    assert V.InstanceEvent.Removed in frozenset([V.InstanceEvent.Removed])
    states = {V.InstanceState.Alive, V.InstanceState.NotAlive, V.InstanceState.Any}
    assert len(states) == 3
    assert [int(s) for s in (V.InstanceState.Alive, V.InstanceState.NotAlive, V.InstanceState.Any)] == [0, 1, 2]
    assert [int(e) for e in (V.InstanceEvent.Created, V.InstanceEvent.Updated, V.InstanceEvent.Removed)] == [0, 1, 2]


def test_future_status_numbers():
    statuses = (V.FutureStatus.ready, V.FutureStatus.timeout, V.FutureStatus.deferred)
    assert [int(status) for status in statuses] == [0, 1, 2]
