"""Dostin, the ICD type library: the package classes, their type traits and
the service descriptions."""

from __future__ import annotations

from pathlib import Path

from .output import cpp_string_literal, params, write
from .package import Package


def _struct_class(s) -> str:
    v = s.member
    lines = [
        f"class ZEB_API {s.name} : public orv::zeb::ps::DataEntity<{s.name}> {{",
        "public:",
        f"    ~{s.name}() override {{}}",
        f"    virtual {v.cpp} getValue0() const = 0;",
        f"    virtual void setValue0({v.cpp_param} value) = 0;",
    ]
    if s.kind == "numeric_array":
        lines.append(f"    virtual void swapValue0({v.cpp}& value) = 0;")
    lines.append("};")
    return "\n".join(lines)


def _interface_classes(i) -> str:
    p = params(i.args)
    return f"""\
/// Service interface of {i.name} (synchronous).
class ZEB_API {i.name} : public virtual orv::zeb::rr::RrEntity {{
public:
    ~{i.name}() override {{}}
    virtual bool {i.method}({p}) = 0;
    static std::string serviceDescription();
}};

/// Service interface of {i.name} (asynchronous).
class ZEB_API {i.async_service} : public virtual orv::zeb::rr::RrEntity {{
public:
    ~{i.async_service}() override {{}}
    virtual boost::future<bool> {i.method}({p}) = 0;
    static std::string serviceDescription();
}};

/// Synchronous client of {i.name}.
class ZEB_API {i.sync_client} : public virtual {i.name}, public virtual orv::zeb::rr::ClientRrEntity {{
public:
    ~{i.sync_client}() override {{}}
}};

/// Asynchronous client of {i.name}.
class ZEB_API {i.async_client} : public virtual {i.async_service}, public virtual orv::zeb::rr::ClientRrEntity {{
public:
    ~{i.async_client}() override {{}}
}};
"""


def _header(pkg: Package) -> str:
    forward = "\n".join(f"class {s.name};" for s in pkg.structs)
    structs = "\n\n".join(_struct_class(s) for s in pkg.structs)
    interfaces = "\n".join(_interface_classes(i) for i in pkg.interfaces)
    traits = "\n".join(
        f"template <> ZEB_API char const* ZebTypeTraits<{pkg.name}::{n}, {'true' if b else 'false'}>::name;\n"
        f"template <> ZEB_API char const* ZebTypeTraits<{pkg.name}::{n}, {'true' if b else 'false'}>::libraryName;"
        for n, b in pkg.type_names()
    )
    return f"""\
#pragma once

// The package classes of {pkg.name}: one abstract data class per structure
// and four interface classes per interface, with their type traits.

#include <string>
#include <vector>

#include <boost/thread/future.hpp>

#include <zeb/export.hpp>
#include <zeb/ps.hpp>
#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/typeTraits.hpp>

namespace {pkg.name} {{

{forward}

{structs}

{interfaces}
}}  // namespace {pkg.name}

namespace orv::zeb {{

{traits}

}}  // namespace orv::zeb
"""


def _source(pkg: Package) -> str:
    traits = "\n".join(
        f"template <> char const* ZebTypeTraits<{pkg.name}::{n}, {'true' if b else 'false'}>::name = \"{pkg.name}_{n}\";\n"
        f"template <> char const* ZebTypeTraits<{pkg.name}::{n}, {'true' if b else 'false'}>::libraryName = packageLibraryName;"
        for n, b in pkg.type_names()
    )
    descriptions = "\n".join(
        f"std::string {c}::serviceDescription() {{ return std::string(packageText, packageTextLength); }}"
        for i in pkg.interfaces
        for c in (i.name, i.async_service)
    )
    return f"""\
#include <m2Types/M2.hpp>

#include <cstddef>

namespace {{

// The package text, byte for byte as the package file holds it.
constexpr char packageText[] = {cpp_string_literal(pkg.text)};
constexpr std::size_t packageTextLength = sizeof(packageText) - 1;

constexpr char packageLibraryName[] = "m2";

}}  // namespace

namespace orv::zeb {{

{traits}

}}  // namespace orv::zeb

namespace {pkg.name} {{

{descriptions}

}}  // namespace {pkg.name}
"""


def emit(pkg: Package, out: Path) -> None:
    write(out / "include" / pkg.name / "M2.hpp", _header(pkg))
    write(out / "M2.cpp", _source(pkg))
