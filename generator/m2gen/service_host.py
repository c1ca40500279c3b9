"""The service host's table of service interfaces: per package interface the
synchronous and the asynchronous interface class, each with its type traits
(type name and library name), its method's member pointer and the package's
method entry (arguments with their types and array sizes). The host's one
template (server/src/host/ServiceSpec.hpp) derives checks, decoding and call
from them."""

from __future__ import annotations

from pathlib import Path

from .output import write
from .package import Package


def _specs(i) -> str:
    sync = f"::m2Types::{i.name}"
    asyn = f"::m2Types::{i.async_service}"
    return (
        f'    static ServiceSpecOf<{sync}, true, &{sync}::{i.method}> const sync{i.index}(methodNamed("{i.name}"));\n'
        f'    static ServiceSpecOf<{asyn}, false, &{asyn}::{i.method}> const async{i.index}(methodNamed("{i.name}"));'
    )


def _source(pkg: Package) -> str:
    specs = "\n".join(_specs(i) for i in pkg.interfaces)
    pointers = "\n".join(f"        &sync{i.index}, &async{i.index}," for i in pkg.interfaces)
    return f"""\
#include "ServiceSpec.hpp"

#include <m2Types/M2.hpp>

#include <cstring>

namespace m2server::detail {{
namespace {{

MethodSpec const& methodNamed(char const* interfaceName) {{
    for (MethodSpec const& m : packageTable().methods)
        if (std::strcmp(m.interfaceName, interfaceName) == 0)
            return m;
    throw std::logic_error(std::string("m2server: no method of ") + interfaceName);
}}

}}  // namespace

std::vector<ServiceSpec const*> const& serviceSpecs() {{
{specs}
    static std::vector<ServiceSpec const*> const specs{{
{pointers}
    }};
    return specs;
}}

}}  // namespace m2server::detail
"""


def emit(pkg: Package, out: Path) -> None:
    write(out / "ServiceSpecs.cpp", _source(pkg))
