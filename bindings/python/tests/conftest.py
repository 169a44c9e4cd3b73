"""Shared set-up: the package from this source tree, real git isolated from
the user's configuration, and a fresh wiki per test."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

PACKAGE_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, PACKAGE_SOURCE)

# git, run by the library and by the tests, sees no configuration but the
# wiki's own and no GIT_* variable of the person running the tests.
for name in list(os.environ):
    if name.startswith("GIT_"):
        del os.environ[name]
_home = tempfile.mkdtemp(prefix="lorvan-python-home-")
atexit.register(shutil.rmtree, _home, ignore_errors=True)
os.environ.update(HOME=_home, XDG_CONFIG_HOME=os.path.join(_home, ".config"), GIT_CONFIG_NOSYSTEM="1")

import lorvan  # noqa: E402  (after the environment is set)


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
    opened = lorvan.Wiki(tmp_path / "wiki")
    yield opened
    opened.close()
