"""The installed bindings, used as a user would, with the commands the
README's "From C++" part shows, exactly as written: `cmake --install` into
the prefix it names (with $HOME a scratch directory), the example project
examples/first_steps built against it with find_package(m2Types CONFIG),
run against the installed m2-server and printing what the README says it
prints, and Tavrin imported from the installed Python directory. Every
library of ours that either process loads must come from the prefix, none
from the build tree.

    install_test.py <build directory> <source directory>
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

BUILD, SOURCE = (pathlib.Path(p).resolve() for p in sys.argv[1:3])
sys.path.insert(0, str(SOURCE / "tests" / "python"))
from default_signals import default_signals  # noqa: E402  (the server is ended with SIGTERM)
OURS = re.compile(r"lib(zeb|zeb-opcua|network-uri|m2|m2-opcua)\.so$|/(Tavrin|vedovezu|m2host)\.cpython")


def readme_part():
    """The README's part on the installed bindings, up to the next heading."""
    text = (SOURCE / "README.md").read_text()
    start = text.index("### From C++, against the installed bindings")
    end = text.index("\n#", start + 1)
    return text[start:end]


def readme_command(part, start):
    """The one command line of the part's code blocks that begins with `start`."""
    found = [line[4:] for line in part.splitlines() if line.startswith("    " + start)]
    assert len(found) == 1, f"the README shows {len(found)} commands starting {start!r}"
    return found[0]


def readme_output(part):
    """The code block after "which prints": the program's output."""
    lines = part.split("\nwhich prints\n\n", 1)[1].splitlines()
    block = []
    for line in lines:
        if not line.startswith("    "):
            break
        block.append(line[4:] + "\n")
    assert block, "no output shown after 'which prints'"
    return "".join(block)


def run(command, **kwargs):
    print("+", " ".join(str(c) for c in command), flush=True)
    return subprocess.run(command, check=True, text=True, timeout=600, **kwargs)


def shell(line, cwd, env, **kwargs):
    """Runs a line of the README as a shell would."""
    return run(["bash", "-c", line], cwd=cwd, env=env, **kwargs)


def environment(home):
    """The user's environment: nothing that points into the build tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "ZEB_TRANSPORT_PATH", "ZEB_OPCUA_MAPPING_PATH")}
    env["HOME"] = str(home)
    return env


def traced(env):
    env = dict(env)
    env["LD_DEBUG"] = "files"  # the dynamic linker names every file it loads
    return env


def loaded_outside(prefix, ld_debug):
    """Our libraries that the linker's report shows loaded from elsewhere."""
    files = set(re.findall(r"calling init: (\S+)", ld_debug))
    ours = {f for f in files if OURS.search(f)}
    assert ours, "no library of ours was loaded:\n" + ld_debug[-2000:]
    return sorted(f for f in ours if not pathlib.Path(f).resolve().is_relative_to(prefix.resolve()))


def main():
    part = readme_part()
    install = readme_command(part, "cmake --install build ")
    configure = readme_command(part, "cmake -S examples/first_steps ")
    build = readme_command(part, "cmake --build build-first-steps")
    program_line = readme_command(part, "build-first-steps/first_steps ")
    python_line = readme_command(part, "PYTHONPATH=")
    expected = readme_output(part)

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="m2-install-"))
    server = None
    try:
        # The user's home, and a directory standing for the top of the
        # checkout (the README's commands are run from there) that writes
        # nothing into the real one.
        home = scratch / "home"
        home.mkdir()
        top = scratch / "checkout"
        top.mkdir()
        (top / "build").symlink_to(BUILD, target_is_directory=True)
        (top / "examples").symlink_to(SOURCE / "examples", target_is_directory=True)
        env = environment(home)

        shell(install, top, env, stdout=subprocess.DEVNULL)
        words = shlex.split(install)
        prefix = pathlib.Path(words[words.index("--prefix") + 1].replace("$HOME", str(home)))
        assert prefix.is_relative_to(home) and (prefix / "bin" / "m2-server").exists(), prefix
        shell(configure, top, env, stdout=subprocess.DEVNULL)
        shell(build, top, env)

        server = subprocess.Popen(default_signals([prefix / "bin" / "m2-server", "--port", "0"]),
                                  stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        assert line.startswith("listening on "), line
        endpoint = line.split()[-1]

        assert "opc.tcp://127.0.0.1:4840" in program_line, program_line
        program = shell(program_line.replace("opc.tcp://127.0.0.1:4840", endpoint), top, traced(env),
                        capture_output=True)
        print(program.stdout)
        assert program.stdout == expected, program.stdout
        outside = loaded_outside(prefix, program.stderr)
        assert not outside, f"first_steps loaded from outside the prefix: {outside}"

        script = ("import datetime, vedovezu, Tavrin, m2host\n"
                  "qos = vedovezu.RrQoSList()\n"
                  "qos.append(vedovezu.ReplyTime(datetime.timedelta(seconds=5)))\n"
                  "uri = '%s#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop'\n"
                  "stop = Tavrin.M2Types.OpRpcSystemStop\n"
                  "client = stop.OpRpcSystemStopSync.staticGetClient(vedovezu.WexFactory(), uri, qos, {})\n"
                  "later = stop.OpRpcSystemStopAsync.staticGetClient(vedovezu.WexFactory(), uri, qos, {})\n"
                  "print(Tavrin.__file__)\n"
                  "print(client.RPC_Stop(True), client.RPC_Stop(False), later.RPC_Stop(True).get())\n" % endpoint)
        env_python = traced(env)
        env_python["M2_SCRIPT"] = script
        python = shell(python_line + ' -c "$M2_SCRIPT"', scratch, env_python, capture_output=True)
        print(python.stdout)
        module, answers = python.stdout.splitlines()
        assert pathlib.Path(module).resolve().is_relative_to(prefix.resolve()), module
        assert answers == "True False True", answers
        outside = loaded_outside(prefix, python.stderr)
        assert not outside, f"Python loaded from outside the prefix: {outside}"
        print("installed bindings work from", prefix)
    finally:
        if server is not None:
            server.terminate()
            server.wait(10)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
