"""Calls every interface's method served by serve_every_interface.py with
Python clients: synchronous and asynchronous clients, at the synchronous
services (the package's nodes) and the asynchronous ones ("<Iface>Async"),
once with a true-like and once with a false-like first argument. Prints a
table and exits non-zero when an answer is not the first argument's truth.

    python3 call_every_service.py opc.tcp://127.0.0.1:<port>
"""

import datetime
import sys

import Tavrin
import vedovezu

from serve_every_interface import interfaces


def package_arguments(description, iface):
    import xml.etree.ElementTree as ET
    root = ET.fromstring(description)
    for interface in root.iter("interface"):
        if interface.get("name") == iface:
            return [(a.get("type"), a.get("arrayDimensions")) for a in interface.iter("argument")]
    raise KeyError(iface)


def value(kind, dims, first, truthy):
    if dims:
        n = int(dims.strip("[]()"))
        values = [1.0 if truthy else 0.0] + [float(i) for i in range(1, n)] if first else [float(i) for i in range(n)]
        return vedovezu.SharedVectorFloat(values) if kind == "float" else vedovezu.SharedVectorDouble(values)
    if kind == "boolean":
        return truthy if first else True
    if kind in ("float", "double"):
        return (1.0 if truthy else 0.0) if first else 0.5
    return (1 if truthy else 0) if first else 1


def main():
    endpoint = sys.argv[1]
    factory = vedovezu.WexFactory()
    qos = vedovezu.RrQoSList()
    qos.append(vedovezu.ReplyTime(datetime.timedelta(seconds=10)))
    failures = 0
    calls = 0
    print("%-32s %-12s %-6s %-6s %-6s" % ("interface", "service", "client", "true", "false"))
    for iface, method in interfaces():
        sub = getattr(Tavrin.M2Types, iface)
        for service, obj in (("sync", iface), ("async", iface + "Async")):
            uri = "%s#ns=1;s=%s,ns=1;s=%s.%s" % (endpoint, obj, obj, method)
            for kind in ("Sync", "Async"):
                client = getattr(sub, iface + kind).staticGetClient(factory, uri, qos, {})
                spec = package_arguments(client.serviceDescription(), iface)
                answers = []
                for truthy in (True, False):
                    args = [value(t, d, i == 0, truthy) for i, (t, d) in enumerate(spec)]
                    result = getattr(client, method)(*args)
                    if kind == "Async":
                        result = result.get()
                    answers.append(result)
                    calls += 1
                    if result is not truthy:
                        failures += 1
                print("%-32s %-12s %-6s %-6s %-6s" % (iface, service, kind.lower(), answers[0], answers[1]))
                client.close()
    if failures:
        print("%d of %d answers wrong" % (failures, calls))
        return 1
    count = len(list(interfaces()))
    print("all %d interfaces answered as the rule says, %d calls: sync and async services, "
          "sync and async clients" % (count, calls))
    return 0


if __name__ == "__main__":
    sys.exit(main())
