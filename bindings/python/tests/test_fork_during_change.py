"""A process started through multiprocessing's fork method while another
thread of the parent is inside a change: neither waits on the other for
longer than that change."""

import multiprocessing
import os
import stat

import lorvan
from conftest import git, start_inside


def save_in_child(root, title):
    """Run in the forked process: a save through a Wiki of its own."""
    with lorvan.Wiki(root) as own:
        own.save(title, f"{title}\n", author="Child")


def test_a_process_forked_during_a_change_saves_and_lets_the_parent_save(tmp_path):
    root = tmp_path / "wiki"
    inside, go = tmp_path / "inside", tmp_path / "go"
    with lorvan.Wiki(root, create=True) as wiki:
        wiki.save("Home", "one\n")
        # The commit's hook says it is inside, then waits (at most 30 s) to
        # be let go: the parent's thread holds the change's lock meanwhile.
        hook = root / ".git" / "hooks" / "pre-commit"
        hook.write_text(f'#!/bin/sh\n: > "{inside}"\nn=0\n'
                        f'while [ ! -e "{go}" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done\n')
        hook.chmod(hook.stat().st_mode | stat.S_IXUSR)
        worker, failures = start_inside(lambda: wiki.save("Home", "two\n"), inside)

        child = multiprocessing.get_context("fork").Process(target=save_in_child, args=(root, "Child"))
        child.start()
        go.touch()
        worker.join(timeout=60)
        child.join(timeout=60)
        if child.exitcode is None:
            child.kill()
            child.join()
        assert child.exitcode == 0, "the child's save did not end"
        assert failures == []
        os.unlink(hook)
        wiki.save("Parent", "after the fork\n")
    assert git(root, "log", "--format=%an %s") == (
        "Wiki User Update Parent\nChild Update Child\nWiki User Update Home\nWiki User Update Home\n")
