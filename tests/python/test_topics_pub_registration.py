"""The registration of the data class and publisher members: names, order,
forms and whole documentation texts, typed from what each member must be.
Container types read as pybind11 spells them ("list[str]", "dict[str, str]",
"tuple[int]")."""

import pytest

from topics_pub_support import M2Types, PREFIX, STRUCTS, probe, qualified

P = PREFIX
FACTORY = qualified(type(probe.factory()))
URI = qualified(type(probe.uri("opc.tcp://h#ns=1;i=1")))
QOS = qualified(type(probe.qos()))
ZEB = qualified(type(probe.zebFor(probe.factory(), "opc.tcp://127.0.0.1:1#ns=1;i=1")))
VECTOR = {e: qualified(type(getattr(probe, "vector_" + e)([]))) for e in ("float", "double", "uint16", "int32")}

DATA_MEMBERS = ["getValue0", "setValue0", "swapValue0", "getValue0Shape", "clone", "cloneKey", "keyEquals", "hasKey",
                "_internalReadDa", "_internalWriteDa", "staticGetSubscriber", "staticGetPublisher",
                "staticGetMrvSubscriber", "staticGetDataEventFilter", "staticCreateDataEntity",
                "staticCreateDataEntityDa", "staticMakeVector"]
STATIC = {"getValue0Shape", "staticGetSubscriber", "staticGetPublisher", "staticGetMrvSubscriber",
          "staticGetDataEventFilter", "staticCreateDataEntity", "staticCreateDataEntityDa", "staticMakeVector"}
INSTANCE_PUBLISHER = ["createDataEntity", "close", "publish", "publishWithTimestamp", "getZeb"]


def members(cls, known):
    return [name for name in cls.__dict__ if name in known]


@pytest.mark.parametrize("name,kind,element,size", STRUCTS, ids=[s[0] for s in STRUCTS])
def test_classes_and_member_order(name, kind, element, size):
    cls = getattr(M2Types, name)
    expected = [m for m in DATA_MEMBERS
                if not (m == "swapValue0" and kind != "array") and not (m == "getValue0Shape" and size is None)]
    assert members(cls, DATA_MEMBERS) == expected
    for member in expected:
        assert isinstance(cls.__dict__[member], staticmethod) == (member in STATIC), member
    ip = getattr(M2Types, name + "InstancePublisher")
    pub = getattr(M2Types, name + "Publisher")
    assert members(ip, INSTANCE_PUBLISHER + ["createInstancePublisher"]) == INSTANCE_PUBLISHER
    assert members(pub, INSTANCE_PUBLISHER + ["createInstancePublisher"]) == ["createInstancePublisher"]
    assert pub.__mro__[1:] == (ip,) + ip.__mro__[1:]
    assert ip.__mro__[1].__name__ == "pybind11_object"
    for c in (cls, ip, pub):
        assert c.__module__ == P and c.__qualname__ == c.__name__ and c.__doc__ is None
        assert getattr(M2Types, c.__name__) is c
    assert ip.__dict__["createDataEntity"].__doc__.endswith(f"\n\nCreate new {name} instance\n")
    assert pub.__dict__["createInstancePublisher"].__doc__ == (
        f"createInstancePublisher(self: {P}.{name}Publisher, arg0: {P}.{name}) -> {P}.{name}InstancePublisher\n\n"
        f"Create new instance of the Instance Publisher for {name}\n")


def overloaded(method, result, doc, name):
    sig = f"-> orv::zeb::ps::{result}<m2Types::{name}>"
    return (f"{method}(*args, **kwargs)\nOverloaded function.\n\n"
            f"1. {method}(arg0: {FACTORY}, arg1: {URI}, arg2: {QOS}, arg3: dict[str, str]) {sig}\n\n{doc}\n\n"
            f"2. {method}(arg0: {FACTORY}, arg1: str, arg2: {QOS}, arg3: dict[str, str]) {sig}\n\n{doc}\n")


DOCS = [
    ("M2Uint16Scalar", "getValue0", f"getValue0(self: {P}.M2Uint16Scalar) -> int\n\nReturn value0\n"),
    ("M2Uint16Scalar", "setValue0", f"setValue0(self: {P}.M2Uint16Scalar, arg0: int) -> None\n\nSet value0\n"),
    ("M2BooleanValue0", "getValue0", f"getValue0(self: {P}.M2BooleanValue0) -> bool\n\nReturn value0\n"),
    ("M2BooleanValue0", "setValue0", f"setValue0(self: {P}.M2BooleanValue0, arg0: bool) -> None\n\nSet value0\n"),
    ("M2FloatValue0", "setValue0", f"setValue0(self: {P}.M2FloatValue0, arg0: float) -> None\n\nSet value0\n"),
    ("M2FloatValue0", "getValue0", f"getValue0(self: {P}.M2FloatValue0) -> float\n\nReturn value0\n"),
    ("M2StringValue0", "setValue0", f"setValue0(self: {P}.M2StringValue0, arg0: str) -> None\n\nSet value0\n"),
    ("M2StringVector15", "getValue0", f"getValue0(self: {P}.M2StringVector15) -> list[str]\n\nReturn value0\n"),
    ("M2StringVector15", "setValue0",
     f"setValue0(self: {P}.M2StringVector15, arg0: list[str]) -> None\n\nSet value0\n"),
    ("M2StringVector15", "getValue0Shape", "getValue0Shape() -> tuple[int]\n\nReturn dimensions of the array\n"),
    ("M2FloatVector8", "getValue0", f"getValue0(self: {P}.M2FloatVector8) -> {VECTOR['float']}\n\nReturn value0\n"),
    ("M2FloatVector8", "setValue0",
     f"setValue0(self: {P}.M2FloatVector8, arg0: {VECTOR['float']}) -> None\n\nSet value0\n"),
    ("M2Uint16Vector62", "swapValue0",
     f"swapValue0(self: {P}.M2Uint16Vector62, arg0: {VECTOR['uint16']}) -> None\n\nSwap value0\n"),
    ("M2Int32Vector6", "clone", f"clone(self: {P}.M2Int32Vector6) -> {P}.M2Int32Vector6\n\n"
                                "Create clone of this instance\n"),
    ("M2Int32Vector6", "cloneKey", f"cloneKey(self: {P}.M2Int32Vector6) -> {P}.M2Int32Vector6\n\n"
                                   "Create clone of this instance, only key fields are copied\n"),
    ("M2Int32Vector6", "keyEquals", f"keyEquals(self: {P}.M2Int32Vector6, arg0: {P}.M2Int32Vector6) -> bool\n\n"
                                    "Test equality of key with another instance and return boolean result\n"),
    ("M2Int32Vector6", "hasKey", f"hasKey(self: {P}.M2Int32Vector6) -> bool\n\nCheck whether entity has a key\n"),
    ("M2Uint16Vector7", "_internalWriteDa",
     f"_internalWriteDa(self: {P}.M2Uint16Vector7, arg0: object) -> None\n\n"
     "write instance value trough DataAccess client\n"),
    ("M2FloatVector6", "staticGetSubscriber",
     overloaded("staticGetSubscriber", "Subscriber", "Factory method, returning new instance of the Subscriber",
                "M2FloatVector6")),
    ("M2FloatVector6", "staticGetPublisher",
     overloaded("staticGetPublisher", "Publisher", "Factory method, returning new instance of the Publisher",
                "M2FloatVector6")),
    ("M2Int8Value0", "staticGetMrvSubscriber",
     overloaded("staticGetMrvSubscriber", "MrvSubscriber",
                "Factory method, returning new instance of the MrvSubscriber", "M2Int8Value0")),
    ("M2FloatVector6", "staticGetDataEventFilter",
     "staticGetDataEventFilter() -> orv::zeb::ps::DataEventFilter<m2Types::M2FloatVector6>\n\n"
     "Factory method, returning new instance of DataEventFilter\n"),
    ("M2FloatVector6", "staticCreateDataEntity",
     f"staticCreateDataEntity(arg0: {ZEB}) -> {P}.M2FloatVector6\n\nCreate new instance of the DataEntity\n"),
    ("M2FloatVector6", "staticCreateDataEntityDa",
     f"staticCreateDataEntityDa(arg0: object) -> {P}.M2FloatVector6\n\n"
     "Create new instance of the DataEntity trough DataAccess client\n"),
    ("M2FloatVector6", "staticMakeVector",
     f"staticMakeVector() -> list[{P}.M2FloatVector6]\n\nReturn new empty vector container for DataEntity\n"),
    ("M2Uint16Vector7InstancePublisher", "publish",
     f"publish(self: {P}.M2Uint16Vector7InstancePublisher, arg0: {P}.M2Uint16Vector7, arg1: datetime.timedelta)"
     " -> None\n\nPublish data instance or raise TimeoutException on timeout\n"),
    ("M2Uint16Vector7InstancePublisher", "publishWithTimestamp",
     f"publishWithTimestamp(self: {P}.M2Uint16Vector7InstancePublisher, arg0: float, arg1: {P}.M2Uint16Vector7, "
     "arg2: datetime.timedelta) -> None\n\n"
     "Publish data instance with user supplied timestamp or raise TimeoutException on timeout\n"),
    ("M2Uint16Vector7InstancePublisher", "close",
     f"close(self: {P}.M2Uint16Vector7InstancePublisher) -> None\n\nClose this instance of the publisher\n"),
    ("M2Uint16Vector7InstancePublisher", "getZeb",
     f"getZeb(self: {P}.M2Uint16Vector7InstancePublisher) -> {ZEB}\n\n"
     "Return reference to the corresponding ZEB instance\n"),
    ("M2DoubleMatrix36InstancePublisher", "createDataEntity",
     f"createDataEntity(self: {P}.M2DoubleMatrix36InstancePublisher) -> {P}.M2DoubleMatrix36\n\n"
     "Create new M2DoubleMatrix36 instance\n"),
]


@pytest.mark.parametrize("cls,member,doc", DOCS, ids=[f"{d[0]}.{d[1]}" for d in DOCS])
def test_documentation(cls, member, doc):
    assert getattr(getattr(M2Types, cls), member).__doc__ == doc


def test_publisher_answers_inherited_members_through_its_base():
    assert M2Types.M2FloatValue0Publisher.publish is M2Types.M2FloatValue0InstancePublisher.publish
    assert not hasattr(M2Types.M2FloatValue0InstancePublisher, "createInstancePublisher")
