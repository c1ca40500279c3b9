"""Import failures of Tavrin, each in a child process: the middleware's module
missing, and the module file loaded by an interpreter of another version."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR, child_environment, run_python

PYENV = pathlib.Path("/root/.pyenv/versions")


def tavrin_file():
    files = sorted(PYTHON_DIR.glob("Tavrin.*.so"))
    assert len(files) == 1, files
    return files[0]


def test_missing_vedovezu_fails_with_initialization_failed_caused_by_its_import_error():
    code = textwrap.dedent("""
        import sys

        class NoVedovezu:
            def find_spec(self, name, path=None, target=None):
                if name == "vedovezu":
                    raise ModuleNotFoundError("No module named 'vedovezu'", name="vedovezu")
                return None

        sys.meta_path.insert(0, NoVedovezu())
        try:
            import Tavrin
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", type(e.__cause__).__name__, "|", e.__cause__, "|",
                  e.__context__ is e.__cause__, "|", e.__cause__.__traceback__ is not None)
        print("M2Types" , "Tavrin.M2Types" in sys.modules)
    """)
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == ("ImportError | initialization failed | ModuleNotFoundError | "
                        "No module named 'vedovezu' | True | True")
    assert lines[1] == "M2Types False"


def other_interpreters():
    # 3.12 still exports every interpreter function the module file uses, so
    # it loads the file and runs the entry; 3.13 no longer exports some that
    # pybind11 itself calls for 3.11, and the dynamic loader refuses the file
    # before any entry runs.
    found = []
    for version in ("3.12",):
        candidates = sorted(PYENV.glob(f"{version}.*/bin/python{version}"))
        if candidates:
            found.append(pytest.param(candidates[-1], id=version))
    return found or [pytest.param(None, id="none", marks=pytest.mark.skip("no interpreter of another version"))]


@pytest.mark.parametrize("interpreter", other_interpreters())
def test_another_python_version_loading_the_module_file_gets_the_version_mismatch(interpreter):
    # The module file is loaded by path, as its suffix names Python 3.11; the
    # entry must refuse before it imports anything or makes a module.
    code = textwrap.dedent(f"""
        import importlib.machinery, importlib.util, sys
        path = {str(tavrin_file())!r}
        loader = importlib.machinery.ExtensionFileLoader("Tavrin", path)
        spec = importlib.util.spec_from_file_location("Tavrin", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
            print("imported")
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", e.__cause__)
        print(sys.version)
        print("vedovezu" in sys.modules, "Tavrin" in sys.modules)
    """)
    env = child_environment()
    env.pop("PYTHONPATH", None)
    env["PYTHONPATH"] = str(PYTHON_DIR)
    result = subprocess.run([str(interpreter), "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    outcome, version, modules = result.stdout.splitlines()
    assert outcome == ("ImportError | Python version mismatch: module was compiled for Python 3.11, but the "
                       f"interpreter version is incompatible: {version}. | None")
    assert modules == "False False"


def test_the_build_interpreter_is_the_one_the_module_was_made_for():
    assert sys.version_info[:2] == (3, 11)
