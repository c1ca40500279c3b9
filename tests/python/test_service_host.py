"""The Python face of the service host: m2host.ServiceHost, a vedovezu.Server
serving on 127.0.0.1, its close and wait, and closing at exit."""

import re
import threading
import time

import pytest

from conftest import run_python

m2host = pytest.importorskip("m2host")
import vedovezu  # noqa: E402


@pytest.fixture
def host():
    h = m2host.ServiceHost()
    yield h
    h.close()


def test_host_is_a_middleware_server_with_its_own_endpoint(host):
    assert isinstance(host, vedovezu.Server)
    assert re.fullmatch(r"opc\.tcp://127\.0\.0\.1:\d+", host.endpoint)
    assert host.endpoint.endswith(":%d" % host.port) and host.port != 0
    other = m2host.ServiceHost(port=0)
    try:
        assert other.port != host.port
    finally:
        other.close()


def test_a_port_in_use_is_refused(host):
    with pytest.raises(Exception, match="cannot listen"):
        m2host.ServiceHost(port=host.port)


def test_registration_reaches_the_host_which_refuses_a_misfit(host):
    probe = pytest.importorskip("vedovezu_probe")
    # A bare request/reply entity is no service of the package's interfaces.
    with pytest.raises(vedovezu.ZebException):
        probe.registerWith(host, "", "m2", "m2Types_OpRpcSystemStop")
    with pytest.raises(vedovezu.ZebException):
        probe.registerWith(host, "", "m3", "m2Types_OpRpcSystemStop")


def test_wait_gives_up_the_lock_and_ends_with_close(host):
    assert host.wait(timeout=0.05) is False
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    t = threading.Thread(target=ticker)
    t.start()
    closer = threading.Timer(0.3, host.close)
    closer.start()
    try:
        started = time.monotonic()
        assert host.wait(timeout=10) is True
        assert time.monotonic() - started < 5
    finally:
        stop.set()
        t.join(5)
        closer.join(5)
    assert len(ticks) > 5, "another Python thread did not run while wait() waited"
    assert host.closed
    host.close()  # a second close does nothing
    assert host.wait() is True


def test_wait_refuses_nan(host):
    with pytest.raises(ValueError):
        host.wait(timeout=float("nan"))


def test_exit_with_live_hosts_closes_them_and_exits_zero():
    code = (
        "import m2host, threading\n"
        "hosts = [m2host.ServiceHost() for _ in range(3)]\n"
        "t = threading.Thread(target=hosts[0].wait, daemon=True)\n"
        "t.start()\n"
        "print('up', flush=True)\n"
    )
    started = time.monotonic()
    done = run_python(code, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "up"
    assert time.monotonic() - started < 10
