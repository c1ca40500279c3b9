"""Karvel, the OPC UA mapping library: the OPC UA data class of every
structure, their traits, and the exported factories."""

from __future__ import annotations

from pathlib import Path

from . import clients, queue, subscribers
from .output import write
from .package import Package, Struct

DETAIL = "::orv::zeb::opcua::detail"
PUBSUB_PARAMS = ("std::string const& uri, std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, "
                 "::orv::zeb::Zeb::Properties const& properties, "
                 "std::shared_ptr<::orv::zeb::opcua::detail::OpcUaZeb> const& zeb")


def _namespace(name: str, body: str) -> str:
    return f"namespace {name} {{\n\n{body}\n\n}}  // namespace {name}\n"


def _ua(s: Struct) -> str:
    return f"&UA_TYPES[UA_TYPES_{s.member.ua_type}]"


def _storage(s: Struct) -> str:
    if s.kind == "numeric_array":
        return f"{DETAIL}::binding::FlexibleSharedArray<{s.member.element_cpp}>"
    return s.member.cpp


def _buffers(s: Struct) -> str:
    if s.kind == "string":
        return "    mutable UA_String stringBuffer{};\n"
    if s.kind == "string_array":
        return "    mutable std::vector<UA_String> stringBuffers;\n"
    return ""


def _class(pkg: Package, s: Struct) -> str:
    v = s.member
    swap = f"    void swapValue0({v.cpp}& value) override;\n" if s.kind == "numeric_array" else ""
    return f"""\
class {s.name} : public ::{pkg.name}::{s.name}, public {DETAIL}::ps::OpcUaDataEntity<::{pkg.name}::{s.name}> {{
public:
    using Interface = ::{pkg.name}::{s.name};
    static constexpr char const* fieldName = "::{pkg.name}::{s.name}.{v.name}";

    {s.name}();
    {s.name}({s.name} const& other);
    {s.name}& operator=({s.name} const& other);
    ~{s.name}() override;

    std::unique_ptr<Interface> clone() const override;
    bool keyEquals(Interface const& other) const override;
    std::unique_ptr<Interface> cloneKey() const override;
    bool hasKey() const override;
    {v.cpp} getValue0() const override;
    void setValue0({v.cpp_param} value) override;
{swap}    std::size_t getDataValueCount() const override;
    void setOpcUaDataValues(UA_DataValue const* values) override;
    UA_DataValue const* getOpcUaDataValues() const override;
    void copy(Interface const& source) override;

private:
    {_storage(s)} {v.name}{{}};
{_buffers(s)}    mutable UA_DataValue dataValue{{}};
}};
"""


def _view(s: Struct) -> str:
    """The body of getOpcUaDataValues, by kind."""
    if s.kind == "scalar":
        return f"setView(dataValue, {_ua(s)}, const_cast<{s.member.cpp}*>(&value0), 0);"
    if s.kind == "numeric_array":
        return (f"setView(dataValue, {_ua(s)}, value0.empty() ? UA_EMPTY_ARRAY_SENTINEL : "
                f"const_cast<{s.member.element_cpp}*>(value0.data()), value0.size());")
    if s.kind == "string":
        return (f"stringBuffer = stringView(value0);\n"
                f"    setView(dataValue, {_ua(s)}, &stringBuffer, 0);")
    return (f"viewStrings(value0, stringBuffers);\n"
            f"    setView(dataValue, {_ua(s)}, value0.empty() ? UA_EMPTY_ARRAY_SENTINEL : "
            f"static_cast<void*>(stringBuffers.data()), value0.size());")


def _take(s: Struct) -> str:
    """The body of setOpcUaDataValues, by kind."""
    variant = "receivedVariant(fieldName, values[0])"
    if s.kind == "scalar":
        return f"assignScalar(fieldName, {variant}, {_ua(s)}, value0);"
    if s.kind == "numeric_array":
        return f"value0.assignFromVariant(fieldName, &{variant}, {_ua(s)});"
    if s.kind == "string":
        return f"assignString(fieldName, {variant}, value0);"
    return f"assignStrings(fieldName, {variant}, value0);"


def _definitions(pkg: Package, s: Struct) -> str:
    v = s.member
    n = s.name
    swap = ""
    if s.kind == "numeric_array":
        swap = f"void {n}::swapValue0({v.cpp}& value) {{ value0.swap(value); }}\n"
    return f"""\
// {n}
{n}::{n}() = default;
// A copy takes the value only: the OPC UA views of `other` point into `other`.
{n}::{n}({n} const& other) : Interface(other), OpcUaDataEntity(other), value0(other.value0) {{}}
{n}& {n}::operator=({n} const& other) {{
    if (this != &other) value0 = other.value0;
    return *this;
}}
{n}::~{n}() = default;
std::unique_ptr<{n}::Interface> {n}::clone() const {{ return std::make_unique<{n}>(*this); }}
bool {n}::keyEquals(Interface const&) const {{ return false; }}
std::unique_ptr<{n}::Interface> {n}::cloneKey() const {{ return std::make_unique<{n}>(); }}
bool {n}::hasKey() const {{ return false; }}
{v.cpp} {n}::getValue0() const {{ return value0; }}
void {n}::setValue0({v.cpp_param} value) {{ value0 = value; }}
{swap}std::size_t {n}::getDataValueCount() const {{ return 1; }}
void {n}::setOpcUaDataValues(UA_DataValue const* values) {{ {_take(s)} }}
UA_DataValue const* {n}::getOpcUaDataValues() const {{
    {_view(s)}
    return &dataValue;
}}
void {n}::copy(Interface const& source) {{ value0 = source.getValue0(); }}
"""


def _header(pkg: Package) -> str:
    classes = "\n".join(_class(pkg, s) for s in pkg.structs)
    traits = "\n".join(
        f"template <>\nstruct ZEB_API ZebOpcUaTraits<::{pkg.name}::{s.name}> {{\n"
        f"    static std::unique_ptr<::{pkg.name}::{s.name}> makeImpl();\n"
        f"    static bool isImpl(::{pkg.name}::{s.name} const* entity);\n}};"
        for s in pkg.structs
    )
    rr = "\n".join(
        f"template <>\nstruct ZEB_API RrInterfaceTraits<::{pkg.name}::{i.async_client}> {{\n"
        f"    static std::size_t methodCount();\n}};"
        for i in pkg.interfaces
    )
    return f"""\
#pragma once

// The OPC UA data class of every structure of {pkg.name}, and the traits
// the mapping library exports.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <{pkg.name}/M2.hpp>
#include <zeb/opcua/detail/RrInterfaceTraits.hpp>
#include <zeb/opcua/detail/binding/ZebOpcUaTraits.hpp>
#include <zeb/opcua/detail/binding/values.hpp>
#include <zeb/opcua/detail/ps/OpcUaSerializer.hpp>

// Every data class holds two DataEntity<T> parts, the package class's and
// the virtual one of OpcUaDataEntity<T>; calls resolve through the package
// class, and the compiler's note that the virtual one cannot be named alone
// says nothing new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"

namespace generated::opcua::{pkg.name} {{

{classes}
}}  // namespace generated::opcua::{pkg.name}

#pragma GCC diagnostic pop

{_namespace("orv::zeb::opcua::detail::binding", traits)}
{_namespace("generated::orv::opcua", rr)}"""


def _source(pkg: Package) -> str:
    definitions = "\n".join(_definitions(pkg, s) for s in pkg.structs)
    traits = "\n".join(
        f"std::unique_ptr<::{pkg.name}::{s.name}> ZebOpcUaTraits<::{pkg.name}::{s.name}>::makeImpl() {{\n"
        f"    return std::make_unique<::generated::opcua::{pkg.name}::{s.name}>();\n}}\n"
        f"bool ZebOpcUaTraits<::{pkg.name}::{s.name}>::isImpl(::{pkg.name}::{s.name} const* entity) {{\n"
        f"    return dynamic_cast<::generated::opcua::{pkg.name}::{s.name} const*>(entity) != nullptr;\n}}"
        for s in pkg.structs
    )
    rr = "\n".join(
        f"std::size_t RrInterfaceTraits<::{pkg.name}::{i.async_client}>::methodCount() {{ return 1; }}"
        for i in pkg.interfaces
    )
    entities = "\n".join(
        f"ZEB_API ::{pkg.name}::{s.name}* generated_opcua_DataEntity_{pkg.name}_{s.name}() {{\n"
        f"    return new ::generated::opcua::{pkg.name}::{s.name}();\n}}"
        for s in pkg.structs
    )
    publishers = "\n".join(
        f"ZEB_API ::orv::zeb::ps::Publisher<::{pkg.name}::{s.name}>* generated_opcua_Publisher_{pkg.name}_{s.name}("
        f"{PUBSUB_PARAMS}) {{\n"
        f"    return makePublisher<::{pkg.name}::{s.name}, ::generated::opcua::{pkg.name}::{s.name}>"
        f"(uri, qos, properties, zeb);\n}}"
        for s in pkg.structs
    )
    return f"""\
#include <generated/M2OpcUaImpl.hpp>
#include <zeb/opcua/detail/ps/publisher.hpp>

namespace generated::opcua::{pkg.name} {{

using namespace ::orv::zeb::opcua::detail::binding;

{definitions}
}}  // namespace generated::opcua::{pkg.name}

{_namespace("orv::zeb::opcua::detail::binding", traits)}
{_namespace("generated::orv::opcua", rr)}
using ::orv::zeb::opcua::detail::ps::makePublisher;

// The factories the middleware finds by name.
extern "C" {{

{entities}

{publishers}

}}  // extern "C"
"""


def emit(pkg: Package, out: Path) -> None:
    write(out / "include" / "generated" / "M2OpcUaImpl.hpp", _header(pkg))
    write(out / "M2OpcUaImpl.cpp", _source(pkg))
    queue.emit(pkg, out)
    clients.emit(pkg, out)
    subscribers.emit(pkg, out)
