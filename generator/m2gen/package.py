"""The package model: what the package text says, and what follows from it.

Every name, type and array size that generated code uses is read here from
the package text; nothing about the package is written down anywhere else.
"""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass
from pathlib import Path
import re

# Package type -> C++ type of a scalar, as argument or member.
CPP_SCALAR = {
    "boolean": "bool",
    "int8_t": "signed char",
    "uint8_t": "unsigned char",
    "int16_t": "short",
    "uint16_t": "unsigned short",
    "int32_t": "int",
    "uint32_t": "unsigned int",
    "uint64_t": "unsigned long",
    "float": "float",
    "double": "double",
    "string": "std::string",
}

# Package type -> the open62541 type a value travels as.
UA_TYPE = {
    "boolean": "BOOLEAN",
    "int8_t": "SBYTE",
    "uint8_t": "BYTE",
    "int16_t": "INT16",
    "uint16_t": "UINT16",
    "int32_t": "INT32",
    "uint32_t": "UINT32",
    "uint64_t": "UINT64",
    "float": "FLOAT",
    "double": "DOUBLE",
    "string": "STRING",
}

_ARRAY = re.compile(r"^[\[(](\d+)[\])]$")


def _array_size(element) -> int | None:
    text = element.get("arrayDimensions")
    if text is None:
        return None
    match = _ARRAY.match(text)
    if not match:
        raise ValueError(f"unsupported arrayDimensions {text!r} on {element.get('name')!r}")
    return int(match.group(1))


@dataclass(frozen=True)
class Value:
    """A typed value of the package: a method argument or a structure member."""

    name: str
    type: str
    size: int | None  # array size, None for a scalar

    @property
    def is_array(self) -> bool:
        return self.size is not None

    @property
    def is_string(self) -> bool:
        return self.type == "string"

    @property
    def element_cpp(self) -> str:
        return CPP_SCALAR[self.type]

    @property
    def cpp(self) -> str:
        """The C++ value type."""
        if not self.is_array:
            return self.element_cpp
        if self.is_string:
            return "std::vector<std::string>"
        return f"::orv::zeb::shared_vector<{self.element_cpp} const>"

    @property
    def cpp_param(self) -> str:
        """The C++ parameter type: scalars by value, the rest by const reference."""
        if self.is_array or self.is_string:
            return f"{self.cpp} const&"
        return self.cpp

    @property
    def ua_type(self) -> str:
        return UA_TYPE[self.type]


@dataclass(frozen=True)
class Struct:
    index: int  # 1-based, in package order
    name: str
    member: Value

    @property
    def kind(self) -> str:
        """'scalar', 'string', 'string_array' or 'numeric_array'."""
        if self.member.is_string:
            return "string_array" if self.member.is_array else "string"
        return "numeric_array" if self.member.is_array else "scalar"


@dataclass(frozen=True)
class Interface:
    index: int  # 1-based, in package order
    name: str
    method: str
    args: tuple[Value, ...]

    @property
    def sync_client(self) -> str:
        return f"{self.name}Sync"

    @property
    def async_client(self) -> str:
        return f"{self.name}Async"

    @property
    def async_service(self) -> str:
        return f"Async{self.name}"


@dataclass(frozen=True)
class Package:
    name: str
    text: str
    interfaces: tuple[Interface, ...]
    structs: tuple[Struct, ...]

    def type_names(self):
        """(class name, B) of every type with type traits, in a fixed order."""
        for s in self.structs:
            yield s.name, True
        for i in self.interfaces:
            yield i.name, True
            yield i.sync_client, True
            yield i.async_client, True
            yield i.async_service, False


def load(path: Path) -> Package:
    text = path.read_bytes().decode("ascii")
    root = ElementTree.fromstring(text)
    package = root.find("package")
    if package is None:
        raise ValueError(f"{path}: no <package> element")

    interfaces = []
    for number, element in enumerate(package.findall("interface"), start=1):
        methods = element.findall("method")
        if len(methods) != 1:
            raise ValueError(f"interface {element.get('name')} must have exactly one method")
        method = methods[0]
        if method.get("returnType") != "boolean":
            raise ValueError(f"method {method.get('name')} must return boolean")
        args = tuple(
            Value(a.get("name"), a.get("type"), _array_size(a)) for a in method.findall("argument")
        )
        interfaces.append(Interface(number, element.get("name"), method.get("name"), args))

    structs = []
    for number, element in enumerate(package.findall("struct"), start=1):
        members = element.findall("member")
        if len(members) != 1:
            raise ValueError(f"struct {element.get('name')} must have exactly one member")
        m = members[0]
        structs.append(Struct(number, element.get("name"), Value(m.get("name"), m.get("type"), _array_size(m))))

    for value in [a for i in interfaces for a in i.args] + [s.member for s in structs]:
        if value.type not in CPP_SCALAR:
            raise ValueError(f"unsupported type {value.type!r} of {value.name!r}")

    return Package(package.get("name"), text, tuple(interfaces), tuple(structs))
