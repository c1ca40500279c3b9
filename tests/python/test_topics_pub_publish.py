"""Publishing from Python to the package's server: every structure by both
factory overloads, timeouts, closing, ownership and the lock."""

import datetime
import threading
import time

import pytest

from conftest import Ticker, run_python
from topics_pub_support import M2Types, STRUCTS, example_value, probe, same


def uri_of(server, name):
    return f"{server.endpoint}#ns=1;s={name}"


def publisher(server, name, by_object=False):
    uri = uri_of(server, name)
    factory = probe.factory()
    made = getattr(M2Types, name).staticGetPublisher(factory, probe.uri(uri) if by_object else uri,
                                                     probe.qos(), {})
    assert type(made) is getattr(M2Types, name + "Publisher")
    return factory, made


@pytest.mark.parametrize("by_object", [False, True], ids=["uri text", "uri object"])
@pytest.mark.parametrize("name", [s[0] for s in STRUCTS])
def test_every_structure_is_published_and_read_back(server, name, by_object):
    factory, pub = publisher(server, name, by_object)
    data = pub.createDataEntity()
    assert type(data) is getattr(M2Types, name)
    value = example_value(name, 5 if by_object else 6)
    data.setValue0(value)
    stamp = 1700000000.25 + (1 if by_object else 0)
    pub.publishWithTimestamp(stamp, data, datetime.timedelta(seconds=5))
    back, source = probe.readBack[name](factory, uri_of(server, name))
    assert same(name, back.getValue0(), value)
    assert source == pytest.approx(stamp, abs=1e-6)

    data.setValue0(example_value(name, 7))
    pub.publish(data, 5.0)
    back, source = probe.readBack[name](factory, uri_of(server, name))
    assert same(name, back.getValue0(), example_value(name, 7))
    assert source == pytest.approx(time.time(), abs=30)


def test_a_nan_timestamp_writes_nothing(server):
    factory, pub = publisher(server, "M2Int32Value0")
    data = pub.createDataEntity()
    data.setValue0(11)
    pub.publish(data, 5.0)
    data.setValue0(12)
    with pytest.raises(ValueError):
        pub.publishWithTimestamp(float("nan"), data, 5.0)
    back, _ = probe.readBack["M2Int32Value0"](factory, uri_of(server, "M2Int32Value0"))
    assert back.getValue0() == 11


def test_a_rejected_write_raises_the_publishers_text_only_when_waited_for(server):
    factory, pub = publisher(server, "M2Uint16Vector3")
    data = pub.createDataEntity()
    data.setValue0(probe.vector_uint16([1, 2, 3, 4]))
    with pytest.raises(RuntimeError) as raised:
        pub.publish(data, 5.0)
    node = "ns=1;s=M2Uint16Vector3"
    assert str(raised.value).startswith(f"OpcUaPublisher for nodes {node}: failed to write to node {node}: ")
    assert str(raised.value).endswith(" Uri:" + uri_of(server, "M2Uint16Vector3"))
    pub.publish(data, 0.0)
    pub.publish(data, datetime.timedelta(0))


@pytest.mark.parametrize("timeout", [1, True, None, "1"], ids=["int", "bool", "None", "str"])
def test_timeouts_are_timedeltas_or_floats(server, timeout):
    _, pub = publisher(server, "M2Int8Value0")
    data = pub.createDataEntity()
    with pytest.raises(TypeError):
        pub.publish(data, timeout)


def test_nan_timeout_is_a_value_error(server):
    _, pub = publisher(server, "M2Int8Value0")
    with pytest.raises(ValueError):
        pub.publish(pub.createDataEntity(), float("nan"))


@pytest.mark.parametrize("timeout", [float("inf"), 1e300, datetime.timedelta.max],
                         ids=["inf", "huge float", "largest timedelta"])
def test_huge_timeouts_are_no_limit(server, timeout):
    _, pub = publisher(server, "M2Int8Value0")
    pub.publish(pub.createDataEntity(), timeout)


@pytest.mark.parametrize("timeout", [float("-inf"), -1e300, datetime.timedelta(seconds=-1)],
                         ids=["-inf", "huge negative", "negative timedelta"])
def test_negative_timeouts_are_a_deadline_past(own_server, timeout):
    _, pub = publisher(own_server, "M2Int8Value0")
    data = pub.createDataEntity()
    pub.publish(data, 5.0)  # connected
    own_server.pause()
    try:
        with pytest.raises(Exception, match="timeout when publishing"):
            pub.publish(data, timeout)
    finally:
        own_server.resume()


@pytest.mark.parametrize("timeout", [datetime.timedelta(milliseconds=200), 0.2], ids=["timedelta", "float"])
def test_withheld_replies_time_out_on_time_while_python_runs(own_server, timeout):
    _, pub = publisher(own_server, "M2FloatValue0")
    data = pub.createDataEntity()
    pub.publish(data, 5.0)
    own_server.pause()
    try:
        with Ticker() as ticker:
            start = time.monotonic()
            with pytest.raises(Exception, match="^timeout when publishing$"):
                pub.publish(data, timeout)
            elapsed = time.monotonic() - start
    finally:
        own_server.resume()
    assert 0.19 <= elapsed < 2.0
    assert ticker.between(start, start + elapsed) >= 5


def test_close_and_instance_publishers(server):
    name = "M2Uint16Value0"
    factory, pub = publisher(server, name)
    uri = uri_of(server, name)
    data = pub.createDataEntity()
    data.setValue0(3)
    inst = pub.createInstancePublisher(data)
    assert type(inst) is M2Types.M2Uint16Value0InstancePublisher
    assert not hasattr(inst, "createInstancePublisher")
    other = pub.createInstancePublisher(data)
    assert inst.createDataEntity().getValue0() == 3
    # An instance publisher publishes the sample given, not its instance.
    data.setValue0(9)
    inst.publish(data, 5.0)
    assert probe.readBack[name](factory, uri)[0].getValue0() == 9
    assert pub.getZeb() is inst.getZeb()
    other.close()
    with pytest.raises(Exception, match="^InstanceOpcUaPublisher closed$"):
        other.publish(data, 5.0)
    inst.publish(data, 5.0)
    pub.close()
    pub.close()
    with pytest.raises(Exception, match="^Entity closed. Uri:" + uri + "$"):
        pub.publish(data, 5.0)
    with pytest.raises(Exception, match="^Entity closed. Uri:"):
        pub.createDataEntity()
    for closed in (inst, other):
        with pytest.raises(Exception, match="^InstanceOpcUaPublisher closed$"):
            closed.publish(data, 5.0)
        with pytest.raises(Exception, match="^InstanceOpcUaPublisher closed$"):
            closed.createDataEntity()
    assert pub.getZeb() is not None
    # A publisher closed still makes instance publishers; they fail on use.
    late = pub.createInstancePublisher(data)
    with pytest.raises(Exception, match="^Entity closed. Uri:"):
        late.publish(data, 5.0)


def test_instance_publishers_outlive_their_publisher(server):
    name = "M2Int16Value0"
    factory, pub = publisher(server, name)
    data = pub.createDataEntity()
    inst = pub.createInstancePublisher(data)
    del pub
    data.setValue0(-4)
    inst.publish(data, 5.0)
    assert probe.readBack[name](factory, uri_of(server, name))[0].getValue0() == -4


def test_publisher_members_refuse_other_structures(server):
    _, pub = publisher(server, "M2Uint16Vector7")
    for refused in (None, M2Types.M2Uint16Vector6.staticCreateDataEntity(pub.getZeb())):
        with pytest.raises(TypeError):
            pub.publish(refused, 1.0)
        with pytest.raises(TypeError):
            pub.createInstancePublisher(refused)
    with pytest.raises(TypeError):
        pub.publish(pub.createDataEntity(), timeout=1.0)


CONCURRENT = """
import sys, threading, time
sys.path.insert(0, {tests!r})
from topics_pub_support import M2Types, probe
uri = {uri!r}
factory = probe.factory()
pub = M2Types.M2StringVector15.staticGetPublisher(factory, uri, probe.qos(), {{}})
sample = pub.createDataEntity()
values = [["v%d-%d" % (n, i) for i in range(15)] for n in range(50)]
sample.setValue0(values[0])
stop = threading.Event()
errors = []

def publish():
    try:
        while not stop.is_set():
            pub.publish(sample, 5.0)
    except Exception as e:
        errors.append(e)

def change():
    n = 0
    end = time.monotonic() + 2.0
    while time.monotonic() < end:
        sample.setValue0(values[n % 50])
        n += 1
    stop.set()

threads = [threading.Thread(target=publish), threading.Thread(target=publish), threading.Thread(target=change)]
for t in threads: t.start()
seen = set()
while not stop.is_set():
    seen.add(tuple(probe.readBack["M2StringVector15"](factory, uri)[0].getValue0()))
for t in threads: t.join()
seen.add(tuple(probe.readBack["M2StringVector15"](factory, uri)[0].getValue0()))
assert not errors, errors
allowed = set(tuple(v) for v in values)
assert seen <= allowed, seen - allowed
print("ok", len(seen))
"""


def test_one_sample_published_by_two_threads_while_a_third_changes_it(server):
    import pathlib
    code = CONCURRENT.format(tests=str(pathlib.Path(__file__).parent), uri=uri_of(server, "M2StringVector15"))
    done = run_python(code, timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")


def test_an_instance_publisher_let_go_while_it_waits_holds_up_no_python_thread(own_server):
    # A publish on a frozen server holds one instance publisher for its
    # timeout; closing the publisher waits for it with the publisher's list
    # held; letting go of another instance publisher of the same publisher
    # waits for that list. Python must keep running meanwhile.
    _, pub = publisher(own_server, "M2Int32Value0")
    data = pub.createDataEntity()
    busy, other = pub.createInstancePublisher(data), pub.createInstancePublisher(data)
    pub.publish(data, 5.0)
    own_server.pause()
    threads = []
    try:
        def publish_busy():
            with pytest.raises(Exception, match="timeout when publishing"):
                busy.publish(data, 1.5)

        threads = [threading.Thread(target=publish_busy), threading.Thread(target=pub.close)]
        threads[0].start()
        time.sleep(0.2)
        threads[1].start()
        time.sleep(0.2)
        with Ticker() as ticker:
            start = time.monotonic()
            del other
            elapsed = time.monotonic() - start
    finally:
        for t in threads:
            t.join(10)
        own_server.resume()
    assert elapsed > 0.3  # it did wait for the close
    assert ticker.between(start, start + elapsed) >= 0.3 / 0.05
