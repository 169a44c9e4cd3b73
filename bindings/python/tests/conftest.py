"""Shared set-up: the installed package (never this source tree), real git
isolated from the user's configuration, and a fresh wiki per test.

ctest runs these tests with the interpreter of a fresh virtual environment
into which the package the build made was installed (tests/make_venv.py).
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

PACKAGE_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPOSITORY = os.path.dirname(os.path.dirname(PACKAGE_SOURCE))

# git, run by the library and by the tests, sees no configuration but the
# wiki's own and no GIT_* variable of the person running the tests.
for name in list(os.environ):
    if name.startswith("GIT_"):
        del os.environ[name]
_home = tempfile.mkdtemp(prefix="lorvan-python-home-")
atexit.register(shutil.rmtree, _home, ignore_errors=True)
os.environ.update(HOME=_home, XDG_CONFIG_HOME=os.path.join(_home, ".config"), GIT_CONFIG_NOSYSTEM="1")

import lorvan  # noqa: E402  (after the environment is set)

if os.path.abspath(lorvan.__file__).startswith(PACKAGE_SOURCE + os.sep):
    raise pytest.UsageError(
        f"lorvan was imported from the source tree ({lorvan.__file__}); the tests are for the "
        "installed package: run them through ctest, or from elsewhere with a Python that has it")


def git(root, *args, binary=False):
    """git's standard output for args run in root; fails the test when git does."""
    run = subprocess.run(["git", "-C", str(root), *args], capture_output=True, check=True)
    return run.stdout if binary else run.stdout.decode("utf-8", "surrogateescape")


def commit_count(root):
    run = subprocess.run(["git", "-C", str(root), "rev-list", "--count", "HEAD"],
                         capture_output=True, text=True)
    return int(run.stdout) if run.returncode == 0 else 0


@pytest.fixture
def wiki(tmp_path):
    opened = lorvan.Wiki(tmp_path / "wiki", create=True)
    yield opened
    opened.close()


def start_inside(call, inside):
    """Starts a thread running call() and waits (at most 30 s) until the
    file ``inside`` says the thread is inside git; returns the thread and the
    list its failure, if any, goes to."""
    failures = []

    def work():
        try:
            call()
        except BaseException as error:
            failures.append(repr(error))

    worker = threading.Thread(target=work)
    worker.start()
    deadline = time.monotonic() + 30
    while not inside.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert inside.exists()
    return worker, failures
