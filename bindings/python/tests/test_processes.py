"""Processes: a fork while another thread is inside a call, and a wiki
opened in each process."""

import multiprocessing
import os
import signal
import stat
import time
import traceback

import pytest

import lorvan
from conftest import commit_count, git, start_inside

FORKED = "opened in the parent process; open the wiki again in this one"


def wait_for(pid, seconds=60):
    """The child's exit code; fails the test, and kills the child, when it
    does not end in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail(f"the child did not end within {seconds} s")


def git_that_stops_at(tmp_path, command, monkeypatch):
    """Puts first on PATH a git that, running `command`, says so by making
    the file "inside" and waits for the file "go". Real git cannot be held
    inside a call."""
    real_git = git(tmp_path, "--exec-path").strip() + "/git"
    fake = tmp_path / "bin" / "git"
    fake.parent.mkdir()
    fake.write_text(f'#!/bin/sh\nfor arg; do [ "$arg" = {command} ] && {{ : > "{tmp_path}/inside"; '
                    f'while [ ! -e "{tmp_path}/go" ]; do sleep 0.01; done; break; }}; done\n'
                    f'exec "{real_git}" "$@"\n')
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{fake.parent}{os.pathsep}{os.environ['PATH']}")
    return tmp_path / "inside", tmp_path / "go"


@pytest.mark.parametrize("command, call, child_saves", [
    ("log", lambda wiki: wiki.history("Home"), True),  # a read: this Wiki's lock is held
    ("commit", lambda wiki: wiki.save("Home", "two\n"), False),  # a change: the change lock too
    ("commit", lambda wiki: wiki.save("Home", "two\n"), True),  # the child's saves wait for it
])
def test_a_fork_while_another_thread_is_inside_a_call(tmp_path, monkeypatch, command, call,
                                                      child_saves):
    root = tmp_path / "wiki"
    wiki = lorvan.Wiki(root, create=True)
    wiki.save("Home", "one\n")
    inside, go = git_that_stops_at(tmp_path, command, monkeypatch)
    worker, failures = start_inside(lambda: call(wiki), inside)

    pid = os.fork()
    if pid == 0:  # the child: every path ends in os._exit
        code = 1
        try:
            go.touch()  # the parent's thread is not here to finish
            refuses_then_opens_again(wiki, root, "Child", child_saves)
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    go.touch()
    worker.join(timeout=60)
    assert wait_for(pid) == 0
    assert failures == []
    # The parent's Wiki carries on: its call finished, and it still works.
    wiki.save("Parent", "after the fork\n")
    assert wiki.page("Parent") == "after the fork\n"
    if child_saves:
        assert git(root, "show", "HEAD~1:pages/Child/2.wiki") == "Child 2\n"
    wiki.close()


def refuses_then_opens_again(inherited, root, title, saves=True):
    """Run in a forked process: the Wiki it inherited refuses every call at
    once, and one of its own works."""
    for call in (lambda: inherited.page("Home"), lambda: inherited.history(),
                 lambda: inherited.save("Home", "from the child\n"), lambda: inherited.__enter__()):
        with pytest.raises(lorvan.Error, match=f"^{FORKED}$"):
            call()
    inherited.close()
    assert inherited.closed
    with lorvan.Wiki(root) as own:
        own.history()  # a read, through git
        for n in range(3 if saves else 0):
            own.save(f"{title}/{n}", f"{title} {n}\n", author=title)
            assert own.page(f"{title}/{n}") == f"{title} {n}\n"


def test_each_process_opens_the_wiki_again(tmp_path):
    root = tmp_path / "wiki"
    with lorvan.Wiki(root, create=True) as wiki:
        context = multiprocessing.get_context("fork")
        workers = [context.Process(target=refuses_then_opens_again,
                                      args=(wiki, root, f"Process{n}")) for n in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=120)
        assert [worker.exitcode for worker in workers] == [0] * 4
        assert wiki.pages(prefix="Process") == sorted(f"Process{n}/{r}" for n in range(4) for r in range(3))
    assert commit_count(root) == 12
