"""Subscribes to every structure of the package from Python and prints what
arrived: an asynchronous listener, a notifier and readDataEvents per
structure, once with monitored items and once with polling
("opc.ps.usePollSubscriber" "1"). Samples are published from Python too.

    subscribe_every_structure.py opc.tcp://127.0.0.1:<port>

Per structure, two subscribers: one with a listener, one with a notifier
that is also read with readDataEvents. Each first takes the value the server
holds; once both have it, a different value is published. A row shows the
last value the listener received, whether the notifier was called for the
published value, and how many events readDataEvents returned in all: 2, the
value held and the one published.

Exits non-zero when some structure was not received by all three roads.
"""

import datetime
import importlib
import re
import sys
import threading
import time

import vedovezu  # noqa: F401  (the middleware's classes, before Tavrin's)
import Tavrin

M = Tavrin.M2Types

STRUCTURES = [
    "M2FloatVector6", "M2DoubleVector6", "M2Uint16Vector3", "M2Uint16Vector6", "M2Uint16Vector7",
    "M2Uint16Vector62", "M2Uint16Scalar", "M2DoubleMatrix36", "M2DoubleVector15", "M2BooleanValue0",
    "M2Int32Value0", "M2Uint32Value0", "M2Uint16Value0", "M2Int16Value0", "M2Uint8Value0", "M2Int8Value0",
    "M2Uint64Value0", "M2StringValue0", "M2Int32Vector6", "M2StringVector15", "M2Int32Vector15",
    "M2FloatVector9", "M2FloatVector8", "M2FloatValue0",
]

WAIT = 10.0  # seconds for each structure's deliveries


def python_class(qualified):
    module, _, name = qualified.rpartition(".")
    return getattr(importlib.import_module(module), name)


def factory_types(cls):
    """The factory and QoS list classes, as the factory method names them."""
    doc = cls.staticGetSubscriber.__doc__
    match = re.search(r"\(arg0: ([\w.]+), arg1: str, arg2: ([\w.]+), arg3:", doc)
    return python_class(match.group(1)), python_class(match.group(2))


def sample_value(cls, current, step):
    """A value for value0 of the kind that `current` has, distinct per step;
    arrays get the length the structure declares."""
    if isinstance(current, bool):
        return step % 2 == 1
    if isinstance(current, int):
        return step
    if isinstance(current, float):
        return step + 0.5
    if isinstance(current, str):
        return f"text {step}"
    (size,) = cls.getValue0Shape()
    if isinstance(current, list):
        return [f"s{step}.{i}" for i in range(size)]
    return type(current)([step + i for i in range(size)])


def shown(value):
    if isinstance(value, (bool, int, float, str)):
        return repr(value)
    items = list(value)
    text = ", ".join(repr(v) for v in items[:3])
    return f"[{text}{', ...' if len(items) > 3 else ''}] ({len(items)})"


def run(endpoint, polling):
    Factory, QoSList = factory_types(M.M2FloatValue0)
    factory = Factory()
    properties = {"opc.ps.usePollSubscriber": "1" if polling else "0", "opc.ps.pollingPeriodMs": "50"}
    failures = []
    for name in STRUCTURES:
        cls = getattr(M, name)
        uri = f"{endpoint}#ns=1;s={name}"
        listening = cls.staticGetSubscriber(factory, uri, QoSList(), properties)
        notifying = cls.staticGetSubscriber(factory, uri, QoSList(), properties)
        sample = listening.createDataEntity()
        listened, notified, heard, arrived = [], threading.Event(), threading.Event(), threading.Event()
        expected = []  # the value published, once chosen

        def listener(subscriber, event, listened=listened, heard=heard, arrived=arrived, expected=expected):
            if event.hasValidData():
                received = event.getData().getValue0()
                listened.append(received)
                heard.set()
                if expected and received == expected[0]:
                    arrived.set()

        subscription = cls.staticSubscribeAsync(listening, cls.staticGetDataEventFilter(), listener)
        notification = cls.staticSubscribeAsyncNotifier(notifying, cls.staticGetDataEventFilter(),
                                                        lambda subscriber, notified=notified: notified.set())

        def read_events(until):
            values = []
            while not until(values) and time.monotonic() < deadline:
                events = notifying.readDataEvents(cls.staticGetDataEventFilter(), 0, 0.1)
                values += [e.getData().getValue0() for e in events if e.hasValidData()]
            return values

        # A subscriber's first value is the one the server holds when its
        # monitored item or first read is in place, which happens after the
        # subscriber is made: a value published before that would be its
        # first. So both subscribers take the value held first, then a value
        # unlike it is published.
        deadline = time.monotonic() + WAIT
        heard.wait(WAIT)
        notified.wait(max(0.0, deadline - time.monotonic()))
        read_values = read_events(lambda values: values)
        held = listened[0] if listened else None
        value = next(v for v in (sample_value(cls, sample.getValue0(), step) for step in (3, 4)) if v != held)
        sample.setValue0(value)
        expected.append(value)
        notified.clear()
        publisher = cls.staticGetPublisher(factory, uri, QoSList(), {})
        publisher.publish(sample, datetime.timedelta(seconds=5))

        deadline = time.monotonic() + WAIT
        got_listener = arrived.wait(WAIT)
        got_notifier = notified.wait(max(0.0, deadline - time.monotonic()))
        read_values += read_events(lambda values: value in values)
        subscription.close()
        notification.close()
        publisher.close()
        listening.close()
        notifying.close()

        ok = got_listener and got_notifier and value in read_values and value in listened
        print(f"{name:18} listener {shown(listened[-1]) if listened else '-':40}  "
              f"notifier {'yes' if got_notifier else 'no ':3} "
              f"readDataEvents {len(read_values)} event(s){'' if ok else '   MISSING'}")
        if not ok:
            failures.append(name)
    return failures


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    failures = []
    for polling in (False, True):
        print("polling subscribers" if polling else "monitored items")
        failures += run(sys.argv[1], polling)
    if failures:
        print("not received: " + ", ".join(failures), file=sys.stderr)
        return 1
    print("every structure received by listener, notifier and readDataEvents")
    return 0


if __name__ == "__main__":
    sys.exit(main())
