"""Python services as the server sees them: what registerService hands the
server, the service objects' method calls from a native thread, the
translation of Python errors, asynchronous results through Python futures,
and the references the service objects hold."""

import concurrent.futures
import gc
import struct
import sys
import textwrap

import pytest

import Tavrin
import tavrin_testing
import vedovezu
from conftest import run_python
from tavrin_tables import INTERFACES, interface_id

M2 = Tavrin.M2Types
UNKNOWN_ERROR = "Python implementation exception handler - unknown error"


def register(server, iface_name, variant, name, impl):
    sub = getattr(getattr(M2, iface_name), f"{iface_name}{variant}Service")
    sub.registerService(server, name, impl)


def call(server, name, iface, args, async_=False, timeout=5.0):
    return tavrin_testing.callService(server, name, iface, async_, list(args), timeout)


class Recorder:
    """A service of every interface: records its arguments, answers `answer`."""

    def __init__(self, answer=True):
        self.answer = answer
        self.calls = []

    def __getattr__(self, name):
        if not name.startswith("RPC_"):
            raise AttributeError(name)

        def method(*args):
            self.calls.append((name, args))
            return self.answer
        return method


@pytest.mark.parametrize("iface", INTERFACES, ids=interface_id)
def test_register_service_hands_the_server_the_names_of_the_interface(iface):
    server = vedovezu.RecordingServer()
    impl = Recorder()
    register(server, iface.name, "Sync", "sync", impl)
    register(server, iface.name, "Async", "async", impl)
    assert server.names() == ["async", "sync"]
    assert (server.libraryName("sync"), server.typeName("sync")) == ("m2", f"m2Types_{iface.name}")
    assert (server.libraryName("async"), server.typeName("async")) == ("m2", f"m2Types_Async{iface.name}")


def float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.mark.parametrize("case", [
    pytest.param(("OpRpcSystemStop", [1], (True,)), id="bool"),
    pytest.param(("OpRpcSystemBuiltInTest", [255, -1, 32767], (255, -1, 32767)), id="byte-and-shorts"),
    pytest.param(("WhRpcDeadZoneCalibrationAds", [1] + [0.1 * k for k in range(1, 16)],
                  (True,) + tuple(float32(0.1 * k) for k in range(1, 16))), id="bool-and-15-floats"),
], )
def test_sync_service_receives_the_arguments_as_python_values(case):
    iface, args, expected = case
    server = vedovezu.RecordingServer()
    impl = Recorder()
    register(server, iface, "Sync", "s", impl)
    assert call(server, "s", iface, args) == ("value", True)
    (method, received), = impl.calls
    assert method == [i.method for i in INTERFACES if i.name == iface][0]
    assert received == expected
    assert all(type(a) is type(e) for a, e in zip(received, expected))
    if iface == "WhRpcDeadZoneCalibrationAds":
        assert received[1] != 0.1  # the single-precision value, widened exactly


@pytest.mark.parametrize("case", [
    pytest.param(("PsRpcLegPositionSetpoint", [0.5, 1, 2, 3, 4, 5], vedovezu.SharedVectorDouble), id="6-doubles"),
    pytest.param(("WhRpcDeadZoneCalibration", [0.25 * k for k in range(15)], vedovezu.SharedVectorFloat),
                 id="15-floats"),
])
def test_array_argument_arrives_as_a_vector_the_service_may_keep(case):
    iface, values, vector = case
    server = vedovezu.RecordingServer()
    impl = Recorder(answer=0)
    register(server, iface, "Sync", "s", impl)
    assert call(server, "s", iface, [values]) == ("value", False)
    (_, (received,)), = impl.calls
    assert isinstance(received, vector)
    assert list(received) == values and len(received) == len(values)


@pytest.mark.parametrize("answer, expected", [
    (True, ("value", True)), (False, ("value", False)), (None, ("value", False)),
    (1, ("value", True)), (2.5, ("value", True)), (0, ("value", False)), (0.0, ("value", False)),
], ids=repr)
def test_sync_result_is_converted_to_bool(answer, expected):
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", Recorder(answer))
    assert call(server, "s", "OpRpcSystemStop", [1]) == expected


@pytest.mark.parametrize("answer", ["yes", [1]], ids=repr)
def test_a_result_without_truth_value_fails_with_the_cast_error(answer):
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", Recorder(answer))
    kind, text = call(server, "s", "OpRpcSystemStop", [1])
    assert kind == "cast" and "Unable to cast Python instance" in text


class Mapped(Exception):
    """An exception that chooses its native exception through the factory of
    vedovezu's TimeoutException, and records what its factory was given."""

    received = []

    def _cpp_exception_factory(self, args):
        Mapped.received.append(args)
        return vedovezu.TimeoutException._cpp_exception_factory(["mapped"])


class NoArgs(Exception):
    def __getattribute__(self, name):
        if name == "args":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def _cpp_exception_factory(self, args):
        Mapped.received.append(args)
        return vedovezu.IllegalStateException._cpp_exception_factory(["no args"])


KEPT = []


class KeptResult(Exception):
    def _cpp_exception_factory(self, args):
        made = vedovezu.TimeoutException._cpp_exception_factory(["kept"])
        KEPT.append(made)
        return made


class EmptyHolder(Exception):
    def _cpp_exception_factory(self, args):
        return tavrin_testing.emptyExceptionHolder()


class SilentHolder(Exception):
    def _cpp_exception_factory(self, args):
        return tavrin_testing.silentExceptionHolder()


def raising(exception):
    class Service:
        def RPC_Stop(self, value):
            raise exception
    return Service()


def test_missing_method_gives_a_runtime_error_with_the_attribute_error():
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", object())
    kind, text = call(server, "s", "OpRpcSystemStop", [1])
    assert kind == "runtime" and text.startswith("AttributeError")


def test_plain_python_error_gives_a_runtime_error_with_its_text():
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", raising(ValueError("x")))
    kind, text = call(server, "s", "OpRpcSystemStop", [1])
    assert kind == "runtime" and text.startswith("ValueError: x")


def test_exception_factory_chooses_the_native_exception_and_gets_the_args_as_one_list():
    Mapped.received.clear()
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", raising(Mapped("a", 2)))
    kind, text = call(server, "s", "OpRpcSystemStop", [1])
    assert kind == "timeout" and "mapped" in text
    assert Mapped.received == [["a", 2]]


def test_exception_without_args_hands_the_factory_an_empty_list():
    Mapped.received.clear()
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", raising(NoArgs("ignored")))
    assert call(server, "s", "OpRpcSystemStop", [1])[0] == "illegal"
    assert Mapped.received == [[]]


def test_factory_result_kept_elsewhere_fails_with_the_cast_error():
    KEPT.clear()
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", raising(KeptResult()))
    kind, text = call(server, "s", "OpRpcSystemStop", [1])
    assert kind == "cast" and "multiple references" in text


@pytest.mark.parametrize("exception", [EmptyHolder, SilentHolder], ids=["empty-holder", "does-not-throw"])
def test_an_exception_object_that_throws_nothing_gives_the_unknown_error(exception):
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", raising(exception()))
    assert call(server, "s", "OpRpcSystemStop", [1]) == ("runtime", UNKNOWN_ERROR)


def test_after_failures_the_service_serves_the_next_request():
    outcomes = iter([ValueError("first"), None])

    class Flaky:
        def RPC_Stop(self, value):
            failure = next(outcomes)
            if failure:
                raise failure
            return value

    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", Flaky())
    assert call(server, "s", "OpRpcSystemStop", [1])[0] == "runtime"
    assert call(server, "s", "OpRpcSystemStop", [1]) == ("value", True)


def test_method_replaced_on_the_object_serves_the_next_request():
    impl = Recorder(True)
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "s", impl)
    assert call(server, "s", "OpRpcSystemStop", [0]) == ("value", True)
    impl.RPC_Stop = lambda value: False
    assert call(server, "s", "OpRpcSystemStop", [1]) == ("value", False)


def completed(value=None, exception=None):
    future = concurrent.futures.Future()
    if exception is not None:
        future.set_exception(exception)
    else:
        future.set_result(value)
    return future


class AsyncService:
    def __init__(self, make):
        self.make = make

    def RPC_Stop(self, value):
        return self.make()

    def RPC_LegPositionSetpoint(self, values):
        self.values = values
        return completed(values[0] > 0)


@pytest.mark.parametrize("result, expected", [
    (True, ("value", True)), (None, ("value", False)), (0, ("value", False)), (1, ("value", True)),
], ids=repr)
def test_async_service_future_result_is_converted_to_bool(result, expected):
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Async", "a", AsyncService(lambda: completed(result)))
    assert call(server, "a", "OpRpcSystemStop", [1], async_=True) == expected


def test_async_service_future_with_a_string_holds_the_cast_error():
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Async", "a", AsyncService(lambda: completed("x")))
    kind, text = call(server, "a", "OpRpcSystemStop", [1], async_=True)
    assert kind == "cast"


def test_async_service_failed_future_holds_the_python_error_untranslated():
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Async", "a",
             AsyncService(lambda: completed(exception=Mapped("not translated"))))
    kind, text = call(server, "a", "OpRpcSystemStop", [1], async_=True)
    assert kind == "python" and text.startswith("Mapped")


def test_async_service_future_never_completed_stays_pending_and_breaks_when_dropped():
    pending = []

    def make():
        future = concurrent.futures.Future()
        pending.append(future)
        return future

    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Async", "a", AsyncService(make))
    assert call(server, "a", "OpRpcSystemStop", [1], async_=True, timeout=0.2) == ("pending", None)
    pending.clear()
    gc.collect()
    # A second request whose future is dropped at once: the promise is broken.
    server2 = vedovezu.RecordingServer()

    class Forgetful:
        def RPC_Stop(self, value):
            return concurrent.futures.Future()

    register(server2, "OpRpcSystemStop", "Async", "a", Forgetful())
    assert call(server2, "a", "OpRpcSystemStop", [1], async_=True)[0] == "broken"


def test_async_service_completed_later_from_another_python_thread():
    import threading
    future = concurrent.futures.Future()
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Async", "a", AsyncService(lambda: future))
    timer = threading.Timer(0.2, future.set_result, args=(True,))
    timer.start()
    try:
        assert call(server, "a", "OpRpcSystemStop", [1], async_=True, timeout=5.0) == ("value", True)
    finally:
        timer.join(5)


@pytest.mark.parametrize("make, kind", [
    (lambda: True, "runtime"), (lambda: None, "runtime"),
], ids=["bool", "None"])
def test_async_service_without_a_future_gives_the_attribute_error(make, kind):
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Async", "a", AsyncService(make))
    got, text = call(server, "a", "OpRpcSystemStop", [1], async_=True)
    assert got == kind and text.startswith("AttributeError")


def test_async_service_raising_is_translated():
    server = vedovezu.RecordingServer()

    class Raising:
        def RPC_Stop(self, value):
            raise Mapped("now")

    register(server, "OpRpcSystemStop", "Async", "a", Raising())
    assert call(server, "a", "OpRpcSystemStop", [1], async_=True)[0] == "timeout"


def test_async_array_argument_reaches_the_service():
    server = vedovezu.RecordingServer()
    service = AsyncService(None)
    register(server, "PsRpcLegPositionSetpoint", "Async", "a", service)
    assert call(server, "a", "PsRpcLegPositionSetpoint", [[2.0, 0, 0, 0, 0, 1]], async_=True) == ("value", True)
    assert list(service.values) == [2.0, 0, 0, 0, 0, 1]


def test_registering_raises_the_reference_count_and_dropping_on_a_native_thread_releases_it():
    impl = Recorder()
    before = sys.getrefcount(impl)
    server = vedovezu.RecordingServer()
    register(server, "PsRpcSetpower", "Sync", "one", impl)
    assert sys.getrefcount(impl) == before + 1
    register(server, "PsRpcSetpower", "Async", "two", impl)
    assert sys.getrefcount(impl) == before + 2
    tavrin_testing.dropOnNativeThread(server, "one")
    tavrin_testing.dropOnNativeThread(server, "two")
    assert sys.getrefcount(impl) == before


def test_a_refusing_server_leaves_the_reference_count_unchanged():
    impl = Recorder()
    before = sys.getrefcount(impl)
    with pytest.raises(vedovezu.ZebException, match="registration refused"):
        register(tavrin_testing.RefusingServer(), "PsRpcSetpower", "Sync", "x", impl)
    assert sys.getrefcount(impl) == before


@pytest.mark.parametrize("args", [
    pytest.param((None, "n", Recorder()), id="no-server"),
    pytest.param((object(), "n", Recorder()), id="not-a-server"),
    pytest.param(("server", 5, Recorder()), id="number-as-name"),
])
def test_arguments_that_do_not_fit_register_nothing(args):
    server = vedovezu.RecordingServer()
    args = tuple(server if a == "server" else a for a in args)
    with pytest.raises(TypeError):
        M2.PsRpcSetpower.PsRpcSetpowerSyncService.registerService(*args)
    assert server.names() == []


def test_none_and_an_empty_name_register_without_error():
    server = vedovezu.RecordingServer()
    register(server, "OpRpcSystemStop", "Sync", "", None)
    assert server.names() == [""]
    kind, text = call(server, "", "OpRpcSystemStop", [1])
    assert kind == "runtime" and text.startswith("AttributeError")


def test_service_destroyed_after_the_interpreter_has_gone_leaks_quietly():
    code = textwrap.dedent("""
        import Tavrin, tavrin_testing, vedovezu

        class Impl:
            def RPC_Stop(self, value):
                return value

        server = vedovezu.RecordingServer()
        Tavrin.M2Types.OpRpcSystemStop.OpRpcSystemStopSyncService.registerService(server, "s", Impl())
        Tavrin.M2Types.OpRpcSystemStop.OpRpcSystemStopAsyncService.registerService(server, "a", Impl())
        tavrin_testing.keepUntilExit(server)
        print("registered")
    """)
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "registered\n"
    assert result.stderr == ""


def test_service_calls_from_native_threads_while_the_interpreter_exits_end_cleanly():
    # Calls keep arriving on native threads while the interpreter finalises:
    # those that come then are refused at the exit gate instead of asking
    # for the interpreter lock, which would end their thread inside the
    # service and abort the process.
    code = textwrap.dedent("""
        import threading, time
        import Tavrin, tavrin_testing, vedovezu

        class Impl:
            def RPC_Stop(self, value):
                time.sleep(0.001)
                return value

        server = vedovezu.RecordingServer()
        Tavrin.M2Types.OpRpcSystemStop.OpRpcSystemStopSyncService.registerService(server, "s", Impl())
        Tavrin.M2Types.OpRpcSystemStop.OpRpcSystemStopAsyncService.registerService(server, "a", Impl())

        def calling(name, asynchronous):
            while True:
                tavrin_testing.callService(server, name, "OpRpcSystemStop", asynchronous, [1], 5.0)

        for _ in range(2):
            threading.Thread(target=calling, args=("s", False), daemon=True).start()
            threading.Thread(target=calling, args=("a", True), daemon=True).start()
        time.sleep(0.2)
        print("leaving")
    """)
    for run in range(10):
        result = run_python(code, timeout=30)
        assert result.returncode == 0, f"run {run}: {result.returncode} {result.stderr[-3000:]}"
        assert result.stdout == "leaving\n"
