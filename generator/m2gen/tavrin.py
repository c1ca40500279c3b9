"""Tavrin, the Python module: the registration of every interface (its client
delegates, service classes and Python functions) and of every structure, one
source per registration function, and the table the module entry walks."""

from __future__ import annotations

from pathlib import Path

from .output import params, write
from .package import Interface, Package


def binding_number(pkg: Package, kind: str, index: int) -> str:
    """bind_M2_<NNNN>: the interfaces first, then the structures, in package order."""
    offset = 0 if kind == "interface" else len(pkg.interfaces)
    return f"bind_M2_{offset + index:04d}"


def _arg_names(i: Interface) -> str:
    return ", ".join(a.name for a in i.args)


def _array_size(i: Interface) -> int | None:
    return i.args[0].size if i.args and i.args[0].is_array else None


def _interface_source(pkg: Package, i: Interface) -> str:
    ns = pkg.name
    p = params(i.args)
    names = _arg_names(i)
    call_args = f", {names}" if names else ""
    size = _array_size(i)
    lower = i.name.lower()
    shape = f'        rr::defShape<{size}>(cls, "get{i.method}ArgArg0Shape");\n' if size is not None else ""
    fn = binding_number(pkg, "interface", i.index)

    # The method call gives the interpreter lock up through the exit gate
    # (Interruptible, an Unlocked): a daemon thread still in a call when the
    # interpreter exits then waits for the process to end instead of being
    # ended inside it; on the main thread, Ctrl-C ends the wait for the reply.
    def client_block(variant: str, client: str, delegate: str) -> str:
        return f"""\
    {{
        auto sub = m.def_submodule("{client}", "Submodule for {lower}{variant}");
        rr::defStaticGetClient<{ns}::{client}, {ns}::{delegate}>(sub);
        auto cls = rr::defClientClass<{ns}::{delegate}, {ns}::{client}>(sub, "{client}");
        cls.def("{i.method}", &{ns}::{delegate}::{i.method}, "{i.method}", pybind11::call_guard<orv::zeb::bindings::Interruptible>());
{shape}    }}
"""

    return f"""\
#include <vedovezu/bindings.hpp>

#include <memory>
#include <string>

#include <m2Types/M2.hpp>

#include "rr/clientDelegate.hpp"
#include "rr/registration.hpp"
#include "rr/service.hpp"

namespace {ns} {{

class {i.name}SyncDelegate final : public m2tavrin::rr::ClientDelegate<{i.sync_client}> {{
public:
    using ClientDelegate::ClientDelegate;
    std::string serviceDescription() const {{ return {i.name}::serviceDescription(); }}
    bool {i.method}({p}) {{ return static_cast<{i.name}&>(clientRef).{i.method}({names}); }}
}};

class {i.name}AsyncDelegate final : public m2tavrin::rr::ClientDelegate<{i.async_client}> {{
public:
    using ClientDelegate::ClientDelegate;
    std::string serviceDescription() const {{ return {i.async_service}::serviceDescription(); }}
    std::unique_ptr<orv::zeb::bindings::FutureDelegate<bool, bool>> {i.method}({p}) {{
        return std::make_unique<orv::zeb::bindings::FutureDelegate<bool, bool>>(
            static_cast<{i.async_service}&>(clientRef).{i.method}({names}));
    }}
}};

class {i.name}Impl final : public virtual {i.name} {{
public:
    explicit {i.name}Impl(pybind11::object& impl) : pyImpl(impl) {{}}
    ~{i.name}Impl() override {{ m2tavrin::rr::releaseImplementation(pyImpl); }}
    bool {i.method}({p}) override {{ return m2tavrin::rr::callSync(pyImpl, "{i.method}"{call_args}); }}

    pybind11::object pyImpl;
}};

class {i.async_service}Impl final : public virtual {i.async_service} {{
public:
    explicit {i.async_service}Impl(pybind11::object& impl) : pyImpl(impl) {{}}
    ~{i.async_service}Impl() override {{ m2tavrin::rr::releaseImplementation(pyImpl); }}
    boost::future<bool> {i.method}({p}) override {{ return m2tavrin::rr::callAsync(pyImpl, "{i.method}"{call_args}); }}

    pybind11::object pyImpl;
}};

}}  // namespace {ns}

void {fn}(pybind11::module_ m) {{
    namespace rr = m2tavrin::rr;
{client_block("Sync", i.sync_client, i.name + "SyncDelegate")}\
{client_block("Async", i.async_client, i.name + "AsyncDelegate")}\
    {{
        auto sub = m.def_submodule("{i.name}SyncService", "Sync service implementation for {lower}Sync");
        rr::defRegisterService<{ns}::{i.name}, true, {ns}::{i.name}Impl>(sub);
    }}
    {{
        auto sub = m.def_submodule("{i.name}AsyncService", "Async service implementation for {lower}Sync");
        rr::defRegisterService<{ns}::{i.async_service}, false, {ns}::{i.async_service}Impl>(sub);
    }}
}}
"""


def _struct_source(pkg: Package, s) -> str:
    fn = binding_number(pkg, "struct", s.index)
    return f"""\
#include <vedovezu/bindings.hpp>

#include <utility>

#include <m2Types/M2.hpp>

#include "topics/registerTopic.hpp"

void {fn}(pybind11::module_ m) {{ m2tavrin::registerTopic<{pkg.name}::{s.name}>(std::move(m), "{s.name}"); }}
"""


def _table(pkg: Package) -> str:
    declarations = "\n".join(
        f"void {binding_number(pkg, 'interface', i.index)}(pybind11::module_ m);" for i in pkg.interfaces
    ) + "\n" + "\n".join(f"void {binding_number(pkg, 'struct', s.index)}(pybind11::module_ m);" for s in pkg.structs)
    interfaces = ",\n".join(
        f'    {{"{i.name}", "Submodule for {i.name}", &{binding_number(pkg, "interface", i.index)}}}'
        for i in pkg.interfaces
    )
    structs = ",\n".join(f"    &{binding_number(pkg, 'struct', s.index)}" for s in pkg.structs)
    return f"""\
#pragma once

// The registration functions of the module, in package order.

#include <vedovezu/bindings.hpp>

{declarations}

namespace m2tavrin {{

struct InterfaceRegistration {{
    char const* name;
    char const* doc;
    void (*bind)(pybind11::module_);
}};

inline constexpr InterfaceRegistration interfaceRegistrations[] = {{
{interfaces}
}};

inline constexpr void (*structureRegistrations[])(pybind11::module_) = {{
{structs}
}};

}}  // namespace m2tavrin
"""


def _sizes(pkg: Package) -> str:
    sizes = "\n".join(
        f"template <>\nstruct Value0Size<::{pkg.name}::{s.name}> {{\n"
        f"    static constexpr int value = {s.member.size};\n}};"
        for s in pkg.structs
        if s.member.is_array
    )
    return f"""\
#pragma once

// The declared element count of value0 of every array structure of
// {pkg.name}; scalar structures have none.

#include <{pkg.name}/M2.hpp>

namespace m2tavrin {{

template <class T>
struct Value0Size;

{sizes}

}}  // namespace m2tavrin
"""


def outputs(pkg: Package) -> list[str]:
    files = ["include/M2Registrations.hpp", f"include/tavrin/{pkg.name}/Value0Sizes.hpp"]
    files += [f"{binding_number(pkg, 'interface', i.index)}.cpp" for i in pkg.interfaces]
    files += [f"{binding_number(pkg, 'struct', s.index)}.cpp" for s in pkg.structs]
    return files


def emit(pkg: Package, out: Path) -> None:
    write(out / "include" / "M2Registrations.hpp", _table(pkg))
    write(out / "include" / "tavrin" / pkg.name / "Value0Sizes.hpp", _sizes(pkg))
    for i in pkg.interfaces:
        write(out / f"{binding_number(pkg, 'interface', i.index)}.cpp", _interface_source(pkg, i))
    for s in pkg.structs:
        write(out / f"{binding_number(pkg, 'struct', s.index)}.cpp", _struct_source(pkg, s))
