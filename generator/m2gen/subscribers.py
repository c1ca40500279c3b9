"""The subscriber factories of Karvel: per structure the queued subscriber
and the most-recent-value subscriber, exported by name for the middleware.
They are spread over a few sources that the build compiles in parallel."""

from __future__ import annotations

from pathlib import Path

from .output import write
from .package import Package

# opcua/CMakeLists.txt names the sources.
SHARDS = 4

PARAMS = ("std::string const& uri, std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, "
          "::orv::zeb::Zeb::Properties const& properties, "
          "std::shared_ptr<::orv::zeb::opcua::detail::OpcUaZeb> const& zeb")


def _factories(pkg: Package, shard: int) -> str:
    out = []
    for i, s in enumerate(pkg.structs):
        if i % SHARDS != shard:
            continue
        t = f"::{pkg.name}::{s.name}"
        st = f"::generated::opcua::{pkg.name}::{s.name}"
        out.append(
            f"ZEB_API ::orv::zeb::ps::Subscriber<{t}>* generated_opcua_Subscriber_{pkg.name}_{s.name}({PARAMS}) {{\n"
            f"    return ::orv::zeb::opcua::detail::ps::makeSubscriber<{t}, {st}>(uri, qos, properties, zeb);\n}}\n"
            f"ZEB_API ::orv::zeb::ps::MrvSubscriber<{t}>* generated_opcua_MrvSubscriber_{pkg.name}_{s.name}("
            f"{PARAMS}) {{\n"
            f"    return ::orv::zeb::opcua::detail::ps::makeMrvSubscriber<{t}, {st}>(uri, qos, properties, zeb);\n}}"
        )
    return "\n".join(out)


def _source(pkg: Package, shard: int) -> str:
    return f"""\
#include <generated/M2OpcUaImpl.hpp>
#include <generated/M2Queue.hpp>
#include <zeb/opcua/detail/ps/mrvSubscriber.hpp>
#include <zeb/opcua/detail/ps/subscriber.hpp>

// The factories the middleware finds by name.
extern "C" {{

{_factories(pkg, shard)}

}}  // extern "C"
"""


def emit(pkg: Package, out: Path) -> None:
    for shard in range(SHARDS):
        write(out / f"M2Subscribers{shard}.cpp", _source(pkg, shard))
