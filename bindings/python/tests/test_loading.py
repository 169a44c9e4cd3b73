"""Finding the library, and installing the package the ways the README says."""

import ctypes.util
import filecmp
import glob
import importlib.metadata
import os
import tarfile
import re
import shutil
import subprocess
import sys

import pytest

import lorvan
from conftest import PACKAGE_SOURCE, REPOSITORY

BUILT = os.environ.get("LORVAN_TEST_LIBRARY", "")
INSTALLED = os.path.dirname(os.path.abspath(lorvan.__file__))
REPORT = "import lorvan, lorvan._native as n; print(n.library_path, lorvan.version())"


def copy_package(destination):
    """A copy of the installed package without its library."""
    shutil.copytree(INSTALLED, os.path.join(destination, "lorvan"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    return os.path.join(destination, "lorvan")


def test_the_installed_package_carries_the_library_and_needs_no_setting():
    assert "LORVAN_LIBRARY" not in os.environ
    assert sys.prefix != sys.base_prefix and INSTALLED.startswith(sys.prefix + os.sep)
    assert lorvan._native.library_path == os.path.join(INSTALLED, "liblorvan.so.1")
    assert filecmp.cmp(lorvan._native.library_path, BUILT, shallow=False)
    shown = subprocess.run([sys.executable, "-m", "pip", "show", "lorvan"], capture_output=True,
                           text=True, check=True).stdout
    fields = dict(line.split(": ", 1) for line in shown.splitlines() if ": " in line)
    assert fields["Summary"].startswith("The pages of a wiki, kept in a git repository")
    assert fields["License"] == "MIT"
    assert "example.org" not in shown  # no placeholder address
    with open(os.path.join(REPOSITORY, "docs", "python.md"), encoding="utf-8") as f:
        assert importlib.metadata.metadata("lorvan")["Description"].strip() == f.read().strip()


def run_python(code, cwd, python=sys.executable, **environment):
    """Runs code in a fresh interpreter; None in environment removes a variable."""
    env = {k: v for k, v in os.environ.items() if k not in ("LORVAN_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(cwd)
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return subprocess.run([python, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=60)


@pytest.fixture
def package(tmp_path):
    return copy_package(tmp_path)


@pytest.mark.parametrize("setting, expected", [
    ("/nowhere/liblorvan.so", "looked at: LORVAN_LIBRARY=/nowhere/liblorvan.so "
                              "(/nowhere/liblorvan.so: cannot open shared object file"),
    # A library that is not lorvan is refused as well.
    (ctypes.util.find_library("c"), "undefined symbol: lorvan_version"),
])
def test_a_wrong_lorvan_library_setting_is_an_import_error(package, setting, expected):
    # The copy beside the package is not tried: the setting names the library.
    shutil.copy(BUILT, os.path.join(package, "liblorvan.so.1"))
    run = run_python(REPORT, os.path.dirname(package), LORVAN_LIBRARY=setting)
    assert run.returncode != 0
    last_line = run.stderr.strip().splitlines()[-1]
    assert last_line.startswith("ImportError: lorvan: cannot load the lorvan library")
    assert expected in last_line


def test_no_library_anywhere_says_where_it_looked(package):
    run = run_python(REPORT, os.path.dirname(package))
    if run.returncode == 0:
        pytest.skip(f"a lorvan library is installed on the system: {run.stdout.strip()}")
    last_line = run.stderr.strip().splitlines()[-1]
    assert last_line == (
        "ImportError: lorvan: cannot load the lorvan library; looked at: LORVAN_LIBRARY (not set); "
        f"{package}/liblorvan.so.1 (no such file); liblorvan.so.1 on the system's library search "
        "path (liblorvan.so.1: cannot open shared object file: No such file or directory)")


def test_the_copy_beside_the_package_and_the_setting_before_it(package):
    copy = os.path.join(package, "liblorvan.so.1")
    shutil.copy(BUILT, copy)
    assert run_python(REPORT, os.path.dirname(package)).stdout == f"{copy} 1.0.0\n"
    chosen = run_python(REPORT, os.path.dirname(package), LORVAN_LIBRARY=BUILT)
    assert chosen.stdout == f"{BUILT} 1.0.0\n"


def readme_python_section():
    """The shell commands and the Python host of the README's Python section."""
    with open(os.path.join(REPOSITORY, "README.md"), encoding="utf-8") as f:
        section = f.read().split("\n## A host in Python\n", 1)[1].split("\n## ", 1)[0]
    commands = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    host = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    return commands, host


def test_the_readme_install_commands_and_host(tmp_path):
    # A copy of the parts of a checkout the commands use, with the library
    # built where the README expects it.
    build = os.environ.get("LORVAN_BUILD_DIR")
    if not build:
        pytest.skip("LORVAN_BUILD_DIR names no CMake build")
    checkout = tmp_path / "lorvan"
    shutil.copytree(PACKAGE_SOURCE, checkout / "bindings" / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "*.so*"))
    shutil.copytree(os.path.join(build, "python"), checkout / "build" / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    commands, host = readme_python_section()
    (checkout / "host.py").write_text(host)
    env = dict(os.environ, PATH="/usr/bin:/bin", PIP_NO_INDEX="1", PYTHONDONTWRITEBYTECODE="1")
    env.pop("LORVAN_LIBRARY", None)
    env.pop("PYTHONPATH", None)
    # Then the library the package loaded, which must be its own copy.
    report = "python3 -c 'import lorvan._native as n; print(n.library_path)'\n"
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", commands + "python3 host.py\n" + report],
                         cwd=checkout, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    *lines, loaded = run.stdout.splitlines()
    assert lines[-5:-3] == ["Hello again.", "Page not found: Missing"]
    assert re.fullmatch(r"[0-9a-f]{7} \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d Wiki User Second words",
                        lines[-3])
    assert lines[-2].endswith(" Ann Update Home")
    assert lines[-1] == "-Hello, wiki."
    installed = glob.glob(str(checkout / "venv/lib/python3*/site-packages/lorvan/liblorvan.so.1"))
    assert [loaded] == installed


def test_cmake_install_puts_the_package_beside_a_copy_of_the_library(tmp_path):
    build = os.environ.get("LORVAN_BUILD_DIR")
    if not build:
        pytest.skip("LORVAN_BUILD_DIR names no CMake build")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", str(prefix)],
                   check=True, capture_output=True)
    packages = glob.glob(str(prefix / "lib/python3*/*-packages/lorvan"))
    assert len(packages) == 1
    installed = packages[0]
    assert sorted(os.listdir(installed)) == ["__init__.py", "_native.py", "liblorvan.so.1", "py.typed"]
    code = REPORT + "\nw = lorvan.Wiki('wiki', create=True); w.save('Home', 'ok'); print(w.page('Home'))"
    run = run_python(code, tmp_path, PYTHONPATH=os.path.dirname(installed))
    assert run.stdout == f"{installed}/liblorvan.so.1 1.0.0\nok\n", run.stderr


def package_copy(destination):
    """A copy of the build's BUILD/python, the folder pip installs from."""
    build = os.environ.get("LORVAN_BUILD_DIR")
    if not build:
        pytest.skip("LORVAN_BUILD_DIR names no CMake build")
    source = os.path.join(destination, "python")
    shutil.copytree(os.path.join(build, "python"), source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "dist"))
    return source


def fresh_venv(python, where):
    """A virtual environment of python, with the system's setuptools and
    wheel for building offline; its interpreter."""
    subprocess.run([python, "-m", "venv", "--system-site-packages", str(where)], check=True,
                   capture_output=True)
    return os.path.join(where, "bin", "python")


PIP_OFFLINE = ["-m", "pip", "-q", "--disable-pip-version-check"]
OFFLINE = ["--no-index", "--no-build-isolation"]

# Every CPython 3 the system has, once each.
PYTHONS = sorted({os.path.realpath(p) for p in glob.glob("/usr/bin/python3.[0-9]*")
                  if re.fullmatch(r"python3\.\d+", os.path.basename(p))})


def test_one_wheel_for_every_python3_the_system_has(tmp_path):
    source = package_copy(tmp_path)
    subprocess.run([sys.executable, *PIP_OFFLINE, "wheel", *OFFLINE, "--no-deps", "-w",
                    str(tmp_path / "dist"), source], check=True, capture_output=True)
    wheels = os.listdir(tmp_path / "dist")
    assert wheels == ["lorvan-1.0.0-py3-none-linux_x86_64.whl"]
    assert PYTHONS, "no python3.X in /usr/bin"
    for n, python in enumerate(PYTHONS):
        venv = fresh_venv(python, tmp_path / f"venv{n}")
        subprocess.run([venv, *PIP_OFFLINE, "install", "--no-index", str(tmp_path / "dist" / wheels[0])],
                       check=True, capture_output=True)
        code = REPORT + "\nw = lorvan.Wiki('wiki', create=True); print(w.save('Home', 'ok') is not None)"
        run = run_python(code, tmp_path / f"venv{n}", python=venv, PYTHONPATH=None)
        assert run.returncode == 0, run.stderr
        loaded, version, saved = run.stdout.split()
        assert loaded.startswith(str(tmp_path / f"venv{n}")) and loaded.endswith("/lorvan/liblorvan.so.1")
        assert (version, saved) == ("1.0.0", "True")


def test_an_sdist_holds_no_library_and_says_how_to_get_one(tmp_path):
    source = package_copy(tmp_path)
    subprocess.run([sys.executable, "setup.py", "-q", "sdist", "-d", str(tmp_path / "sdist")], cwd=source,
                   check=True, capture_output=True)
    (sdist,) = glob.glob(str(tmp_path / "sdist" / "lorvan-1.0.0.tar.gz"))
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
    assert "lorvan-1.0.0/lorvan/__init__.py" in names and "lorvan-1.0.0/README.md" in names
    assert not [name for name in names if ".so" in name]
    venv = fresh_venv(sys.executable, tmp_path / "venv")
    env = {k: v for k, v in os.environ.items() if k not in ("LORVAN_LIBRARY", "PYTHONPATH")}
    install = [venv, *PIP_OFFLINE, "install", *OFFLINE, sdist]
    if ctypes.util.find_library("lorvan") is None:
        refused = subprocess.run(install, env=env, capture_output=True, text=True)
        assert refused.returncode != 0
        assert "lorvan: this source package holds no lorvan library" in refused.stdout + refused.stderr
        assert "cmake -S . -B build && cmake --build build -j" in refused.stdout + refused.stderr
    # With a library to load, it installs, and loads that one.
    subprocess.run(install, env=dict(env, LORVAN_LIBRARY=BUILT), check=True, capture_output=True)
    run = run_python(REPORT, tmp_path, python=venv, PYTHONPATH=None, LORVAN_LIBRARY=BUILT)
    assert run.stdout == f"{BUILT} 1.0.0\n", run.stderr
