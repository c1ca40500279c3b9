"""Checks that a thread-sanitizer build's libraries call their own copies.

A function a library both defines and leaves for the loader to resolve may be
bound at run time to another library's copy; if that library is not
instrumented, the sanitizer misses the synchronisation done there (shared_ptr
counting, for one) and reports races that are not there.

Usage: own_copies_test.py <library or module>...
"""

import subprocess
import sys


def dynamic_functions(path):
    """The functions the file defines in its dynamic symbol table."""
    out = subprocess.run(["readelf", "-W", "--dyn-syms", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[6] != "UND":
            names.add(fields[7].split("@")[0])
    return names


def loader_resolved(path):
    """The symbols the loader binds for the file's calls and address loads."""
    out = subprocess.run(["readelf", "-W", "-r", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 5 and ("JUMP_SLOT" in fields[2] or "GLOB_DAT" in fields[2]):
            names.add(fields[4].split("@")[0])
    return names


def main(paths):
    failed = False
    for path in paths:
        own = sorted(dynamic_functions(path) & loader_resolved(path))
        if own:
            failed = True
            print(f"{path}: {len(own)} of its own functions are left to the loader, e.g.")
            for name in own[:5]:
                print(f"    {name}")
    if not failed:
        print(f"{len(paths)} files call their own copies")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
