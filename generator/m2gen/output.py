"""Writing generated files."""

from __future__ import annotations

from pathlib import Path

HEADER = "// Generated from the package text by the m2Types generator. Do not edit.\n"


def write(path: Path, content: str) -> None:
    """Writes `content` to `path` unless it already holds exactly that, so
    that an unchanged file keeps its time stamp and nothing rebuilds."""
    path.parent.mkdir(parents=True, exist_ok=True)
    content = HEADER + content
    if path.exists() and path.read_text() == content:
        return
    path.write_text(content)


def cpp_string_literal(text: str) -> str:
    """A C++ raw string literal holding `text` byte for byte."""
    delimiter = "m2pkg"
    if f"){delimiter}\"" in text:
        raise ValueError("text contains the raw-string delimiter")
    return f'R"{delimiter}({text}){delimiter}"'


def params(values) -> str:
    return ", ".join(f"{v.cpp_param} {v.name}" for v in values)
