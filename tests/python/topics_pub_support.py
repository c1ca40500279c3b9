"""What the tests of the topic data classes and publishers share: Tavrin's
classes, the test helpers, and the package's structures as the tests know
them."""

import math

import Tavrin
import tavrin_topics_probe as probe

M2Types = Tavrin.M2Types

PREFIX = M2Types.__name__

# (structure, kind, element, size): kind is "array", "strings", "string",
# "bool", "int" or "float"; element the helper suffix of a numeric array or
# the (min, max) range of an integer.
STRUCTS = [
    ("M2FloatVector6", "array", "float", 6),
    ("M2DoubleVector6", "array", "double", 6),
    ("M2Uint16Vector3", "array", "uint16", 3),
    ("M2Uint16Vector6", "array", "uint16", 6),
    ("M2Uint16Vector7", "array", "uint16", 7),
    ("M2Uint16Vector62", "array", "uint16", 62),
    ("M2Uint16Scalar", "int", (0, 65535), None),
    ("M2DoubleMatrix36", "array", "double", 3),
    ("M2DoubleVector15", "array", "double", 15),
    ("M2BooleanValue0", "bool", None, None),
    ("M2Int32Value0", "int", (-2147483648, 2147483647), None),
    ("M2Uint32Value0", "int", (0, 4294967295), None),
    ("M2Uint16Value0", "int", (0, 65535), None),
    ("M2Int16Value0", "int", (-32768, 32767), None),
    ("M2Uint8Value0", "int", (0, 255), None),
    ("M2Int8Value0", "int", (-128, 127), None),
    ("M2Uint64Value0", "int", (0, 18446744073709551615), None),
    ("M2StringValue0", "string", None, None),
    ("M2Int32Vector6", "array", "int32", 6),
    ("M2StringVector15", "strings", None, 15),
    ("M2Int32Vector15", "array", "int32", 15),
    ("M2FloatVector9", "array", "float", 9),
    ("M2FloatVector8", "array", "float", 8),
    ("M2FloatValue0", "float", None, None),
]
BY_NAME = {s[0]: s for s in STRUCTS}


def vector(element, values):
    return getattr(probe, "vector_" + element)(list(values))


def elements(element, vec):
    return getattr(probe, "elements_" + element)(vec)


_zebs = {}


def sample(name):
    """A new, empty data entity of the structure, made by the OPC UA middleware."""
    if "zeb" not in _zebs:
        _zebs["factory"] = probe.factory()
        _zebs["zeb"] = probe.zebFor(_zebs["factory"], "opc.tcp://127.0.0.1:1#ns=1;s=M2FloatValue0")
    return getattr(M2Types, name).staticCreateDataEntity(_zebs["zeb"])


def example_value(name, seed=1):
    """A value of the structure that differs with `seed`, as setValue0 takes it."""
    _, kind, element, size = BY_NAME[name]
    if kind == "array":
        return vector(element, [(seed + i) % 100 for i in range(size)])
    if kind == "strings":
        return [f"s{seed}-{i}" for i in range(size)]
    if kind == "string":
        return f"mirror {seed}"
    if kind == "bool":
        return seed % 2 == 1
    if kind == "float":
        return seed + 0.5
    return seed


def plain(name, value):
    """A value of the structure as plain Python data, for comparisons."""
    _, kind, element, _ = BY_NAME[name]
    if kind == "array":
        return list(elements(element, value))
    return value


def same(name, a, b):
    pa, pb = plain(name, a), plain(name, b)
    if BY_NAME[name][1] == "float":
        return math.isclose(pa, pb)
    return pa == pb


def qualified(cls):
    return f"{cls.__module__}.{cls.__qualname__}"
