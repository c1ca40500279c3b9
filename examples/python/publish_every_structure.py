#!/usr/bin/python3
"""Publishes a sample of every structure of the package from Python to the
package's OPC UA server, and prints what the server holds afterwards.

    publish_every_structure.py opc.tcp://<host>:<port>

Each structure is published twice: through a publisher made with the URI as
text and through one made with the URI as an object, with samples made by
createDataEntity, filled by setValue0 and published with
publishWithTimestamp. The value the server holds is read back with a
most-recent-value subscriber. Exits non-zero when a value read back is not
the one published last.

The table has one row per publish: the structure, how staticGetPublisher
was given the URI ("str": as text, "vedovezu.Uri": as a vedovezu.Uri
object; the two forms it takes), the value published and the value read
back.
"""

import datetime
import sys
import time

import vedovezu
import Tavrin

M2Types = Tavrin.M2Types

VECTORS = {
    "float": vedovezu.SharedVectorFloat,
    "double": vedovezu.SharedVectorDouble,
    "uint16": vedovezu.SharedVectorUInt16,
    "int32": vedovezu.SharedVectorInt32,
}

# The package's structures with what this script puts into them.
STRUCTS = [
    ("M2FloatVector6", "float"), ("M2DoubleVector6", "double"), ("M2Uint16Vector3", "uint16"),
    ("M2Uint16Vector6", "uint16"), ("M2Uint16Vector7", "uint16"), ("M2Uint16Vector62", "uint16"),
    ("M2Uint16Scalar", "int"), ("M2DoubleMatrix36", "double"), ("M2DoubleVector15", "double"),
    ("M2BooleanValue0", "bool"), ("M2Int32Value0", "int"), ("M2Uint32Value0", "int"),
    ("M2Uint16Value0", "int"), ("M2Int16Value0", "int"), ("M2Uint8Value0", "int"), ("M2Int8Value0", "int"),
    ("M2Uint64Value0", "int"), ("M2StringValue0", "str"), ("M2Int32Vector6", "int32"),
    ("M2StringVector15", "strings"), ("M2Int32Vector15", "int32"), ("M2FloatVector9", "float"),
    ("M2FloatVector8", "float"), ("M2FloatValue0", "float1"),
]
TIMEOUT = datetime.timedelta(seconds=5)


def value_for(cls, kind, round_):
    if kind in VECTORS:
        (size,) = cls.getValue0Shape()
        return VECTORS[kind]([(i + round_) % 100 for i in range(size)])
    if kind == "strings":
        (size,) = cls.getValue0Shape()
        return [f"s{i}.{round_}" for i in range(size)]
    return {"int": 40 + round_, "bool": round_ % 2 == 0, "str": f"mirror {round_}", "float1": 1.5 + round_}[kind]


def show(value):
    if isinstance(value, (str, bool, int, float)):
        return repr(value)
    items = list(value)
    head = ", ".join(repr(v) for v in items[:3])
    return f"[{head}{', ...' if len(items) > 3 else ''}] ({len(items)})"


def main(endpoint):
    factory = vedovezu.WexFactory()
    qos = vedovezu.PsQoSList()
    failures = 0
    # Columns as wide as what they hold (every value published is known
    # beforehand, and a value read back is the one published unless it
    # differs), always two blanks apart.
    values = [show(value_for(getattr(M2Types, name), kind, round_)) for name, kind in STRUCTS for round_ in (0, 1)]
    widths = [max(len(text) for text in column) for column in (
        ["structure"] + [name for name, _ in STRUCTS], ["URI given as", "str", "vedovezu.Uri"],
        ["published"] + values, ["read back", "(not read)", "(nothing)"] + values)]

    def row(*cells):
        print("  ".join(f"{cell:{width}}" for cell, width in zip(cells, widths + [0])).rstrip())

    row("structure", "URI given as", "published", "read back")
    for name, kind in STRUCTS:
        cls = getattr(M2Types, name)
        uri = f"{endpoint}#ns=1;s={name}"
        # Reading needs the subscriber side of the module; without it the
        # script only publishes.
        readable = hasattr(getattr(M2Types, name + "MrvSubscriber"), "readMostRecent")
        # Sampled every 10 ms rather than every second (the default), so
        # that each value read back shows within a few polls of the store.
        reader = cls.staticGetMrvSubscriber(factory, uri, qos, {"opc.ps.pollingPeriodMs": "10"}) if readable else None
        for round_, (given_as, target) in enumerate([("str", uri), ("vedovezu.Uri", vedovezu.Uri(uri))]):
            publisher = cls.staticGetPublisher(factory, target, qos, {})
            sample = publisher.createDataEntity()
            published = value_for(cls, kind, round_)
            sample.setValue0(published)
            publisher.publishWithTimestamp(time.time(), sample, TIMEOUT)
            publisher.close()
            if reader is None:
                row(name, given_as, show(published), "(not read)", "published")
                continue
            shown, recent = "(nothing)", []
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                recent = reader.readMostRecent(datetime.timedelta(milliseconds=20))
                if recent and show(recent[-1].getValue0()) == show(sample.getValue0()):
                    break
            if recent:
                shown = show(recent[-1].getValue0())
            ok = shown == show(sample.getValue0())
            failures += not ok
            row(name, given_as, show(published), shown, "ok" if ok else "DIFFERS")
        if reader is not None:
            reader.close()
    print("all 24 structures published from Python" if failures == 0 else f"{failures} values read back differ")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} opc.tcp://<host>:<port>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
