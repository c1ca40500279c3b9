"""Serves every interface of the package with Python services: the
synchronous ones at the package's own nodes, the asynchronous ones under
"<Iface>Async". Each answers whether its first argument (or the first
element of an array argument) is true-like, as the package server's own rule
does. Prints the endpoint, then serves until its standard input closes.

    python3 serve_every_interface.py
"""

import concurrent.futures
import sys

import m2host
import Tavrin


def answer(args):
    first = args[0]
    return bool(first[0]) if hasattr(first, "__len__") else bool(first)


class SyncService:
    def __init__(self, method):
        setattr(self, method, lambda *args: answer(args))


class AsyncService:
    def __init__(self, method):
        def call(*args):
            future = concurrent.futures.Future()
            future.set_result(answer(args))
            return future
        setattr(self, method, call)


def interfaces():
    """(interface, method) of every interface, from the Tavrin module tree."""
    for iface in sorted(dir(Tavrin.M2Types)):
        sub = getattr(Tavrin.M2Types, iface)
        sync = getattr(sub, iface + "Sync", None)
        if sync is None:
            continue
        client_class = getattr(sync, iface + "Sync")
        methods = [m for m in dir(client_class) if m.startswith("RPC_")]
        yield iface, methods[0]


def main():
    host = m2host.ServiceHost()
    for iface, method in interfaces():
        sub = getattr(Tavrin.M2Types, iface)
        getattr(sub, iface + "SyncService").registerService(host, "", SyncService(method))
        getattr(sub, iface + "AsyncService").registerService(host, iface + "Async", AsyncService(method))
    print(host.endpoint, flush=True)
    sys.stdin.read()
    host.close()


if __name__ == "__main__":
    main()
