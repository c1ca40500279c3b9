"""The address-space table of the package's OPC UA server: one entry per
structure variable and one per interface method, with the open62541 type
and array size of every value. The hand-written server iterates over it."""

from __future__ import annotations

from pathlib import Path

from .output import write
from .package import Package, Value


def _value(v: Value, name: str) -> str:
    return f'{{"{name}", UA_TYPES_{v.ua_type}, {v.size or 0}}}'


def _arguments(i) -> str:
    rows = "\n".join(f"    {_value(a, a.name)}," for a in i.args)
    return f"constexpr ValueSpec {i.name}Arguments[] = {{\n{rows}\n}};"


def _source(pkg: Package) -> str:
    variables = "\n".join(f"    {_value(s.member, s.name)}," for s in pkg.structs)
    arguments = "\n\n".join(_arguments(i) for i in pkg.interfaces)
    methods = "\n".join(
        f'    {{"{i.name}", "{i.method}", {{{i.name}Arguments, std::size({i.name}Arguments)}}}},'
        for i in pkg.interfaces
    )
    return f"""\
#include <m2server/PackageTable.hpp>

#include <open62541/types.h>

#include <iterator>

namespace m2server {{
namespace {{

constexpr ValueSpec variables[] = {{
{variables}
}};

{arguments}

constexpr MethodSpec methods[] = {{
{methods}
}};

constexpr PackageTable table{{"{pkg.name}", {{variables, std::size(variables)}}, {{methods, std::size(methods)}}}};

}}  // namespace

PackageTable const& packageTable() {{
    return table;
}}

}}  // namespace m2server
"""


def emit(pkg: Package, out: Path) -> None:
    write(out / "PackageTable.cpp", _source(pkg))
