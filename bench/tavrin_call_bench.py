#!/usr/bin/python3
"""Synchronous calls through Tavrin against the same calls in a C++ loop
through the middleware's synchronous client: one m2-server process, one run,
both loops in this process. Prints the time per call and the ratio.

    /usr/bin/python3 build/bench/tavrin_call_bench.py [calls]
"""

import pathlib
import signal
import subprocess
import sys
import time

BUILD = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(BUILD / "python"))

import Tavrin  # noqa: E402
import tavrin_bench  # noqa: E402
import vedovezu  # noqa: E402

M2 = Tavrin.M2Types


def start_server():
    process = subprocess.Popen([str(BUILD / "server" / "m2-server")], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("listening on "):
        raise RuntimeError(f"m2-server did not start: {line!r}")
    return process, line.split()[-1]


def python_loop(client, call, calls):
    call(client)
    start = time.perf_counter()
    for _ in range(calls):
        if not call(client):
            raise RuntimeError("unexpected false result")
    return (time.perf_counter() - start) / calls


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    process, endpoint = start_server()
    try:
        factory = vedovezu.WexFactory()
        qos = vedovezu.RrQoSList()
        cases = []
        stop_uri = f"{endpoint}#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop"
        stop = M2.OpRpcSystemStop.OpRpcSystemStopSync.staticGetClient(factory, stop_uri, qos, {})
        cases.append(("OpRpcSystemStop.RPC_Stop(True)", lambda c: c.RPC_Stop(True), stop,
                      lambda: tavrin_bench.stopLoop(stop_uri, calls)))
        leg_uri = f"{endpoint}#ns=1;s=PsRpcLegPositionSetpoint,ns=1;s=PsRpcLegPositionSetpoint.RPC_LegPositionSetpoint"
        leg = M2.PsRpcLegPositionSetpoint.PsRpcLegPositionSetpointSync.staticGetClient(factory, leg_uri, qos, {})
        values = vedovezu.SharedVectorDouble([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
        cases.append(("PsRpcLegPositionSetpoint.RPC_LegPositionSetpoint(6 doubles)",
                      lambda c: c.RPC_LegPositionSetpoint(values), leg,
                      lambda: tavrin_bench.legLoop(leg_uri, calls)))
        print(f"{'call':60} {'C++ us':>10} {'Tavrin us':>10} {'ratio':>7}")
        for name, call, client, cpp in cases:
            # Passes of the two sides alternate, so a change in the machine's
            # load meets both; the best pass of each side counts.
            native, python = [], []
            for _ in range(7):
                native.append(cpp())
                python.append(python_loop(client, call, calls))
            native, python = min(native), min(python)
            print(f"{name:60} {native * 1e6:10.1f} {python * 1e6:10.1f} {python / native:7.3f}")
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)


if __name__ == "__main__":
    main()
