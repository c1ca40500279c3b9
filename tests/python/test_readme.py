"""The README's first steps are true: its Python session runs as shown
(against the fixture's m2-server in place of port 4840), its C++ program
and project are the files examples/first_steps holds, which the install test
builds and runs, and its table of types is what the generated classes
take."""

import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

from conftest import BUILD_DIR, ROOT, child_environment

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


def readme_type_table():
    """The README's table of package types: {(package type, is array): (C++ type, Python type)}."""
    lines = README.split("| package type | C++ | Python |\n|---|---|---|\n", 1)[1].splitlines()
    table = {}
    for line in lines:
        if not line.startswith("|"):
            break
        package, cpp, python = (re.findall(r"`([^`]*)`", cell) for cell in line.strip("|").split("|"))
        array = line.startswith("| array of")
        if array and cpp[0].startswith("orv::zeb::shared_vector<E const>"):
            elements = [table[(element, False)][0] for element in package]
            cpp = [f"orv::zeb::shared_vector<{element} const>" for element in elements]
        cpp = cpp * len(package) if len(cpp) == 1 else cpp
        python = python * len(package) if len(python) == 1 else python
        assert len(cpp) == len(package) == len(python), line
        for name, c, p in zip(package, cpp, python):
            table[(name, array)] = (c, p)
    return table


def package_uses():
    """Every member and argument of the package text: (where, package type, is array)."""
    root = ET.parse(ROOT / "icd" / "m2Types.xml").getroot()
    for struct in root.iter("struct"):
        member = struct.find("member")
        yield struct.get("name"), member.get("type"), member.get("arrayDimensions") is not None
    for interface in root.iter("interface"):
        method = interface.find("method")
        for argument in method.iter("argument"):
            yield ((interface.get("name"), method.get("name"), argument.get("name")), argument.get("type"),
                   argument.get("arrayDimensions") is not None)


def cpp_types():
    """From the generated package header: value0's type per structure, each argument's per method."""
    header = (BUILD_DIR / "icd" / "generated" / "include" / "m2Types" / "M2.hpp").read_text()
    types = {}
    for name, body in re.findall(r"class ZEB_API (\w+) : public orv::zeb::ps::DataEntity<\w+> \{(.*?)\n\};", header, re.S):
        types[name] = re.search(r"virtual (.+?) getValue0\(\) const = 0;", body).group(1)
    for iface, body in re.findall(r"class ZEB_API (\w+) : public virtual orv::zeb::rr::RrEntity \{(.*?)\n\};", header, re.S):
        for method, params in re.findall(r"virtual bool (RPC_\w+)\((.*?)\) = 0;", body):
            for param in params.split(", "):
                ctype, arg = param.rsplit(" ", 1)
                types[(iface, method, arg)] = ctype.removesuffix(" const&")
    return {k: v.removeprefix("::") for k, v in types.items()}


def python_types():
    """From Tavrin's signatures: setValue0's argument per structure, each argument's per method."""
    import Tavrin
    M2 = Tavrin.M2Types
    types = {}
    for name, _, _ in package_uses():
        if isinstance(name, str):
            doc = getattr(M2, name).setValue0.__doc__
            types[name] = re.search(r"arg0: ([\w.\[\]]+)\)", doc).group(1)
        else:
            iface, method, arg = name
            client = getattr(getattr(getattr(M2, iface), iface + "Sync"), iface + "Sync")
            doc = getattr(client, method).__doc__.splitlines()[0]
            types[name] = re.search(rf"{arg}: ([\w.\[\]]+)[,)]", doc).group(1)
    return types


def test_the_type_table_says_what_each_member_and_argument_takes():
    table, cpp, python = readme_type_table(), cpp_types(), python_types()
    uses = list(package_uses())
    assert len(uses) > 24
    for where, package_type, array in uses:
        assert (package_type, array) in table, (where, package_type, array)
        assert table[(package_type, array)] == (cpp[where], python[where]), where


def configure_line(text, build):
    """The options of the command in `text` that configures the build
    directory `build` ("build" or "$build"): the generator and the -D
    settings, as {name: value}."""
    for line in text.splitlines():
        words = line.split()
        if words[:2] == ["cmake", "-S"] and "-B" in words and words[words.index("-B") + 1] == build:
            options = {"generator": words[words.index("-G") + 1]}
            options.update(re.findall(r"-D(\w+)=(\S*)", line))
            return options
    raise AssertionError(f"no line configures {build}")


def test_the_first_steps_configure_build_as_the_main_command_and_the_tests_do():
    # Configured otherwise, scripts/run and scripts/test would build
    # everything again after the first steps' build.
    readme = configure_line(README, "build")
    for script in ("run", "test"):
        options = configure_line((ROOT / "scripts" / script).read_text(), '"$build"')
        # scripts/test's sanitizer is none for build/, as the default is.
        options.pop("SANITIZE", None)
        assert options == readme, script
