"""Where the middleware's log records go in a Python process: by default WARN
and above to standard error; a set-up of the program's own, or a log4cplus
properties file named by ZEB_LOG4CPLUS_PROPERTIES, takes its place."""

import re
import subprocess
import sys

from conftest import ROOT, child_environment

# A child that (after `prelude`) subscribes to a node the server does not
# have, as the process's first entity on that server, so that the transport
# warns that the server refused to monitor it, and waits until the file
# `watch` (where that warning should go) has it.
CHILD = """
import os, sys, time
{prelude}
import vedovezu, Tavrin
M2 = Tavrin.M2Types
subscriber = M2.M2Uint16Scalar.staticGetSubscriber(
    vedovezu.WexFactory(), "{endpoint}#ns=1;s=NoSuchNode", vedovezu.PsQoSList(), {{}})
print("made", flush=True)
deadline = time.monotonic() + 60
while "refused to monitor" not in open({watch!r}).read():
    assert time.monotonic() < deadline, "no warning in " + {watch!r}
    time.sleep(0.05)
subscriber.close()
print("warned")
"""

# The program's own set-up, made through log4cplus's C interface before the
# middleware is imported.
OWN_SETUP = """
import ctypes
ctypes.CDLL("liblog4cplus.so").log4cplus_str_configure(b'''
log4cplus.rootLogger=WARN, own
log4cplus.appender.own=log4cplus::FileAppender
log4cplus.appender.own.File={log}
log4cplus.appender.own.layout=log4cplus::PatternLayout
log4cplus.appender.own.layout.ConversionPattern=own %p %c %m%n
''')
"""

# The root at ERROR into one file, the transport's logger at WARN into
# another and not passed on.
PROPERTIES = """\
log4cplus.rootLogger=ERROR, everything
log4cplus.appender.everything=log4cplus::FileAppender
log4cplus.appender.everything.File={everything}
log4cplus.appender.everything.layout=log4cplus::PatternLayout
log4cplus.appender.everything.layout.ConversionPattern=%p %c %m%n
log4cplus.logger.wex.zeb.opcua.transport=WARN, transport
log4cplus.additivity.wex.zeb.opcua.transport=false
log4cplus.appender.transport=log4cplus::FileAppender
log4cplus.appender.transport.File={transport}
log4cplus.appender.transport.layout=log4cplus::PatternLayout
log4cplus.appender.transport.layout.ConversionPattern=transport %p %c %m%n
"""


def run_child(tmp_path, server, watch, prelude="", env=None):
    """Runs the child against `server`, held frozen until the child has made
    its subscriber (so that the connection cannot be up before, however
    slowly the child runs); returns its standard error."""
    stderr = tmp_path / "stderr"
    watch = watch or stderr
    watch.touch()
    server.pause()
    with open(stderr, "w") as err:
        child = subprocess.Popen([sys.executable, "-c",
                                  CHILD.format(prelude=prelude, endpoint=server.endpoint, watch=str(watch))],
                                 stdout=subprocess.PIPE, stderr=err, text=True, env=env or child_environment())
        try:
            made = child.stdout.readline()
            server.resume()
            out, _ = child.communicate(timeout=90)
        finally:
            server.resume()
            if child.poll() is None:
                child.kill()
                child.communicate()
    text = stderr.read_text()
    assert made + out == "made\nwarned\n", text
    return text


def refusal(endpoint, before):
    return re.compile("^" + before + r"wex\.zeb\.opcua\.transport[ -]+the server " + re.escape(endpoint)
                      + r" refused to monitor ns=1;s=NoSuchNode: BadNodeIdUnknown$", re.M)


TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "


def test_warnings_go_to_stderr_by_default(own_server, tmp_path):
    server = own_server
    stderr = run_child(tmp_path, server, None)
    assert refusal(server.endpoint, TIME + "WARN  ").search(stderr), stderr
    assert "log4cplus" not in stderr  # no "No appenders", no "Please initialize"
    # One line per record, each in the same form; open62541's routine
    # warnings are not among them.
    for line in stderr.splitlines():
        assert re.match(TIME + r"(WARN |ERROR|FATAL) [\w.]+ - ", line), line
        assert ".open62541" not in line or " WARN " not in line, line


def test_a_program_that_set_up_logging_keeps_its_set_up(own_server, tmp_path):
    server = own_server
    log = tmp_path / "own.log"
    stderr = run_child(tmp_path, server, log, OWN_SETUP.format(log=log))
    assert refusal(server.endpoint, "own WARN ").search(log.read_text()), log.read_text()
    assert "refused to monitor" not in stderr, stderr
    assert "log4cplus" not in stderr, stderr


def test_a_properties_file_sets_levels_and_destinations(own_server, tmp_path):
    server = own_server
    everything, transport = tmp_path / "everything.log", tmp_path / "transport.log"
    properties = tmp_path / "log4cplus.properties"
    properties.write_text(PROPERTIES.format(everything=everything, transport=transport))
    env = child_environment()
    env["ZEB_LOG4CPLUS_PROPERTIES"] = str(properties)
    stderr = run_child(tmp_path, server, transport, env=env)
    assert refusal(server.endpoint, "transport WARN ").search(transport.read_text()), transport.read_text()
    assert "refused to monitor" not in everything.read_text()
    assert "refused to monitor" not in stderr and "log4cplus" not in stderr, stderr


def test_an_unreadable_properties_file_falls_back_to_stderr(own_server, tmp_path):
    server = own_server
    env = child_environment()
    env["ZEB_LOG4CPLUS_PROPERTIES"] = str(tmp_path / "missing.properties")
    stderr = run_child(tmp_path, server, None, env=env)
    assert stderr.startswith("vedovezu: cannot read the log4cplus properties file "
                             f"{tmp_path / 'missing.properties'} (ZEB_LOG4CPLUS_PROPERTIES); "
                             "logging WARN and above to standard error\n"), stderr
    assert refusal(server.endpoint, TIME + "WARN  ").search(stderr), stderr


# The README's two cases of a subscriber to a node the server does not have:
# the connection is up already, or it is the process's first entity on the
# server (the test holds the server frozen until the subscriber is made, so
# that the connection cannot be up before).
REFUSED = """
import sys, time
import vedovezu, Tavrin
M2 = Tavrin.M2Types
factory = vedovezu.WexFactory()
endpoint = sys.argv[1]
every = M2.M2Uint16Scalar.staticGetDataEventFilter()
if sys.argv[2] == "connected":
    first = M2.M2Uint16Scalar.staticGetSubscriber(factory, endpoint + "#ns=1;s=M2Uint16Scalar", vedovezu.PsQoSList(), {})
    assert first.readDataEvents(every, 1, 30.0), "not connected"
try:
    subscriber = M2.M2Uint16Scalar.staticGetSubscriber(factory, endpoint + "#ns=1;s=NoSuchNode", vedovezu.PsQoSList(), {})
except Exception as e:
    print(f"{type(e).__name__}: {e}", flush=True)
    sys.exit()
print("made", flush=True)
sys.stdin.readline()
print([(e.hasValidData(), str(e.getInstanceState())) for e in subscriber.readDataEvents(every, 1, 30.0)])
"""


def readme_logging_part():
    text = (ROOT / "README.md").read_text()
    start = text.index("\n### Logging\n")
    return text[start:text.index("\n#", start + 1)]


def test_a_refused_node_goes_as_the_readme_shows_it(own_server):
    shown = [line[4:] for line in readme_logging_part().splitlines() if line.startswith("    ")]
    raised = next(line for line in shown if line.startswith("RuntimeError: "))
    logged = [line for line in shown if re.match(TIME, line)]
    assert len(logged) == 2, shown

    def ours(line):
        return line.replace("opc.tcp://127.0.0.1:4840", own_server.endpoint)

    connected = subprocess.run([sys.executable, "-c", REFUSED, own_server.endpoint, "connected"],
                               capture_output=True, text=True, timeout=90, env=child_environment())
    assert connected.stdout == ours(raised) + "\n", connected.stdout + connected.stderr
    assert connected.stderr == "", connected.stderr

    own_server.pause()
    first = subprocess.Popen([sys.executable, "-c", REFUSED, own_server.endpoint, "first"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_environment())
    try:
        made = first.stdout.readline()
        own_server.resume()
        out, err = first.communicate("go\n", timeout=90)
    finally:
        if first.poll() is None:
            first.kill()
            first.communicate()
    assert made == "made\n", made + err
    assert out == "[(False, 'InstanceState.Alive')]\n", out + err
    # The time stamps aside, the lines are the README's, in its order.
    stamp = len("2025-06-01 12:00:00.123 ")
    assert [line[stamp:] for line in err.splitlines()] == [ours(line)[stamp:] for line in logged], err
    assert all(re.match(TIME, line) for line in err.splitlines()), err
