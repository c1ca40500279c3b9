"""The server fixture's freezing and thawing: each returns only once it has
happened to every thread of the server, so that a test that freezes the
server can count on no reply, however loaded the machine is."""

from conftest import thread_states


def test_pause_returns_stopped_and_resume_returns_running(own_server):
    pid = own_server.process.pid
    for _ in range(20):
        own_server.pause()
        states = thread_states(pid)
        assert len(states) > 1 and set(states) == {"T"}, states
        own_server.resume()
        assert "T" not in thread_states(pid)

