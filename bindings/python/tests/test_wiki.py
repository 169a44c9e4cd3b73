"""The Wiki API against the freshly built library, checked with git itself."""

import dataclasses
import os
import pickle
import re
import stat
from datetime import datetime

import pytest

import lorvan
from conftest import PACKAGE_SOURCE, commit_count, git


def test_version_matches_the_package():
    with open(os.path.join(PACKAGE_SOURCE, "pyproject.toml"), encoding="utf-8") as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert lorvan.version() == declared == "1.0.0"


@pytest.mark.parametrize("author, committed", [
    ("Ann <ann@example.org>", "Ann <ann@example.org>"),
    ("Bob", "Bob <Bob@wiki.local>"),
    (None, "Wiki User <wiki@localhost>"),
])
def test_save_commits_text_author_and_message(wiki, author, committed):
    wiki.save("Guide/Start", "naïve\n", author=author, message="first words")
    wiki.save("Guide/Start", "naïve\nsecond\n", author=author)
    root = wiki.root

    assert git(root, "log", "--format=%an <%ae>|%s") == (
        f"{committed}|Update Guide/Start\n{committed}|first words\n")
    assert git(root, "show", "HEAD:pages/Guide/Start.wiki") == "naïve\nsecond\n"
    assert wiki.page("Guide/Start") == "naïve\nsecond\n"

    history = wiki.history("Guide/Start")
    assert [c.hash for c in history] == git(root, "rev-list", "HEAD").split()
    assert [c.size for c in history] == [14, 7]  # bytes, not characters
    assert [c.summary for c in history] == ["Update Guide/Start", "first words"]
    assert history[0].author == committed.split(" <")[0]
    dates = git(root, "log", "--format=%aI").split()
    assert [c.date for c in history] == [datetime.fromisoformat(d) for d in dates]
    assert history[0].date.tzinfo is not None
    assert [c.size for c in wiki.history()] == [0, 0]
    with pytest.raises(dataclasses.FrozenInstanceError):
        history[0].summary = "changed"

    # Saving the same text again commits nothing and is no error.
    wiki.save("Guide/Start", b"na\xc3\xafve\nsecond\n")
    assert commit_count(root) == 2


def test_revision_diff_rollback_delete_and_listings(wiki):
    root = wiki.root
    wiki.save("Home", "old\n")
    wiki.save("Home", "new\n", message="rewrite")
    wiki.save("Guide/One", "one\n")
    first = wiki.history("Home")[-1].hash

    assert wiki.revision("Home", "HEAD~2") == "old\n"
    assert wiki.revision("Home", first) == "old\n"
    diff = wiki.diff("Home", first, "HEAD")
    assert diff.startswith("diff --git a/pages/Home.wiki b/pages/Home.wiki\n")
    assert "\n-old\n+new\n" in diff
    assert wiki.diff("Home", "HEAD", "HEAD") == ""
    assert wiki.pages() == ["Guide/One", "Home"]
    assert wiki.pages(prefix="Guide/") == ["Guide/One"]

    wiki.rollback("Home", first, author="Ann")
    assert wiki.page("Home") == "old\n"
    assert git(root, "log", "-1", "--format=%an|%s") == f"Ann|Rollback Home to {first}\n"

    wiki.delete("Guide/One", message="gone")
    with pytest.raises(lorvan.PageNotFound):
        wiki.page("Guide/One")
    assert git(root, "ls-files") == "pages/Home.wiki\n"
    assert wiki.pages() == ["Home"]

    recent = wiki.recent()
    assert [(c.summary, c.page) for c in recent] == [
        ("gone", "Guide/One"), (f"Rollback Home to {first}", "Home"),
        ("Update Guide/One", "Guide/One"), ("rewrite", "Home"), ("Update Home", "Home")]
    assert [c.hash for c in recent] == git(root, "rev-list", "HEAD").split()
    assert isinstance(recent[0], lorvan.Change) and recent[0].date.tzinfo is not None
    assert [c.page for c in wiki.recent(limit=2)] == ["Guide/One", "Home"]


def test_page_not_found_is_an_error_and_a_key_error(wiki):
    with pytest.raises(KeyError) as caught:
        wiki.page("Nowhere")
    error = caught.value
    assert isinstance(error, lorvan.Error)
    assert (str(error), error.message, error.title) == (
        "Page not found: Nowhere", "Page not found: Nowhere", "Nowhere")
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.title) == (lorvan.PageNotFound, str(error), "Nowhere")


@pytest.mark.parametrize("call, message", [
    (lambda w: w.page("../secret"), "Invalid parameters to lorvan_get_page"),
    (lambda w: w.save("", "text"), "Invalid title"),
    (lambda w: w.save("../secret", "text"), "Invalid title"),
    (lambda w: w.delete("a/../../b"), "Invalid parameters to lorvan_delete_page"),
    (lambda w: w.revision("Home", "-p"), "Invalid parameters to lorvan_get_revision"),
    (lambda w: w.diff("Home", "--output=/tmp/x", "HEAD"), "Invalid parameters to lorvan_get_diff"),
    (lambda w: w.rollback("Home", "--force"), "Invalid parameters to lorvan_rollback"),
    (lambda w: w.history(""), "Invalid title: history() without a title is the whole wiki's"),
    # git's own refusals: the message is git's, never a result.
    (lambda w: w.revision("Home", "no-such-rev"), "no-such-rev"),
    (lambda w: w.revision("Missing", "HEAD"), "pages/Missing.wiki"),
    (lambda w: w.diff("Home", "no-such-rev", "HEAD"), "no-such-rev"),
    (lambda w: w.rollback("Home", "no-such-rev"), "no-such-rev"),
])
def test_failed_operations_raise_with_the_message_and_change_nothing(wiki, call, message):
    wiki.save("Home", "kept\n")
    with pytest.raises(lorvan.Error) as caught:
        call(wiki)
    assert not isinstance(caught.value, lorvan.PageNotFound)
    assert message in str(caught.value)
    assert wiki.page("Home") == "kept\n"
    assert commit_count(wiki.root) == 1


@pytest.mark.parametrize("call, exception, message", [
    (lambda w: w.save("Ho\0me", "x"), ValueError, "title contains a NUL character"),
    (lambda w: w.save("Home", "a\0b"), ValueError, "content contains a NUL character"),
    (lambda w: w.save("Home", b"a\0b"), ValueError, "content contains a NUL character"),
    (lambda w: w.save("Home", "x", author="A\0B"), ValueError, "author contains a NUL"),
    (lambda w: w.delete("Home", message="m\0"), ValueError, "message contains a NUL"),
    (lambda w: w.page("Home\0.wiki"), ValueError, "title contains a NUL"),
    (lambda w: w.diff("Home", "HEAD\0", "HEAD"), ValueError, "from_revision contains a NUL"),
    (lambda w: w.pages(prefix="\0"), ValueError, "prefix contains a NUL"),
    (lambda w: w.save("Home", 42), TypeError, "content must be str or bytes, not int"),
    (lambda w: w.save(b"Home", "x"), TypeError, "title must be str, not bytes"),
    (lambda w: w.page(None), TypeError, "title must be str, not NoneType"),
    (lambda w: w.recent(0), ValueError, "limit must be between 1 and 2147483647"),
    (lambda w: w.recent(2**31), ValueError, "limit must be between 1 and 2147483647"),
    (lambda w: w.recent("5"), TypeError, "limit must be int, not str"),
])
def test_arguments_the_library_cannot_take_are_refused(wiki, call, exception, message):
    wiki.save("Home", "kept\n")
    with pytest.raises(exception, match=re.escape(message)):
        call(wiki)
    assert wiki.page("Home") == "kept\n"
    assert commit_count(wiki.root) == 1


def test_closed_wiki_refuses_every_call_but_close(tmp_path):
    wiki = lorvan.Wiki(tmp_path / "wiki")
    wiki.save("Home", "text")
    with wiki:
        pass
    assert wiki.closed and repr(wiki).endswith("(closed)>")
    calls = [
        lambda: wiki.save("Home", "x"), lambda: wiki.page("Home"),
        lambda: wiki.revision("Home", "HEAD"), lambda: wiki.diff("Home", "HEAD", "HEAD"),
        lambda: wiki.history("Home"), lambda: wiki.history(), lambda: wiki.pages(),
        lambda: wiki.recent(), lambda: wiki.delete("Home"), lambda: wiki.rollback("Home", "HEAD"),
        lambda: wiki.__enter__(),
    ]
    for call in calls:
        with pytest.raises(lorvan.Error, match="^the wiki is closed$"):
            call()
    wiki.close()
    wiki.close()
    assert git(tmp_path / "wiki", "show", "HEAD:pages/Home.wiki") == "text"


def test_open_failures(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(lorvan.Error, match="^Invalid wiki_root parameter$"):
        lorvan.Wiki("")
    with pytest.raises(lorvan.Error, match="^Invalid wiki_root parameter$"):
        lorvan.Wiki("/" + "x" * 1100)
    with pytest.raises(lorvan.Error) as caught:
        lorvan.Wiki(blocker / "wiki")  # git cannot make a repository there
    assert str(caught.value)
    with pytest.raises(ValueError, match="root contains a NUL character"):
        lorvan.Wiki("wi\0ki")
    # A root given as bytes or as a path names the same wiki.
    with lorvan.Wiki(os.fsencode(tmp_path / "w")) as first:
        first.save("Home", "one")
    with lorvan.Wiki(tmp_path / "w") as again:
        assert again.page("Home") == "one"


def test_open_warns_when_the_settings_cannot_be_written(tmp_path, monkeypatch):
    # Real git cannot be made to fail "config" alone, so a wrapper first on
    # PATH refuses it and passes everything else on.
    real_git = git(tmp_path, "--exec-path").strip() + "/git"
    fake = tmp_path / "bin" / "git"
    fake.parent.mkdir()
    fake.write_text('#!/bin/sh\nfor arg; do [ "$arg" = config ] && '
                    '{ echo "error: could not lock config file" >&2; exit 255; }; done\n'
                    f'exec "{real_git}" "$@"\n')
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{fake.parent}{os.pathsep}{os.environ['PATH']}")
    with pytest.warns(RuntimeWarning, match="could not lock config file"):
        wiki = lorvan.Wiki(tmp_path / "wiki")
    with wiki:
        assert wiki.pages() == []


def test_bytes_that_are_not_utf8_survive_a_round_trip(wiki):
    root = wiki.root
    raw = b"caf\xe9 \xff\xfe\nline two\n"
    title = b"Caf\xe9".decode("utf-8", "surrogateescape")
    wiki.save(title, raw)

    text = wiki.page(title)
    assert text.encode("utf-8", "surrogateescape") == raw
    assert os.path.isfile(os.path.join(os.fsencode(root), b"pages", b"Caf\xe9.wiki"))
    assert git(root, "show", "HEAD:pages/Caf\udce9.wiki", binary=True) == raw
    assert wiki.revision(title, "HEAD") == text

    # The str read back, saved again, is the very same text: nothing to commit.
    wiki.save(title, text)
    assert commit_count(root) == 1
    wiki.save(title, text + "three\n")
    assert "\n+three\n" in wiki.diff(title, "HEAD~1", "HEAD")
    assert wiki.diff(title, "HEAD~1", "HEAD").encode("utf-8", "surrogateescape").count(b"\xe9") >= 2

    # The library's JSON is always UTF-8: it writes U+FFFD for such bytes.
    assert wiki.pages() == ["Caf\ufffd"]
    assert [c.size for c in wiki.history(title)] == [len(raw) + 6, len(raw)]
