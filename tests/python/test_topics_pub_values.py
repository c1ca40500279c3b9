"""The value, copy, key, shape, list, filter and data-access members of the
data classes."""

import pytest
import vedovezu

from topics_pub_support import BY_NAME, M2Types, STRUCTS, elements, example_value, plain, probe, sample, vector

ARRAYS = [s for s in STRUCTS if s[3] is not None]
INTEGERS = [s for s in STRUCTS if s[1] == "int"]


def ids(structs):
    return [s[0] for s in structs]


@pytest.mark.parametrize("name,kind,rng,size", INTEGERS, ids=ids(INTEGERS))
def test_integers_take_their_native_range_and_nothing_else(name, kind, rng, size):
    obj = sample(name)
    low, high = rng
    for value in (low, high):
        obj.setValue0(value)
        assert obj.getValue0() == value
    obj.setValue0(7)
    # One past either limit, and a float even when integral: refused, the
    # earlier value stays.
    for refused in (low - 1, high + 1, 3.0):
        with pytest.raises(TypeError):
            obj.setValue0(refused)
        assert obj.getValue0() == 7
    obj.setValue0(True)
    assert obj.getValue0() == 1


class Index:
    def __index__(self):
        return 5


def test_an_object_with_index_is_an_integer():
    obj = sample("M2Uint16Scalar")
    obj.setValue0(Index())
    assert obj.getValue0() == 5


@pytest.mark.parametrize("given,read", [
    (1, 1.0),
    (0.1, 0.10000000149011612),
    (1e39, float("inf")),
    (-1e39, float("-inf")),
    (3.40282356e38, 3.4028234663852886e38),  # rounds down to the largest float
    (3.4028235677973366e38, float("inf")),  # half an ulp above it: a tie, rounded to even
    (float("inf"), float("inf")),
])
def test_float_value_is_rounded_to_single_precision(given, read):
    obj = sample("M2FloatValue0")
    obj.setValue0(given)
    assert obj.getValue0() == read


def test_float_value_refuses_text():
    obj = sample("M2FloatValue0")
    with pytest.raises(TypeError):
        obj.setValue0("1.0")
    assert obj.getValue0() == 0.0


@pytest.mark.parametrize("given,read", [(True, True), (None, False), (2, True), (0.0, False)])
def test_boolean_conversions(given, read):
    obj = sample("M2BooleanValue0")
    obj.setValue0(not read)
    obj.setValue0(given)
    assert obj.getValue0() is read


@pytest.mark.parametrize("refused", ["yes", [1], ()])
def test_boolean_refuses_objects_that_are_true_only_by_length(refused):
    obj = sample("M2BooleanValue0")
    with pytest.raises(TypeError):
        obj.setValue0(refused)


def test_string_value_takes_text_and_raw_bytes():
    obj = sample("M2StringValue0")
    obj.setValue0("Spiegel – ☀")
    assert obj.getValue0() == "Spiegel – ☀"
    obj.setValue0(bytearray(b"raw"))
    assert obj.getValue0() == "raw"
    with pytest.raises(TypeError):
        obj.setValue0("\ud800")  # cannot be encoded
    assert obj.getValue0() == "raw"
    obj.setValue0(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        obj.getValue0()


def test_string_list_takes_sequences_of_text():
    obj = sample("M2StringVector15")
    obj.setValue0(("a", "b"))
    assert obj.getValue0() == ["a", "b"]
    for refused in ("ab", ["a", 1], {"a": 1}, iter(["a"])):
        with pytest.raises(TypeError):
            obj.setValue0(refused)
        assert obj.getValue0() == ["a", "b"]
    many = [str(i) for i in range(20)]
    obj.setValue0(many)
    assert obj.getValue0() == many


@pytest.mark.parametrize("name,kind,element,size", ARRAYS, ids=ids(ARRAYS))
def test_new_entities_are_empty_and_shapes_are_the_declared_sizes(name, kind, element, size):
    cls = getattr(M2Types, name)
    obj = sample(name)
    assert cls.getValue0Shape() == (size,)
    assert obj.getValue0Shape() == (size,)
    value = obj.getValue0()
    assert (len(value) if kind == "strings" else len(elements(element, value))) == 0


@pytest.mark.parametrize("name", [s[0] for s in STRUCTS if s[3] is None])
def test_new_scalars_are_zero(name):
    value = sample(name).getValue0()
    assert value == {"M2StringValue0": ""}.get(name, 0)
    assert type(value) is {"bool": bool, "float": float, "string": str, "int": int}[BY_NAME[name][1]]


NUMERIC = [s for s in STRUCTS if s[1] == "array"]


@pytest.mark.parametrize("name,kind,element,size", NUMERIC, ids=ids(NUMERIC))
def test_numeric_arrays_share_handles_and_swap(name, kind, element, size):
    obj = sample(name)
    first = vector(element, [1, 2, 3])
    obj.setValue0(first)
    before = obj.getValue0()
    # The sample shares the argument's buffer: no element is copied.
    buffer = getattr(probe, "buffer_" + element)
    assert buffer(before) == buffer(first)
    assert obj.getValue0() is not before
    obj.setValue0(vector(element, [4, 5]))
    assert elements(element, before) == [1, 2, 3]
    assert elements(element, obj.getValue0()) == [4, 5]

    other = vector(element, [7, 8, 9, 10])
    obj.swapValue0(other)
    assert elements(element, obj.getValue0()) == [7, 8, 9, 10]
    assert elements(element, other) == [4, 5]
    obj.swapValue0(other)
    assert elements(element, obj.getValue0()) == [4, 5]
    assert elements(element, other) == [7, 8, 9, 10]

    for refused in (None, vector("double" if element != "double" else "float", [1])):
        with pytest.raises(TypeError):
            obj.setValue0(refused)
        with pytest.raises(TypeError):
            obj.swapValue0(refused)
    assert elements(element, obj.getValue0()) == [4, 5]


@pytest.mark.parametrize("name", [s[0] for s in STRUCTS])
def test_copies_keys_and_lists(name):
    obj = sample(name)
    obj.setValue0(example_value(name, 3))
    copy = obj.clone()
    assert type(copy) is type(obj) and copy is not obj
    assert plain(name, copy.getValue0()) == plain(name, obj.getValue0())
    copy.setValue0(example_value(name, 4))
    assert plain(name, obj.getValue0()) == plain(name, example_value(name, 3))
    del obj
    assert plain(name, copy.getValue0()) == plain(name, example_value(name, 4))

    key = copy.cloneKey()
    assert plain(name, key.getValue0()) == plain(name, sample(name).getValue0())
    assert copy.hasKey() is False
    assert copy.keyEquals(copy) is False
    with pytest.raises(TypeError):
        copy.keyEquals(None)
    other = "M2FloatValue0" if name != "M2FloatValue0" else "M2Int8Value0"
    with pytest.raises(TypeError):
        copy.keyEquals(sample(other))

    cls = getattr(M2Types, name)
    first, second = cls.staticMakeVector(), copy.staticMakeVector()
    assert first == [] and type(first) is list and first is not second
    f1, f2 = cls.staticGetDataEventFilter(), cls.staticGetDataEventFilter()
    assert type(f1) is getattr(M2Types, name + "DataEventFilter") and f1 is not f2
    with pytest.raises(TypeError):
        cls.staticGetDataEventFilter(1)


def test_classes_have_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!"):
        M2Types.M2FloatVector6()


class NoRef:
    pass


class Ref:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def ref(self):
        self.calls += 1
        return self.result


def test_data_access_bridge_refuses_what_is_not_a_client():
    obj = sample("M2Uint16Scalar")
    cls = M2Types.M2Uint16Scalar
    with pytest.raises(AttributeError):
        obj._internalWriteDa(NoRef())
    with pytest.raises(AttributeError):
        cls.staticCreateDataEntityDa(None)
    none = Ref(None)
    with pytest.raises(TypeError):
        obj._internalWriteDa(none)
    assert none.calls == 1
    text = Ref("not a client")
    with pytest.raises(RuntimeError):
        cls.staticCreateDataEntityDa(text)
    assert text.calls == 1
    # The sample information is checked before the data-access object is used.
    unused = Ref(None)
    with pytest.raises(TypeError):
        obj._internalReadDa(unused, None)
    assert unused.calls == 0


# What a script's author reads when ref() hands back something else: the type
# given and the client type expected, by name, whichever method asked.
@pytest.mark.parametrize("call", [
    lambda obj, da: obj._internalReadDa(da, vedovezu.SampleInfo()),
    lambda obj, da: obj._internalWriteDa(da),
    lambda obj, da: type(obj).staticCreateDataEntityDa(da),
], ids=["_internalReadDa", "_internalWriteDa", "staticCreateDataEntityDa"])
def test_the_cast_error_names_the_object_given_and_the_client_type(call):
    with pytest.raises(RuntimeError) as raised:
        call(sample("M2Uint16Scalar"), Ref("not a client"))
    assert str(raised.value) == ("Unable to cast Python instance of type <class 'str'> "
                                 "to C++ type 'orv::zeb::rr::da::DataAccessSync'")
