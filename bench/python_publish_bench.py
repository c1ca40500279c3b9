#!/usr/bin/python3
"""Python `publish` beside the same publish made from C++ in the same process,
against one m2-server: microseconds per write and the ratio Python / C++,
waited (timeout 5 s) and with timeout 0.

    /usr/bin/python3 bench/python_publish_bench.py [<build dir>]
"""

import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))

import Tavrin  # noqa: E402
import vedovezu  # noqa: E402
import python_publish_native as native  # noqa: E402

M2Types = Tavrin.M2Types
new_factory = vedovezu.WexFactory
new_qos = vedovezu.PsQoSList
vectors = {"M2Uint16Vector62": vedovezu.SharedVectorUInt16}

CASES = [("M2FloatValue0", 1, 1.0), ("M2Uint16Vector62", 62, None), ("M2StringVector15", 15, None)]
COUNTS = {"waited": 2000, "timeout 0": 20000}


def value(name, size):
    if name == "M2FloatValue0":
        return 1.0
    if name == "M2StringVector15":
        return [f"s{i}" for i in range(size)]
    return vectors[name](list(range(size)))


def python_loop(name, uri, size, count, timeout):
    factory = new_factory()
    publisher = getattr(M2Types, name).staticGetPublisher(factory, uri, new_qos(), {})
    sample = publisher.createDataEntity()
    sample.setValue0(value(name, size))
    publish = publisher.publish
    start = time.perf_counter()
    for _ in range(count):
        publish(sample, timeout)
    took = time.perf_counter() - start
    publisher.close()
    return took


def main():
    server = subprocess.Popen([str(BUILD / "server" / "m2-server"), "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        endpoint = server.stdout.readline().strip().split("listening on ")[1]
        print(f"{'structure':18}{'mode':12}{'C++ us':>10}{'Python us':>11}{'ratio':>8}{'target':>8}")
        for name, size, _ in CASES:
            uri = f"{endpoint}#ns=1;s={name}"
            for mode, timeout in (("waited", 5.0), ("timeout 0", 0.0)):
                count = COUNTS[mode]
                # Warm up both roads, then alternate three rounds and keep the best.
                native.publishLoop[name](uri, size, count // 10, timeout)
                python_loop(name, uri, size, count // 10, timeout)
                cpp, py = [], []
                for _ in range(3):
                    cpp.append(native.publishLoop[name](uri, size, count, timeout) / count * 1e6)
                    py.append(python_loop(name, uri, size, count, timeout) / count * 1e6)
                    if mode == "timeout 0":
                        time.sleep(0.5)  # let the writes in flight drain
                c, p = min(cpp), min(py)
                target = 1.1 if mode == "waited" else 1.3
                print(f"{name:18}{mode:12}{c:10.2f}{p:11.2f}{p / c:8.2f}{target:8.1f}")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
