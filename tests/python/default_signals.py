"""Children the tests signal start with those signals at their default
disposition and unblocked, whatever the test run itself inherited.

A run started as a background job from a non-interactive shell (as CI
systems and `nohup ... &` start it) ignores SIGINT and SIGQUIT, and an
ignored signal stays ignored across fork and exec: a Python child would then
install no KeyboardInterrupt handler, and a server would not end on the
signal meant to end it. subprocess resets only SIGPIPE and SIGXFSZ, and a
preexec_fn is not safe in a process with threads (the test process runs the
transport's), so the child is started through a small launcher: a fresh
interpreter that resets the signals and then execs the command in its own
place, keeping the process id, the standard streams and the environment.

SIGKILL and SIGSTOP cannot be ignored or blocked, and SIGCONT continues a
stopped process whatever its disposition: those need nothing.
"""

import signal
import sys

# What the tests send their children, and what a terminal would.
SENT = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)

# The launcher, an interpreter itself, ignores SIGPIPE and SIGXFSZ as every
# Python does; it puts them back as subprocess would have.
LAUNCHER = """\
import os, signal, sys
sent = [signal.Signals(int(n)) for n in sys.argv[1].split(",")]
for number in sent + [signal.SIGPIPE, signal.SIGXFSZ]:
    signal.signal(number, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, sent)
os.execvp(sys.argv[2], sys.argv[2:])
"""


def default_signals(command, signals=SENT):
    """The command line that runs `command` (a list, its first item the
    program) with `signals` at their default disposition and unblocked."""
    return [sys.executable, "-I", "-S", "-c", LAUNCHER, ",".join(str(int(s)) for s in signals),
            *(str(word) for word in command)]
