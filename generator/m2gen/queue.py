"""The queued-subscriber templates as Karvel compiles them: one explicit
instantiation of every template for every structure, and the declarations
that let other code use those instead of making its own."""

from __future__ import annotations

from pathlib import Path

from .output import write
from .package import Package

QUEUE = "::orv::zeb::ps::queue"

# (class key, template) of every template of the queue, over <T, ST>.
TEMPLATES = (
    ("class", f"{QUEUE}::InstanceQueue"),
    ("class", f"{QUEUE}::DataEventImpl"),
    ("class", f"{QUEUE}::NoopLoanedDataEntityImpl"),
    ("struct", f"{QUEUE}::detail::STHash"),
    ("struct", f"{QUEUE}::detail::STEqual"),
    ("class", f"{QUEUE}::detail::DataEventPredicate"),
    ("class", f"{QUEUE}::detail::DataEventPredicatePoll"),
    ("class", f"{QUEUE}::detail::DataEventPredicatePollListener"),
    ("class", f"{QUEUE}::detail::DataEventPredicateReadEvents"),
    ("class", f"{QUEUE}::detail::DataEventPredicateReadEventsListener"),
    ("class", f"{QUEUE}::detail::DataEventPredicateAsyncSubscriptionListener"),
    ("class", f"{QUEUE}::detail::DataEventPredicateAsyncSubscriptionNotifier"),
    ("class", f"{QUEUE}::detail::QueuedSubscription"),
    ("class", f"{QUEUE}::detail::SyncQueuedSubscription"),
    ("class", f"{QUEUE}::detail::AsyncQueuedSubscription"),
    ("class", f"{QUEUE}::detail::QueuedSubscriberImpl"),
    ("class", f"{QUEUE}::QueuedSubscriber"),
    ("class", f"{QUEUE}::MapMrvSubscriber"),
)


# The instantiations are spread over this many sources, which the build
# compiles in parallel (opcua/CMakeLists.txt names them).
SHARDS = 4


def _instantiations(pkg: Package, prefix: str, shard: int | None = None) -> str:
    lines = []
    for i, s in enumerate(pkg.structs):
        if shard is not None and i % SHARDS != shard:
            continue
        args = f"::{pkg.name}::{s.name}, ::generated::opcua::{pkg.name}::{s.name}"
        lines.append(f"// {s.name}")
        lines.extend(f"{prefix}template {key} {name}<{args}>;" for key, name in TEMPLATES)
    return "\n".join(lines)


def _header(pkg: Package) -> str:
    return f"""\
#pragma once

// The queued subscriber of every structure of {pkg.name}. Karvel holds the
// instantiations; code that includes this header uses them.

#include <generated/M2OpcUaImpl.hpp>
#include <zeb/ps/queue/queue.hpp>

{_instantiations(pkg, "extern ")}
"""


def _source(pkg: Package, shard: int) -> str:
    return f"""\
#include <generated/M2Queue.hpp>

{_instantiations(pkg, "", shard)}
"""


def emit(pkg: Package, out: Path) -> None:
    write(out / "include" / "generated" / "M2Queue.hpp", _header(pkg))
    for shard in range(SHARDS):
        write(out / f"M2Queue{shard}.cpp", _source(pkg, shard))
