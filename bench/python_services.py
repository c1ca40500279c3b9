"""The Python side of service_bench: serves OpRpcSystemStop as "pysync" (a
synchronous Python service) and "pyasync" (an asynchronous one answering
with a completed future). Prints the endpoint, serves until standard input
closes.

    PYTHONPATH=build/python python3 bench/python_services.py
"""

import concurrent.futures
import sys

import m2host
import Tavrin


class Sync:
    def RPC_Stop(self, flag):
        return flag


class Async:
    def RPC_Stop(self, flag):
        future = concurrent.futures.Future()
        future.set_result(flag)
        return future


host = m2host.ServiceHost()
stop = Tavrin.M2Types.OpRpcSystemStop
stop.OpRpcSystemStopSyncService.registerService(host, "pysync", Sync())
stop.OpRpcSystemStopAsyncService.registerService(host, "pyasync", Async())
print(host.endpoint, flush=True)
sys.stdin.read()
host.close()
