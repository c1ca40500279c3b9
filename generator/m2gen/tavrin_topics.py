"""What Tavrin's topic templates need to know of each structure beyond its
package class: the declared element count of an array member."""

from __future__ import annotations

from pathlib import Path

from .output import write
from .package import Package


def _header(pkg: Package) -> str:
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


def emit(pkg: Package, out: Path) -> None:
    write(out / "tavrin" / pkg.name / "Value0Sizes.hpp", _header(pkg))
