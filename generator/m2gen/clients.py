"""Karvel's request/reply clients: per interface an asynchronous and a
synchronous OPC UA client, and their two exported factories."""

from __future__ import annotations

from pathlib import Path

from .output import params, write
from .package import Interface, Package

RR = "::orv::zeb::opcua::detail::rr"
CLIENT_PARAMS = ("std::string const& uri, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const& qos, "
                 "::orv::zeb::Zeb::Properties const& properties, "
                 "std::shared_ptr<::orv::zeb::opcua::detail::OpcUaZeb> const& zeb")


def _names(i: Interface) -> str:
    return ", ".join(a.name for a in i.args)


def _arguments(i: Interface) -> str:
    """The statement building the call's variants, one per argument."""
    items = []
    for a in i.args:
        ua = f"&UA_TYPES[UA_TYPES_{a.ua_type}]"
        if a.is_array:
            items.append(f"{RR}::arrayArgument({a.name}, {ua})")
        else:
            items.append(f"{RR}::scalarArgument({a.name}, {ua})")
    body = ",\n        ".join(items)
    return f"std::array<UA_Variant, {len(i.args)}> arguments{{\n        {body}}};"


def _classes(pkg: Package, i: Interface) -> str:
    p = params(i.args)
    return f"""\
/// The asynchronous OPC UA client of {i.name}.
class {i.name}AsyncImpl : public virtual ::{pkg.name}::{i.async_client},
                          public virtual {RR}::ClientEntity<::{pkg.name}::{i.async_client}> {{
public:
    {i.name}AsyncImpl({CLIENT_PARAMS});
    ~{i.name}AsyncImpl() override;

    boost::future<bool> {i.method}({p}) override;
    /// Submits the call and returns the transport's reply, for a caller that
    /// waits for it itself.
    {RR}::CallFuture submitMethodCall({p}) const;
    /// The method's result in its output argument.
    static bool result(UA_Variant const& value);
}};

/// The synchronous OPC UA client of {i.name}: every call goes through the
/// asynchronous client it holds, and waits for the reply.
class {i.name}SyncImpl : public virtual ::{pkg.name}::{i.sync_client}, public virtual {RR}::SyncClientBase {{
public:
    {i.name}SyncImpl({CLIENT_PARAMS});
    ~{i.name}SyncImpl() override;

    bool {i.method}({p}) override;
    boost::future<void> asyncConnect() override;
    ::orv::zeb::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;
    /// Closes the asynchronous client: every later call is refused.
    void close() override;

private:
    {i.name}AsyncImpl asyncClient;
}};
"""


def _definitions(pkg: Package, i: Interface) -> str:
    p = params(i.args)
    a = f"{i.name}AsyncImpl"
    s = f"{i.name}SyncImpl"
    return f"""\
// {i.name}
{a}::{a}({CLIENT_PARAMS})
    : ClientEntity(uri, qos, properties, zeb) {{}}
{a}::~{a}() = default;
boost::future<bool> {a}::{i.method}({p}) {{
    return unpackWhenDone<bool>(submitMethodCall({_names(i)}), &{a}::result);
}}
{RR}::CallFuture {a}::submitMethodCall({p}) const {{
    {_arguments(i)}
    return this->submitCall(0, arguments);
}}
bool {a}::result(UA_Variant const& value) {{
    return {RR}::booleanResult("{i.name}::{i.method} (return value)", value);
}}

{s}::{s}({CLIENT_PARAMS})
    : SyncClientBase(uri, qos, properties, zeb), asyncClient(uri, qos, properties, zeb) {{}}
{s}::~{s}() = default;
bool {s}::{i.method}({p}) {{
    return callAndWait<bool>([&] {{ return asyncClient.submitMethodCall({_names(i)}); }}, &{a}::result);
}}
boost::future<void> {s}::asyncConnect() {{ return asyncClient.asyncConnect(); }}
::orv::zeb::rr::ListenerRegistration {s}::registerConnectionListener(std::function<void(bool)> listener) {{
    return asyncClient.registerConnectionListener(std::move(listener));
}}
void {s}::close() {{ asyncClient.close(); }}
"""


def _header(pkg: Package) -> str:
    classes = "\n".join(_classes(pkg, i) for i in pkg.interfaces)
    return f"""\
#pragma once

// The OPC UA clients of every request/reply interface of {pkg.name}.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <{pkg.name}/M2.hpp>
#include <zeb/opcua/detail/rr/ClientEntity.hpp>
#include <zeb/opcua/detail/rr/SyncClientBase.hpp>

namespace generated::opcua::{pkg.name} {{

{classes}
}}  // namespace generated::opcua::{pkg.name}
"""


def _source(pkg: Package) -> str:
    definitions = "\n".join(_definitions(pkg, i) for i in pkg.interfaces)
    factories = "\n".join(
        f"ZEB_API ::{pkg.name}::{c}* generated_opcua_Client_{pkg.name}_{c}({CLIENT_PARAMS}) {{\n"
        f"    return new ::generated::opcua::{pkg.name}::{c}Impl(uri, qos, properties, zeb);\n}}"
        for i in pkg.interfaces
        for c in (i.sync_client, i.async_client)
    )
    return f"""\
#include <generated/M2OpcUaImpl.hpp>
#include <generated/M2OpcUaClients.hpp>

#include <array>
#include <utility>

namespace generated::opcua::{pkg.name} {{

{definitions}
}}  // namespace generated::opcua::{pkg.name}

// The client factories the middleware finds by name.
extern "C" {{

{factories}

}}  // extern "C"
"""


def emit(pkg: Package, out: Path) -> None:
    write(out / "include" / "generated" / "M2OpcUaClients.hpp", _header(pkg))
    write(out / "M2OpcUaClients.cpp", _source(pkg))
