"""Eight threads share one Wiki; every result and every message is checked."""

import threading

import pytest

import lorvan
from conftest import git

THREADS = 8
ROUNDS = 5


def test_eight_threads_on_one_wiki(wiki):
    start = threading.Barrier(THREADS)
    failures = []

    def work(n):
        title = f"Thread/{n}"
        author = f"Writer{n}"
        try:
            start.wait()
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
                with pytest.raises(lorvan.Error) as caught:
                    wiki.revision(title, f"no-such-rev-{n}-{r}")
                assert f"no-such-rev-{n}-{r}" in str(caught.value)
                assert title in wiki.pages(prefix="Thread/")
        except BaseException as error:  # reported by the main thread
            failures.append((n, repr(error)))

    workers = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
    assert not any(worker.is_alive() for worker in workers)
    assert failures == []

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
    start = threading.Barrier(THREADS)
    failures = []

    def read(n):
        try:
            start.wait()
            for _ in range(25):
                text = wiki.page(f"Big/{n}")
                assert len(text) == size and text.count(chr(ord("a") + n)) == size
        except BaseException as error:
            failures.append((n, repr(error)[:200]))

    workers = [threading.Thread(target=read, args=(n,)) for n in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
    assert failures == []
