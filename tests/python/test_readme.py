"""The README's first steps are true: its Python session runs as shown
(against the fixture's m2-server in place of port 4840), and its C++ program
and project are the files examples/first_steps holds, which the install test
builds and runs."""

import pathlib
import re
import subprocess
import sys
import textwrap

from conftest import ROOT, child_environment

README = (ROOT / "README.md").read_text()
SESSION_START = "    $ PYTHONPATH=build/python /usr/bin/python3\n"


def python_session():
    """The indented lines after the interpreter's command line, up to the
    end of the code block."""
    assert SESSION_START in README
    lines = []
    for line in README.split(SESSION_START, 1)[1].splitlines():
        if line and not line.startswith("    "):
            break
        lines.append(line)
    return textwrap.dedent("\n".join(lines)).strip() + "\n"


RUN_DOCTEST = """
import doctest, sys
test = doctest.DocTestParser().get_doctest(sys.stdin.read(), {}, "README", "README.md", 0)
runner = doctest.DocTestRunner()
runner.run(test)
sys.exit(1 if runner.failures or not runner.tries else 0)
"""


def test_the_python_session_runs_as_shown(own_server):
    session = python_session()
    assert session.count(">>> ") >= 10 and "4840" in session
    child = subprocess.run([sys.executable, "-c", RUN_DOCTEST], input=session.replace("4840", str(own_server.port)),
                           capture_output=True, text=True, timeout=60, env=child_environment())
    assert child.returncode == 0, child.stdout + child.stderr
    assert "No appenders" not in child.stderr


def indented(path):
    return "".join(("    " + line if line.strip() else "\n") for line in path.read_text().splitlines(True))


def test_the_cpp_program_and_project_are_the_example_files():
    for name in ("first_steps.cpp", "CMakeLists.txt"):
        assert indented(ROOT / "examples" / "first_steps" / name) in README, name
