"""The package's structures and interfaces as list macros, for the tests and
examples that treat them all alike. Not part of any deliverable's headers."""

from __future__ import annotations

from pathlib import Path

from .output import write
from .package import Package


def _header(pkg: Package) -> str:
    prefix = pkg.name.upper()
    return f"""\
#pragma once

// The structures and interfaces of {pkg.name}, in package order, as
// comma-separated lists of F(name), and of F(interface, method).

#define {prefix}_STRUCTS(F) {', '.join(f'F({s.name})' for s in pkg.structs)}
#define {prefix}_INTERFACES(F) {', '.join(f'F({i.name})' for i in pkg.interfaces)}
// F(interface, method)
#define {prefix}_METHODS(F) {', '.join(f'F({i.name}, {i.method})' for i in pkg.interfaces)}
"""


def emit(pkg: Package, out: Path) -> None:
    write(out / "lists" / pkg.name / "PackageLists.hpp", _header(pkg))
