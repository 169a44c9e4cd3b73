"""Eight threads share one Wiki; every result and every message is checked."""

import threading

import pytest

import lorvan
from conftest import git

THREADS = 8
ROUNDS = 5


def run_together(work):
    """Runs work(n) in THREADS threads that start at once; returns what
    each one raised, as (n, repr)."""
    start = threading.Barrier(THREADS)
    failures = []

    def run(n):
        try:
            start.wait()
            work(n)
        except BaseException as error:  # reported by the main thread
            failures.append((n, repr(error)[:400]))

    workers = [threading.Thread(target=run, args=(n,)) for n in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
    assert not any(worker.is_alive() for worker in workers)
    return failures


def test_eight_threads_on_one_wiki(wiki):
    def work(n):
        title = f"Thread/{n}"
        author = f"Writer{n}"
        for r in range(ROUNDS):
            text = f"thread {n} round {r}\n" * (n + 1)
            wiki.save(title, text, author=author, message=f"{n}.{r}")
            # Only this thread writes this page, so every later commit
            # holds its text too.
            assert wiki.page(title) == text
            assert wiki.revision(title, "HEAD") == text
            history = wiki.history(title)
            assert [c.summary for c in history] == [f"{n}.{i}" for i in reversed(range(r + 1))]
            assert (history[0].author, history[0].size) == (author, len(text))
            if r > 0:
                diff = wiki.diff(title, history[1].hash, history[0].hash)
                assert f"+thread {n} round {r}\n" in diff
                assert f"-thread {n} round {r - 1}\n" in diff
            # A failure's message must be this thread's, read straight
            # after its own call.
            missing = f"Missing/{n}/{r}"
            with pytest.raises(lorvan.PageNotFound) as caught:
                wiki.page(missing)
            assert str(caught.value) == f"Page not found: {missing}"
            with pytest.raises(lorvan.RevisionNotFound) as caught:
                wiki.revision(title, f"no-such-rev-{n}-{r}")
            assert f"no-such-rev-{n}-{r}" in str(caught.value)
            assert title in wiki.pages(prefix="Thread/")

    assert run_together(work) == []

    expected = {(f"Writer{n}", f"{n}.{r}") for n in range(THREADS) for r in range(ROUNDS)}
    logged = git(wiki.root, "log", "--format=%an|%s").splitlines()
    assert sorted(tuple(line.split("|")) for line in logged) == sorted(expected)
    changes = wiki.recent(limit=THREADS * ROUNDS)
    assert {(c.author, c.summary) for c in changes} == expected
    assert all(c.page == f"Thread/{c.summary.split('.')[0]}" for c in changes)
    assert wiki.pages() == sorted(f"Thread/{n}" for n in range(THREADS))


def test_each_text_is_copied_before_another_call_replaces_it(wiki):
    # Large texts make the copy slow enough that a call from another thread
    # would free the handle's text under it, were calls not serialised.
    size = 2 * 1024 * 1024
    for n in range(THREADS):
        wiki.save(f"Big/{n}", chr(ord("a") + n) * size)

    def read(n):
        for _ in range(25):
            text = wiki.page(f"Big/{n}")
            assert len(text) == size and text.count(chr(ord("a") + n)) == size

    assert run_together(read) == []


def test_eight_threads_opening_one_new_wiki_together_all_succeed(tmp_path):
    root = tmp_path / "wiki"

    def open_and_save(n):
        with lorvan.Wiki(root, create=True) as wiki:
            wiki.save(f"Page/{n}", f"from thread {n}\n")

    assert run_together(open_and_save) == []
    assert git(root, "ls-files").split() == sorted(f"pages/Page/{n}.wiki" for n in range(THREADS))
    assert len(git(root, "rev-list", "HEAD").split()) == THREADS
