"""The static topic factories and staticCreateDataEntity, on a middleware
instance that records what it is asked."""

import sys

import pytest

from topics_pub_support import M2Types, STRUCTS, probe

FACTORIES = [
    ("staticGetSubscriber", "subscriber"),
    ("staticGetPublisher", "publisher"),
    ("staticGetMrvSubscriber", "mrvSubscriber"),
]
URI = "rec://host/path#ns=1;s=M2Uint16Scalar"


@pytest.mark.parametrize("method,kind", FACTORIES, ids=[f[0] for f in FACTORIES])
@pytest.mark.parametrize("name", ["M2Uint16Scalar", "M2FloatValue0"])
def test_factories_merge_properties_and_name_the_structure(method, kind, name):
    factory = probe.recordingFactory("")
    before = probe.recordingUseCount()
    create = getattr(getattr(M2Types, name), method)
    caller = {"both": "", "callerOnly": "c"}
    # The middleware hands back nothing: None, for both overloads.
    assert create(factory, probe.uri(URI), probe.qos(), caller) is None
    assert create(factory, URI, probe.qos(), caller) is None
    assert create(factory, URI, probe.qos(), {}) is None
    merged = {"both": "", "callerOnly": "c", "defaultOnly": "d"}
    expected = (kind, "m2", "m2Types_" + name, URI, 0)
    # The middleware is asked without the interpreter lock: it may wait for a
    # transport thread that waits for the lock.
    assert probe.recorded() == [expected + (merged, False), expected + (merged, False),
                                expected + ({"both": "default", "defaultOnly": "d"}, False)]
    assert caller == {"both": "", "callerOnly": "c"}
    assert probe.recordingUseCount() == before


@pytest.mark.parametrize("method,kind", FACTORIES, ids=[f[0] for f in FACTORIES])
def test_factory_failures_reach_the_script_translated(method, kind):
    factory = probe.recordingFactory("no such entity")
    before = probe.recordingUseCount()
    with pytest.raises(ValueError, match="no such entity"):
        getattr(M2Types.M2Int8Value0, method)(factory, URI, probe.qos(), {})
    assert probe.recordingUseCount() == before
    assert len(probe.recorded()) == 1


@pytest.mark.parametrize("args", [
    (None, URI, "qos", {}),
    ("factory", None, "qos", {}),
    ("factory", URI, None, {}),
    ("factory", URI, "qos", {"key": 1}),
    ("factory", URI, "qos"),
    ("factory", URI, [], {}),
], ids=["no factory", "no uri", "no qos", "int property", "three arguments", "list for qos"])
def test_factories_refuse_wrong_arguments_without_asking_the_middleware(args):
    factory = probe.recordingFactory("")
    actual = [factory if a == "factory" else probe.qos() if a == "qos" else a for a in args]
    with pytest.raises(TypeError):
        M2Types.M2Int8Value0.staticGetPublisher(*actual)
    assert probe.recorded() == []


def test_factories_take_no_keywords():
    factory = probe.recordingFactory("")
    with pytest.raises(TypeError):
        M2Types.M2Int8Value0.staticGetPublisher(factory, URI, probe.qos(), properties={})


def test_static_create_data_entity_asks_the_instance_by_type():
    probe.recordingFactory("")
    zeb = probe.recordingZeb()
    count = sys.getrefcount(zeb)
    assert M2Types.M2Uint16Scalar.staticCreateDataEntity(zeb) is None
    assert probe.recorded() == [("dataEntity", "m2", "m2Types_M2Uint16Scalar", "", 0, {}, True)]
    assert sys.getrefcount(zeb) == count
    for refused in (None, 5):
        with pytest.raises(TypeError):
            M2Types.M2Uint16Scalar.staticCreateDataEntity(refused)
    assert len(probe.recorded()) == 1


def test_every_structure_has_the_factories():
    for name, *_ in STRUCTS:
        cls = getattr(M2Types, name)
        for method, _ in FACTORIES:
            assert getattr(cls, method).__doc__.startswith(method + "(*args, **kwargs)\nOverloaded function.")
