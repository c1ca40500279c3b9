"""Python read(0) beside C++ read(0) and the bare list conversion, for 100k
queued samples of three structures, in one run:

    (a) C++ read(0) and drop
    (b) Python read(0) of the subscriber class, and drop
    (c) the floor: a bare pybind11 function turning a ready vector of 100k
        shared pointers into a list

Prints ns per sample and b/a, b/(a+c) (target: b at most 1.1 x (a+c)).

    /usr/bin/python3 bench/python_read_bench.py [<build dir>]
"""

import gc
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))

import subscriber_read_bench as bench  # noqa: E402

SAMPLES = 100_000
REPETITIONS = 7
STRUCTURES = ["M2FloatValue0", "M2Uint16Vector62", "M2StringVector15"]


def per_sample(seconds):
    return seconds * 1e9 / SAMPLES


def measure(name):
    filled = getattr(bench, "filled" + name)
    cpp_read = getattr(bench, "cppRead" + name)
    ready = getattr(bench, "ready" + name)
    to_list = getattr(bench, "toList" + name)
    a, b, c = [], [], []
    for _ in range(REPETITIONS):
        subscriber = filled(SAMPLES)
        nanos, _ = cpp_read(subscriber)
        a.append(nanos / SAMPLES)

        subscriber = filled(SAMPLES)
        gc.disable()
        start = time.perf_counter()
        taken = subscriber.read(0)
        del taken
        b.append(per_sample(time.perf_counter() - start))
        gc.enable()
        assert subscriber.read(0) == []

        vector = ready(SAMPLES)
        gc.disable()
        start = time.perf_counter()
        listed = to_list(vector)
        del listed
        c.append(per_sample(time.perf_counter() - start))
        gc.enable()
    return statistics.median(a), statistics.median(b), statistics.median(c)


def main():
    print(f"{'structure':18} {'a C++ ns':>10} {'b Python ns':>12} {'c floor ns':>11} {'b/a':>7} {'b/(a+c)':>8}")
    for name in STRUCTURES:
        a, b, c = measure(name)
        print(f"{name:18} {a:10.1f} {b:12.1f} {c:11.1f} {b / a:7.2f} {b / (a + c):8.2f}")


if __name__ == "__main__":
    main()
