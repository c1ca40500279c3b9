"""The installed bindings, used as a user would: `cmake --install` into a
scratch prefix, the example project examples/first_steps built against it
with find_package(m2Types CONFIG), run against the installed m2-server, and
Tavrin imported from the installed Python directory. Every library of ours
that either process loads must come from the prefix, none from the build
tree.

    install_test.py <build directory> <source directory>
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

BUILD, SOURCE = (pathlib.Path(p).resolve() for p in sys.argv[1:3])
OURS = re.compile(r"lib(zeb|zeb-opcua|network-uri|m2|m2-opcua)\.so$|/(Tavrin|vedovezu|m2host)\.cpython")


def run(command, **kwargs):
    print("+", " ".join(str(c) for c in command), flush=True)
    return subprocess.run(command, check=True, text=True, timeout=600, **kwargs)


def environment():
    """The user's environment: nothing that points into the build tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "ZEB_TRANSPORT_PATH", "ZEB_OPCUA_MAPPING_PATH")}
    env["LD_DEBUG"] = "files"  # the dynamic linker names every file it loads
    return env


def loaded_outside(prefix, ld_debug):
    """Our libraries that the linker's report shows loaded from elsewhere."""
    files = set(re.findall(r"calling init: (\S+)", ld_debug))
    ours = {f for f in files if OURS.search(f)}
    assert ours, "no library of ours was loaded:\n" + ld_debug[-2000:]
    return sorted(f for f in ours if not pathlib.Path(f).resolve().is_relative_to(prefix.resolve()))


def main():
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="m2-install-"))
    server = None
    try:
        prefix = scratch / "prefix"
        run(["cmake", "--install", BUILD, "--prefix", prefix], stdout=subprocess.DEVNULL)
        consumer = scratch / "first_steps"
        run(["cmake", "-S", SOURCE / "examples" / "first_steps", "-B", consumer, "-G", "Ninja",
             f"-DCMAKE_PREFIX_PATH={prefix}"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", consumer])

        server = subprocess.Popen([prefix / "bin" / "m2-server", "--port", "0"], stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        assert line.startswith("listening on "), line
        endpoint = line.split()[-1]

        program = run([consumer / "first_steps", endpoint], env=environment(), capture_output=True)
        print(program.stdout)
        assert program.stdout == "listener: value0 = 42\nRPC_Stop(true) = true\n", program.stdout
        outside = loaded_outside(prefix, program.stderr)
        assert not outside, f"first_steps loaded from outside the prefix: {outside}"

        python_dir = next(prefix.glob("lib*/python3/dist-packages"))
        assert list(python_dir.glob("Tavrin.*.so")), sorted(python_dir.iterdir())
        env = environment()
        env["PYTHONPATH"] = str(python_dir)
        script = ("import datetime, vedovezu, Tavrin, m2host\n"
                  "qos = vedovezu.RrQoSList()\n"
                  "qos.append(vedovezu.ReplyTime(datetime.timedelta(seconds=5)))\n"
                  "uri = '%s#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop'\n"
                  "client = Tavrin.M2Types.OpRpcSystemStop.OpRpcSystemStopSync.staticGetClient(\n"
                  "    vedovezu.WexFactory(), uri, qos, {})\n"
                  "print(Tavrin.__file__)\n"
                  "print(client.RPC_Stop(True), client.RPC_Stop(False))\n" % endpoint)
        python = run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, cwd=scratch)
        print(python.stdout)
        module, answers = python.stdout.splitlines()
        assert pathlib.Path(module).resolve().is_relative_to(prefix.resolve()), module
        assert answers == "True False", answers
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
