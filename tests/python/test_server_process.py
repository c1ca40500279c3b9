"""The server fixture's freezing and thawing: each returns only once it has
happened to every thread of the server, so that a test that freezes the
server can count on no reply, however loaded the machine is; and its
signals, which reach it whatever the test run inherited."""

import signal

from conftest import ServerProcess, ignored_signals, ignoring, thread_states


def test_pause_returns_stopped_and_resume_returns_running(own_server):
    pid = own_server.process.pid
    for _ in range(20):
        own_server.pause()
        states = thread_states(pid)
        assert len(states) > 1 and set(states) == {"T"}, states
        own_server.resume()
        assert "T" not in thread_states(pid)


def test_the_server_ignores_none_of_the_signals_a_test_run_ignores():
    """A test run started as a background job ignores SIGINT and SIGQUIT (a
    nohup'ed one SIGHUP too): the server starts with them at their default,
    and stop() ends it with SIGTERM, not by killing it."""
    inherited = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)
    with ignoring(*inherited):
        server = ServerProcess()
    process = server.process
    try:
        assert not ignored_signals(process.pid) & set(inherited)
    finally:
        server.stop()
    assert process.returncode == 0
