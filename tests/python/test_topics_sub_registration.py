"""The registration of the subscriber side of every structure: the classes
of "M2Types" in their order with their bases, and the members of the data
event, filter, loan and subscriber classes and the data class's subscribe
methods with their order, forms and whole documentation texts."""

import pytest

Tavrin = pytest.importorskip("Tavrin")
import vedovezu  # noqa: E402

M = Tavrin.M2Types

from tavrin_tables import STRUCTURES  # noqa: E402
SUFFIXES = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity",
            "Subscriber", "MrvSubscriber"]

# (name, kind, signature after the name with {S}-style fields, docstring or None)
# kinds: "method", "static", "readonly", "property"
SUBSCRIBER = [
    ("close", "method", "(self: {Sub}) -> None", None),
    ("createDataEntity", "method", "(self: {Sub}) -> {T}", "Create new data entity"),
    ("read", "method", "(self: {Sub}, arg0: int) -> list[{T}]", "read up to given number of samples, 0 = read all"),
    ("readInstance", "method", "(self: {Sub}, arg0: {T}) -> {T}", "read instance"),
    ("readInstanceValue", "method", "(self: {Sub}, arg0: {T}, arg1: {T}) -> bool", "read instance value"),
    ("loanedRead", "method", "(self: {Sub}) -> {Loan}", "loaned read"),
    ("loanedReadInstance", "method", "(self: {Sub}, arg0: {T}) -> {Loan}", "loaned read instance"),
    ("readDataEvents", "method",
     "(self: {Sub}, arg0: {Filter}, arg1: int, arg2: datetime.timedelta) -> list[{Event}]", "read data events"),
    ("poll", "method", "(self: {Sub}, arg0: int, arg1: datetime.timedelta) -> int", "synchronous poll for events"),
]
MRV = [
    ("close", "method", "(self: {Mrv}) -> None", "close MRV subscriber and release all resources"),
    ("readMostRecent", "method", "(self: {Mrv}, arg0: datetime.timedelta) -> list[{T}]", "read most recent values"),
]
EVENT = [
    ("hasValidData", "method", "(self: {Event}) -> bool", "Return indication whether event instance holds valid data"),
    ("getInstanceState", "method", "(self: {Event}) -> {State}", "Return instance state"),
    ("getInstanceEvent", "method", "(self: {Event}) -> {InstEvent}", "Return instance event"),
    ("getData", "method", "(self: {Event}) -> {T}", "Return data instance"),
    ("getSourceTimestamp", "method", "(self: {Event}) -> float", "Return sample timestamp"),
    ("data", "readonly", "(arg0: {Event}) -> {T}", "Data property"),
    ("event", "readonly", "(arg0: {Event}) -> {InstEvent}", "Event property"),
    ("state", "readonly", "(arg0: {Event}) -> {State}", "State property"),
    ("sourceTimestamp", "readonly", "(arg0: {Event}) -> float", "SourceTimestamp property"),
]
FILTER = [
    ("setInstance", "method", "(self: {Filter}, arg0: {T}) -> {Filter}", "Set filter instance"),
    ("setInstanceState", "method", "(self: {Filter}, arg0: {State}) -> {Filter}", "Set filter instance state"),
    ("setInstanceEvents", "method", "(self: {Filter}, arg0: set[{InstEvent}]) -> {Filter}",
     "Set filter instance events"),
    ("getInstance", "method", "(self: {Filter}) -> {T}", "Return filter instance"),
    ("getInstanceState", "method", "(self: {Filter}) -> {State}", "Return filter instance state"),
    ("getInstanceEvents", "method", "(self: {Filter}) -> set[{InstEvent}]", "Return Filter instance events"),
    ("instance", "property", ("(arg0: {Filter}) -> {T}", "(arg0: {Filter}, arg1: {T}) -> {Filter}"),
     "Topic instance property"),
    ("state", "property", ("(arg0: {Filter}) -> {State}", "(arg0: {Filter}, arg1: {State}) -> {Filter}"),
     "Instance state property"),
    ("events", "property",
     ("(arg0: {Filter}) -> set[{InstEvent}]", "(arg0: {Filter}, arg1: set[{InstEvent}]) -> {Filter}"),
     "Instance events property"),
]
LOAN = [
    ("getData", "method", "(self: {Loan}) -> {T}", "Return loaned data entity"),
    ("close", "method", "(self: {Loan}) -> None", "Close and shutdown this instance"),
]
SUBSCRIBE = [
    ("staticSubscribe", "static",
     "(arg0: {NSub}, arg1: {NFilter}, arg2: Callable[[{NSub}, {NEvent}], None]) -> {Subscription}",
     "Subscribe to events to be polled"),
    ("staticSubscribeAsync", "static",
     "(arg0: {NSub}, arg1: {NFilter}, arg2: Callable[[{NSub}, {NEvent}], None]) -> {Subscription}",
     "Subscribe to events asynchronously"),
    ("staticSubscribeAsyncNotifier", "static",
     "(arg0: {NSub}, arg1: {NFilter}, arg2: Callable[[{NSub}], None]) -> {Subscription}",
     "Subscribe to new data events asynchronously"),
]


def qualified(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def names(structure):
    """What the placeholders of the tables stand for, for one structure."""
    def middleware(suffix):
        found = [getattr(vedovezu, n) for n in dir(vedovezu) if n.endswith(suffix)]
        return qualified(found[0]) if found else "?"

    return {
        "T": f"Tavrin.M2Types.{structure}",
        "Sub": f"Tavrin.M2Types.{structure}Subscriber",
        "Mrv": f"Tavrin.M2Types.{structure}MrvSubscriber",
        "Event": f"Tavrin.M2Types.{structure}DataEvent",
        "Filter": f"Tavrin.M2Types.{structure}DataEventFilter",
        "Loan": f"Tavrin.M2Types.{structure}LoanedDataEntity",
        "State": middleware("InstanceState"),
        "InstEvent": middleware("InstanceEvent"),
        "NSub": f"orv::zeb::ps::Subscriber<m2Types::{structure}>",
        "NFilter": f"orv::zeb::ps::DataEventFilter<m2Types::{structure}>",
        "NEvent": f"orv::zeb::ps::DataEvent<m2Types::{structure}>",
        "Subscription": middleware("Subscription"),
    }


def documentation(name, signature, doc):
    return f"{name}{signature}\n" + (f"\n{doc}\n" if doc else "")


def check_members(cls, table, fields, tail=False):
    attributes = list(vars(cls))
    ours = [row[0] for row in table]
    present = [a for a in attributes if a in ours]
    assert present == ours, f"{cls.__name__}: order"
    if tail:
        assert [a for a in attributes if not a.startswith("__")][-len(ours):] == ours, f"{cls.__name__}: last"
    for name, kind, signature, doc in table:
        member = vars(cls)[name]
        if kind in ("method", "static"):
            assert isinstance(member, staticmethod) == (kind == "static"), name
            function = getattr(cls, name)
            assert function.__doc__ == documentation(name, signature.format(**fields), doc), name
        else:
            assert isinstance(member, property), name
            assert member.__doc__ == doc, name
            getter, setter = (signature, None) if kind == "readonly" else signature
            assert member.fget.__doc__ == getter.format(**fields) + "\n", name
            if setter is None:
                assert member.fset is None
            else:
                assert member.fset.__doc__ == setter.format(**fields) + "\n", name
            assert member.fdel is None


def test_the_classes_of_every_structure_in_order_with_their_bases():
    expected = [s + suffix for s in STRUCTURES for suffix in SUFFIXES]
    classes = [name for name, value in vars(M).items() if isinstance(value, type)]
    assert classes == expected
    for structure in STRUCTURES:
        publisher, instance = getattr(M, structure + "Publisher"), getattr(M, structure + "InstancePublisher")
        assert publisher.__bases__ == (instance,)
        for suffix in SUFFIXES:
            cls = getattr(M, structure + suffix)
            assert cls.__module__ == "Tavrin.M2Types" and cls.__qualname__ == structure + suffix
            assert cls.__doc__ is None
            if suffix != "Publisher":
                assert cls.__bases__[0].__name__ == "pybind11_object"
            with pytest.raises(TypeError, match="No constructor defined"):
                cls()


@pytest.mark.parametrize("structure", STRUCTURES)
def test_subscriber_side_members(structure):
    fields = names(structure)
    check_members(getattr(M, structure + "Subscriber"), SUBSCRIBER, fields)
    check_members(getattr(M, structure + "MrvSubscriber"), MRV, fields)
    check_members(getattr(M, structure + "DataEvent"), EVENT, fields)
    check_members(getattr(M, structure + "DataEventFilter"), FILTER, fields)
    check_members(getattr(M, structure + "LoanedDataEntity"), LOAN, fields)
    check_members(getattr(M, structure), SUBSCRIBE, fields, tail=True)
