"""Tavrin's module tree and the texts of its request/reply side: names,
docstrings and rendered signatures, as tables over the 23 interfaces."""

import importlib
import pathlib
import re
import subprocess
import types

import pytest

import Tavrin
import tavrin_testing
from tavrin_tables import INTERFACES, STRUCTURES, STRUCTURE_CLASS_SUFFIXES, interface_id

M2 = Tavrin.M2Types
STANDARD_MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def class_name(kind):
    """The qualified name pybind11 prints for the class registered for a
    native type (the "%" of a signature)."""
    cls = tavrin_testing.registeredClass(kind)
    assert cls is not None, f"no class registered for {kind}"
    return f"{cls.__module__}.{cls.__qualname__}"


def render(name, signature, percent, doc, method=False):
    """The docstring pybind11 writes for `signature` (groups "{...}" for the
    arguments, "%" for the class names in `percent`, in order), as a function
    named `name` with docstring `doc`; a method's first group is self."""
    percent = list(percent)
    arguments, result = signature.split(" -> ")
    groups = re.findall(r"\{([^{}]*)\}", arguments)
    rendered = []
    for index, group in enumerate(groups):
        text = percent.pop(0) if group == "%" else group
        if method and index == 0:
            rendered.append(f"self: {text}")
        else:
            rendered.append(f"arg{index - (1 if method else 0)}: {text}")
    if result == "%":
        result = percent.pop(0)
    assert not percent
    # pybind11 2.13 spells the typing names in lower case.
    text = f"{name}({', '.join(rendered)}) -> {result}".replace("Dict[", "dict[").replace("Tuple[", "tuple[")
    return f"{text}\n\n{doc}\n"


def overloads(name, *rendered):
    parts = [f"{name}(*args, **kwargs)\nOverloaded function.\n"]
    for number, text in enumerate(rendered, start=1):
        parts.append(f"{number}. {text}")
    return "\n".join(parts)


def test_top_level_holds_only_m2types():
    assert Tavrin.__doc__ is None
    extra = set(vars(Tavrin)) - STANDARD_MODULE_ATTRIBUTES
    assert extra == {"M2Types"}
    assert M2.__doc__ == "Submodule"
    assert M2.__name__ == "Tavrin.M2Types"


def test_m2types_holds_the_interfaces_in_package_order_then_the_structure_classes():
    submodules = [name for name, value in vars(M2).items() if isinstance(value, types.ModuleType)]
    assert submodules == [i.name for i in INTERFACES]
    classes = [name for name, value in vars(M2).items() if isinstance(value, type)]
    assert classes == [s + suffix for s in STRUCTURES for suffix in STRUCTURE_CLASS_SUFFIXES]
    assert len(classes) == 192


@pytest.mark.parametrize("iface", INTERFACES, ids=interface_id)
def test_interface_submodules_names_and_docstrings(iface):
    module = getattr(M2, iface.name)
    assert module.__doc__ == f"Submodule for {iface.name}"
    assert module.__name__ == f"Tavrin.M2Types.{iface.name}"
    expected = [
        (f"{iface.name}Sync", f"Submodule for {iface.lower}Sync"),
        (f"{iface.name}Async", f"Submodule for {iface.lower}Async"),
        (f"{iface.name}SyncService", f"Sync service implementation for {iface.lower}Sync"),
        (f"{iface.name}AsyncService", f"Async service implementation for {iface.lower}Sync"),
    ]
    found = [(name, value.__doc__) for name, value in vars(module).items() if isinstance(value, types.ModuleType)]
    assert found == expected
    for name, _ in expected:
        dotted = f"Tavrin.M2Types.{iface.name}.{name}"
        assert importlib.import_module(dotted) is getattr(module, name)


@pytest.mark.parametrize("iface", INTERFACES, ids=interface_id)
@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_client_submodule_texts(iface, variant):
    sub = getattr(getattr(M2, iface.name), iface.name + variant)
    cls_name = iface.name + variant
    public = [name for name in vars(sub) if not name.startswith("__")]
    assert public == ["staticGetClient", cls_name]
    cls = getattr(sub, cls_name)
    assert cls.__doc__ is None
    assert cls.__bases__ == (tavrin_testing.registeredClass("ClientBase"),)
    assert cls.__module__ == sub.__name__

    doc = "Return new instance of Client Rr Entity delegate"
    assert sub.staticGetClient.__doc__ == overloads(
        "staticGetClient",
        render("staticGetClient", "({%}, {%}, {%}, {Dict[str, str]}) -> %",
               [class_name(k) for k in ("WexFactory", "uri", "RrQoSList", "ClientBase")], doc),
        render("staticGetClient", "({%}, {str}, {%}, {Dict[str, str]}) -> %",
               [class_name(k) for k in ("WexFactory", "RrQoSList", "ClientBase")], doc))

    self_kind = f"{sub.__name__}.{cls_name}"
    methods = [name for name in vars(cls) if not name.startswith("_")]
    expected_methods = ["asyncConnect", "close", "registerConnectionListener", "getZeb", "serviceDescription",
                        iface.method]
    if iface.size is not None:
        expected_methods.append(f"get{iface.method}ArgArg0Shape")
    assert methods == expected_methods

    def method_doc(name, signature, percent, doc):
        return render(name, signature, [self_kind] + [class_name(k) for k in percent], doc, method=True)

    table = [
        ("asyncConnect", "({%}) -> %", ["FutureVoid"], "Explicit connect request"),
        ("close", "({%}) -> None", [], "Close this instance and release all resources"),
        ("registerConnectionListener", "({%}, {Callable[[bool], None]}) -> %", ["ListenerRegistration"],
         "Register connection listener"),
        ("getZeb", "({%}) -> %", ["Zeb"], "Return reference to the Zeb owning this entity"),
        ("serviceDescription", "({%}) -> str", [], "Return description of this service in XML format"),
    ]
    for name, signature, percent, doc in table:
        assert getattr(cls, name).__doc__ == method_doc(name, signature, percent, doc), name
    groups = ", ".join("{%}" if a.startswith("%") else "{" + a + "}" for a in iface.args)
    vector = [a[1:] for a in iface.args if a.startswith("%")]
    if variant == "Sync":
        expected = method_doc(iface.method, f"({{%}}, {groups}) -> bool", vector, iface.method)
    else:
        expected = method_doc(iface.method, f"({{%}}, {groups}) -> %", vector + ["FutureBool"], iface.method)
    assert getattr(cls, iface.method).__doc__ == expected

    if iface.size is not None:
        shape = getattr(cls, f"get{iface.method}ArgArg0Shape")
        assert shape() == (iface.size,)
        assert shape.__doc__ == render(f"get{iface.method}ArgArg0Shape", "() -> Tuple[int]", [],
                                       "Return arg0 dimensions")


@pytest.mark.parametrize("iface", INTERFACES, ids=interface_id)
@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_service_submodule_texts(iface, variant):
    sub = getattr(getattr(M2, iface.name), f"{iface.name}{variant}Service")
    assert [name for name in vars(sub) if not name.startswith("__")] == ["registerService"]
    fn = sub.registerService
    # The third argument is any Python object, which pybind11 calls "object".
    assert fn.__doc__ == render("registerService", "({%}, {str}, {%}) -> None", [class_name("Server"), "object"],
                                "Internal registration of the service")


def test_shape_methods_only_on_array_interfaces():
    for iface in INTERFACES:
        for variant in ("Sync", "Async"):
            cls = getattr(getattr(getattr(M2, iface.name), iface.name + variant), iface.name + variant)
            shapes = [name for name in vars(cls) if name.endswith("ArgArg0Shape")]
            assert shapes == ([f"get{iface.method}ArgArg0Shape"] if iface.size else []), cls


def test_sync_and_async_factories_are_distinct_functions():
    stop = M2.OpRpcSystemStop
    assert stop.OpRpcSystemStopSync.staticGetClient is not stop.OpRpcSystemStopAsync.staticGetClient


def test_client_classes_have_no_constructor():
    cls = M2.OpRpcSystemStop.OpRpcSystemStopSync.OpRpcSystemStopSync
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


def test_module_file_links_neither_libpython_nor_karvel():
    needed = subprocess.run(["readelf", "-d", Tavrin.__file__], capture_output=True, text=True, check=True).stdout
    libraries = [line.split("[", 1)[1].rstrip("]") for line in needed.splitlines() if "(NEEDED)" in line]
    assert not [lib for lib in libraries if lib.startswith("libpython")], libraries
    assert "libm2-opcua.so" not in libraries
    assert "libm2.so" in libraries and "libzeb.so" in libraries
    assert pathlib.Path(Tavrin.__file__).parent.name == "python"
