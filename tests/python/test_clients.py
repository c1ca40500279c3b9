"""Request/reply clients from Python against the package's server: every
interface, both variants, the URI as an object and as text; argument checks,
close, withheld replies, connection listeners."""

import datetime
import time

import pytest

import Tavrin
import tavrin_testing
import vedovezu
from conftest import Ticker
from tavrin_tables import INTERFACES, interface_id

M2 = Tavrin.M2Types
PACKAGE_TEXT_LENGTH = 10334
BY_NAME = {i.name: i for i in INTERFACES}


def uri_text(endpoint, iface):
    return f"{endpoint}#ns=1;s={iface.name},ns=1;s={iface.name}.{iface.method}"


def submodule(iface, variant):
    return getattr(getattr(M2, iface.name), iface.name + variant)


def make_client(endpoint, iface, variant, uri_form="text", qos=(), properties=None):
    text = uri_text(endpoint, iface)
    uri = vedovezu.Uri(text) if uri_form == "object" else text
    qos_list = vedovezu.RrQoSList()
    for item in qos:
        qos_list.append(item)
    return submodule(iface, variant).staticGetClient(vedovezu.WexFactory(), uri, qos_list, properties or {})


def arguments(iface, truth):
    """Arguments whose first decides the server's answer; the rest are
    values of their type that must not matter."""
    values = []
    for position, kind in enumerate(iface.args):
        first = position == 0
        if kind == "bool":
            values.append(truth if first else False)
        elif kind == "int":
            values.append((1 if truth else 0) if first else 7)
        elif kind == "float":
            values.append((1.5 if truth else 0.0) if first else 2.25)
        else:
            vector = vedovezu.SharedVectorDouble if kind == "%double" else vedovezu.SharedVectorFloat
            values.append(vector([1.0 if truth else 0.0] + [3.5] * (iface.size - 1)))
    return values


def result_of(client, variant, iface, args):
    outcome = getattr(client, iface.method)(*args)
    if variant == "Sync":
        return outcome
    assert isinstance(outcome, vedovezu.BoolFutureDelegate)
    assert outcome.wait_for(10.0) == vedovezu.FutureStatus.ready
    return outcome.get()


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.mark.parametrize("uri_form", ["object", "text"])
@pytest.mark.parametrize("variant", ["Sync", "Async"])
@pytest.mark.parametrize("iface", INTERFACES, ids=interface_id)
def test_every_client_answers_by_the_servers_rule(server, iface, variant, uri_form):
    client = make_client(server.endpoint, iface, variant, uri_form)
    cls = getattr(submodule(iface, variant), iface.name + variant)
    assert type(client) is cls
    assert isinstance(client, vedovezu.ClientRrEntityBaseDelegate)
    assert tavrin_testing.baseAtObjectAddress(client)
    for truth in (True, False, True):
        assert result_of(client, variant, iface, arguments(iface, truth)) is truth
    description = client.serviceDescription()
    assert len(description) == PACKAGE_TEXT_LENGTH and description.startswith("<?xml")


def test_two_calls_of_the_factory_give_two_clients(server):
    iface = BY_NAME["OpRpcSystemStop"]
    first = make_client(server.endpoint, iface, "Sync")
    second = make_client(server.endpoint, iface, "Sync")
    assert first is not second
    first.close()
    assert second.RPC_Stop(True) is True


@pytest.mark.parametrize("call", [
    pytest.param(("OpRpcSystemResetErrors", (256,)), id="byte-256"),
    pytest.param(("OpRpcSystemResetErrors", (-1,)), id="byte-minus-1"),
    pytest.param(("OpRpcSystemReloadConfig", (1, 256)), id="second-byte-256"),
    pytest.param(("OpRpcSystemBuiltInTest", (1, 32768, 0)), id="short-32768"),
    pytest.param(("OpRpcSystemResetErrors", ()), id="too-few"),
    pytest.param(("OpRpcSystemStop", (True, True)), id="too-many"),
    pytest.param(("WhRpcDeadZoneCalibrationAds", (True,) + (0.5,) * 14), id="ads-15-of-16"),
    pytest.param(("PsRpcLegPositionSetpoint", ([1.0] * 6,)), id="list-for-vector"),
])
@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_arguments_that_do_not_fit_are_refused_before_any_call(server, call, variant):
    name, args = call
    iface = BY_NAME[name]
    client = make_client(server.endpoint, iface, variant)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(client, iface.method)(*args)


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_the_byte_limits_themselves_are_accepted(server, variant):
    client = make_client(server.endpoint, BY_NAME["OpRpcSystemBuiltInTest"], variant)
    assert result_of(client, variant, BY_NAME["OpRpcSystemBuiltInTest"], [255, -32768, 32767]) is True
    assert result_of(client, variant, BY_NAME["OpRpcSystemBuiltInTest"], [0, -1, 32767]) is False


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_close_keeps_the_instance_and_refuses_further_use(server, variant):
    iface = BY_NAME["PsRpcSetpower"]
    client = make_client(server.endpoint, iface, variant)
    zeb = client.getZeb()
    assert isinstance(zeb, vedovezu.Zeb)
    assert result_of(client, variant, iface, [True]) is True
    client.close()
    client.close()
    assert client.getZeb() is zeb
    assert len(client.serviceDescription()) == PACKAGE_TEXT_LENGTH
    with pytest.raises(vedovezu.IllegalStateException, match="request/reply client closed"):
        client.RPC_SetPower(True)
    with pytest.raises(vedovezu.IllegalStateException):
        client.asyncConnect()
    with pytest.raises(vedovezu.IllegalStateException):
        client.registerConnectionListener(lambda connected: None)


def test_a_scheme_nobody_serves_raises_the_middlewares_error():
    iface = BY_NAME["OpRpcSystemStop"]
    with pytest.raises(vedovezu.ZebException):
        submodule(iface, "Sync").staticGetClient(vedovezu.WexFactory(), "nosuch.scheme://h#x", vedovezu.RrQoSList(), {})
    with pytest.raises(ValueError):
        submodule(iface, "Async").staticGetClient(vedovezu.WexFactory(), "not a uri", vedovezu.RrQoSList(), {})


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_withheld_reply_times_out_on_time_while_other_threads_run(own_server, variant):
    iface = BY_NAME["OpRpcSystemStop"]
    client = make_client(own_server.endpoint, iface, variant, qos=[vedovezu.ReplyTime(datetime.timedelta(seconds=0.5))])
    assert result_of(client, variant, iface, [True]) is True
    own_server.pause()
    try:
        with Ticker() as ticker:
            started = time.monotonic()
            # The synchronous client says it in its own words; an asynchronous
            # call's future fails with the transport's time-out.
            with pytest.raises(vedovezu.TimeoutException) as raised:
                result_of(client, variant, iface, [True])
            if variant == "Sync":
                assert str(raised.value) == "timeout when waiting for data"
            elapsed = time.monotonic() - started
    finally:
        own_server.resume()
    assert 0.45 <= elapsed < 5.0
    assert ticker.between(started, started + elapsed) >= 10


def test_listener_sees_the_server_go_and_come_back_and_nothing_once_dropped(own_server):
    iface = BY_NAME["WhRpcSetpower"]
    client = make_client(own_server.endpoint, iface, "Async")
    seen = []
    registration = client.registerConnectionListener(seen.append)
    assert isinstance(registration, vedovezu.ListenerRegistration)
    connect = client.asyncConnect()
    assert isinstance(connect, vedovezu.VoidFutureDelegate)
    assert connect.wait_for(10.0) == vedovezu.FutureStatus.ready
    own_server.stop()
    assert wait_until(lambda: seen and seen[-1] is False)
    own_server.start()
    assert wait_until(lambda: seen[-1] is True, timeout=15.0)
    del registration
    count = len(seen)
    own_server.stop()
    time.sleep(1.0)
    assert len(seen) == count


def test_same_callable_registered_twice_gives_two_registrations(own_server):
    iface = BY_NAME["OpRpcSystemStop"]
    client = make_client(own_server.endpoint, iface, "Sync")
    seen = []
    first = client.registerConnectionListener(seen.append)
    second = client.registerConnectionListener(seen.append)
    assert client.RPC_Stop(True) is True
    del first
    own_server.stop()
    assert wait_until(lambda: False in seen)
    time.sleep(0.3)
    assert seen.count(False) == 1
    del second


def test_waiting_for_an_async_result_with_odd_timeouts(own_server):
    iface = BY_NAME["OpRpcSystemStop"]
    client = make_client(own_server.endpoint, iface, "Async")
    assert result_of(client, "Async", iface, [True]) is True
    own_server.pause()
    try:
        future = client.RPC_Stop(True)
        for timeout in (0.0, -1.0, -1e300, datetime.timedelta(0), datetime.timedelta(seconds=-5)):
            started = time.monotonic()
            assert future.wait_for(timeout) == vedovezu.FutureStatus.timeout
            assert time.monotonic() - started < 1.0
        with pytest.raises(ValueError):
            future.wait_for(float("nan"))
        assert future.valid()
    finally:
        own_server.resume()
    started = time.monotonic()
    assert future.wait_for(1e300) == vedovezu.FutureStatus.ready
    assert future.wait_for(float("inf")) == vedovezu.FutureStatus.ready
    assert time.monotonic() - started < 10
    assert future.get() is True


@pytest.mark.parametrize("uri_form", ["object", "text"])
@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_no_client_from_the_middleware_gives_none_and_the_request_names_the_client(variant, uri_form):
    zeb = tavrin_testing.NoClientZeb({"kept": "default", "replaced": "default", "emptied": "default"})
    factory = vedovezu.WexFactory()
    factory.registerZeb("test.none", zeb)
    text = "test.none://host/path#ns=1;s=PsRpcSetpower,ns=1;s=PsRpcSetpower.RPC_SetPower"
    uri = vedovezu.Uri(text) if uri_form == "object" else text
    sub = submodule(BY_NAME["PsRpcSetpower"], variant)
    properties = {"replaced": "mine", "emptied": "", "added": "new"}
    assert sub.staticGetClient(factory, uri, vedovezu.RrQoSList(), properties) is None
    assert zeb.requests() == [("m2", f"m2Types_PsRpcSetpower{variant}", text,
                               {"kept": "default", "replaced": "mine", "emptied": "", "added": "new"})]
    assert zeb.getDefaultProperties() == {"kept": "default", "replaced": "default", "emptied": "default"}
