"""The Wiki API against the freshly built library, checked with git itself."""

import copy
import dataclasses
import errno
import importlib.metadata
import inspect
import json
import os
import pickle
import re
import stat
import subprocess
from datetime import datetime

import pytest

import lorvan
from conftest import PACKAGE_SOURCE, commit_count, git


def test_version_matches_the_package_and_its_metadata():
    with open(os.path.join(PACKAGE_SOURCE, "pyproject.toml"), encoding="utf-8") as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert lorvan.version() == lorvan.__version__ == declared == "1.0.0"
    assert importlib.metadata.version("lorvan") == declared
    # Type checkers read the annotations only where py.typed ships.
    assert os.path.isfile(os.path.join(os.path.dirname(lorvan.__file__), "py.typed"))


def test_author_and_message_are_keyword_only():
    changes = {name: inspect.signature(method).parameters
               for name, method in inspect.getmembers(lorvan.Wiki, inspect.isfunction)
               if not name.startswith("_") and "author" in inspect.signature(method).parameters}
    assert sorted(changes) == ["delete", "delete_file", "rename", "rollback", "save", "save_file"]
    for name, parameters in changes.items():
        kinds = {p.kind for n, p in parameters.items() if n in ("author", "message")}
        assert kinds == {inspect.Parameter.KEYWORD_ONLY}, name
    assert str(inspect.signature(lorvan.Wiki.history)) == (
        "(self, title: 'Optional[str]' = None, *, limit: 'Optional[int]' = None) -> 'List[Commit]'")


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
    assert git(root, "log", "-1", "--format=%an|%s") == f"Ann|Rollback Home to {first[:7]}\n"

    wiki.delete("Guide/One", message="gone")
    with pytest.raises(lorvan.PageNotFound):
        wiki.page("Guide/One")
    assert git(root, "ls-files") == "pages/Home.wiki\n"
    assert wiki.pages() == ["Home"]

    recent = wiki.recent()
    assert [(c.summary, c.page) for c in recent] == [
        ("gone", "Guide/One"), (f"Rollback Home to {first[:7]}", "Home"),
        ("Update Guide/One", "Guide/One"), ("rewrite", "Home"), ("Update Home", "Home")]
    assert [c.hash for c in recent] == git(root, "rev-list", "HEAD").split()
    assert isinstance(recent[0], lorvan.Change) and recent[0].date.tzinfo is not None
    assert [c.page for c in wiki.recent(limit=2)] == ["Guide/One", "Home"]


@pytest.mark.parametrize("exception, also, details", [
    (lorvan.PageNotFound, KeyError, {"title": "Nowhere"}),
    (lorvan.RevisionNotFound, KeyError, {"title": "Home", "revision": "v2"}),
    (lorvan.FileNotFound, KeyError, {"name": "logo.png"}),
    (lorvan.InvalidTitle, ValueError, {"title": "../x"}),
    (lorvan.NotAWiki, FileNotFoundError, {"root": "/no/wiki"}),
    (lorvan.PageExists, FileExistsError, {"title": "Home"}),
])
def test_each_exception_is_an_error_and_what_python_expects(exception, also, details):
    error = exception("Some message\n", *details.values())
    assert isinstance(error, lorvan.Error) and isinstance(error, also)
    # No trailing newline, and not KeyError's quotes.
    assert str(error) == error.message == "Some message"
    copied = pickle.loads(pickle.dumps(error))
    assert type(copied) is exception and str(copied) == "Some message"
    for name, value in details.items():
        assert getattr(error, name) == getattr(copied, name) == value
    if exception is lorvan.NotAWiki:
        assert (error.errno, error.filename) == (errno.ENOENT, "/no/wiki")
    if exception is lorvan.PageExists:
        assert (error.errno, error.filename) == (errno.EEXIST, "Home")


HUGE = "x" * 5000  # longer than any page path the library forms
# A title part of 251 bytes, or 255, still fits a file name of its own, but
# not with the page's ".wiki" after it.
PART_251 = "Guide/" + "x" * 251
PART_255 = "\u20ac" * 85  # 255 bytes in UTF-8


# Each case: the call, the exception's exact class, its exact message (or a
# part of it, with "..." around), and its attributes.
@pytest.mark.parametrize("call, exception, message, details", [
    (lambda w: w.page("Nowhere"), lorvan.PageNotFound, "Page not found: Nowhere", {"title": "Nowhere"}),
    (lambda w: w.history("Nowhere"), lorvan.PageNotFound, "Page not found: Nowhere", {"title": "Nowhere"}),
    (lambda w: w.diff("Nowhere", "HEAD", "HEAD"), lorvan.PageNotFound, "Page not found: Nowhere", {}),
    (lambda w: w.delete("Nowhere"), lorvan.PageNotFound, "Page not found: Nowhere", {}),
    (lambda w: w.page("../secret"), lorvan.InvalidTitle, "Invalid title: ../secret", {"title": "../secret"}),
    (lambda w: w.save("", "text"), lorvan.InvalidTitle, "Invalid title: ", {"title": ""}),
    (lambda w: w.save("a/.git/b", "text"), lorvan.InvalidTitle, "Invalid title: a/.git/b", {}),
    (lambda w: w.delete("a/../../b"), lorvan.InvalidTitle, "Invalid title: a/../../b", {}),
    (lambda w: w.rollback("../Home", "HEAD"), lorvan.InvalidTitle, "Invalid title: ../Home", {}),
    (lambda w: w.revision(HUGE, "HEAD"), lorvan.InvalidTitle, f"Invalid title: {HUGE}", {}),
    (lambda w: w.diff(HUGE, "HEAD", "HEAD"), lorvan.InvalidTitle, f"Invalid title: {HUGE}", {}),
    (lambda w: w.save(PART_251, "text"), lorvan.InvalidTitle, f"Invalid title: {PART_251}", {"title": PART_251}),
    (lambda w: w.save(PART_255, "text"), lorvan.InvalidTitle, f"Invalid title: {PART_255}", {"title": PART_255}),
    (lambda w: w.history(""), lorvan.InvalidTitle,
     "Invalid title: history() without a title is the whole wiki's", {"title": ""}),
    # A revision beginning with "-" is refused as an argument, not looked up:
    # no revision has such a name.
    (lambda w: w.revision("Home", "-p"), lorvan.RevisionNotFound, "Revision not found: -p",
     {"title": "Home", "revision": "-p"}),
    (lambda w: w.diff("Home", "--output=/tmp/x", "HEAD"), lorvan.RevisionNotFound,
     "Revision not found: --output=/tmp/x", {"revision": "--output=/tmp/x"}),
    (lambda w: w.rollback("Home", "--force"), lorvan.RevisionNotFound, "Revision not found: --force",
     {"revision": "--force"}),
    # What git cannot find: the message is git's, never a result.
    (lambda w: w.revision("Home", "no-such-rev"), lorvan.RevisionNotFound, "...'no-such-rev'...",
     {"title": "Home", "revision": "no-such-rev"}),
    (lambda w: w.revision("Missing", "HEAD"), lorvan.RevisionNotFound, "...pages/Missing.wiki...",
     {"title": "Missing", "revision": "HEAD"}),
    (lambda w: w.diff("Home", "no-such-rev", "HEAD"), lorvan.RevisionNotFound, "...'no-such-rev'...",
     {"revision": "no-such-rev"}),
    (lambda w: w.diff("Home", "HEAD", "no-such-rev"), lorvan.RevisionNotFound, "...'no-such-rev'...",
     {"revision": "no-such-rev"}),
    (lambda w: w.rollback("Home", "no-such-rev"), lorvan.RevisionNotFound, "...'no-such-rev'...",
     {"revision": "no-such-rev"}),
    (lambda w: w.rollback("Missing", "HEAD"), lorvan.RevisionNotFound, "...pages/Missing.wiki...",
     {"title": "Missing"}),
    # git's own words, where git was what failed.
    (lambda w: w.revision("Home", "no-such-rev"), lorvan.RevisionNotFound, "...'no-such-rev'...",
     {"git_output": "fatal: invalid object name 'no-such-rev'."}),
    (lambda w: w.page("Nowhere"), lorvan.PageNotFound, "Page not found: Nowhere", {"git_output": None}),
    (lambda w: w.rename("Home", "Home"), lorvan.PageExists, "Page exists: Home", {"title": "Home"}),
])
def test_failed_operations_raise_their_exception_and_change_nothing(wiki, call, exception, message,
                                                                    details):
    wiki.save("Home", "kept\n")
    with pytest.raises(lorvan.Error) as caught:
        call(wiki)
    error = caught.value
    assert type(error) is exception
    if message.startswith("..."):
        assert message.strip(".") in str(error) and not str(error).endswith("\n")
    else:
        assert str(error) == message
    for name, value in details.items():
        assert getattr(error, name) == value
    assert wiki.page("Home") == "kept\n"
    assert commit_count(wiki.root) == 1
    assert git(wiki.root, "status", "--porcelain") == ""


def test_a_page_that_existed_has_a_history_and_diffs(wiki):
    wiki.save("Gone", "text\n")
    wiki.delete("Gone")
    assert [c.summary for c in wiki.history("Gone")] == ["Delete Gone", "Update Gone"]
    assert wiki.diff("Gone", "HEAD", "HEAD") == ""
    assert "\n-text\n" in wiki.diff("Gone", "HEAD~1", "HEAD")
    with pytest.raises(lorvan.PageNotFound):
        wiki.delete("Gone")
    assert commit_count(wiki.root) == 2


def test_history_limit(wiki):
    for n in range(4):
        wiki.save("Home", f"{n}\n", message=f"m{n}")
    wiki.save("Other", "x")
    assert [c.summary for c in wiki.history("Home", limit=2)] == ["m3", "m2"]
    assert [c.summary for c in wiki.history(limit=1)] == ["Update Other"]
    assert len(wiki.history("Home", limit=10)) == 4
    for limit, exception in [(0, ValueError), (-1, ValueError), ("2", TypeError), (2.0, TypeError)]:
        with pytest.raises(exception):
            wiki.history(limit=limit)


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
    (lambda w: w.save("Home", "x", "Ann"), TypeError, "positional argument"),
    (lambda w: w.recent(0), ValueError, "limit must be between 1 and 2147483647"),
    (lambda w: w.recent(2**31), ValueError, "limit must be between 1 and 2147483647"),
    (lambda w: w.recent("5"), TypeError, "limit must be int, not str"),
    (lambda w: w.search(b"kept"), TypeError, "query must be str, not bytes"),
    (lambda w: w.search("a\0b"), ValueError, "query contains a NUL"),
    (lambda w: w.search("kept", page=0), ValueError, "page must be between 1 and"),
])
def test_arguments_the_library_cannot_take_are_refused(wiki, call, exception, message):
    wiki.save("Home", "kept\n")
    with pytest.raises(exception, match=re.escape(message)):
        call(wiki)
    assert wiki.page("Home") == "kept\n"
    assert commit_count(wiki.root) == 1


def test_closed_wiki_refuses_every_call_but_close(tmp_path):
    wiki = lorvan.Wiki(tmp_path / "wiki", create=True)
    wiki.save("Home", "text")
    with wiki:
        pass
    assert wiki.closed and repr(wiki).endswith("(closed)>")
    calls = [
        lambda: wiki.save("Home", "x"), lambda: wiki.page("Home"),
        lambda: wiki.revision("Home", "HEAD"), lambda: wiki.diff("Home", "HEAD", "HEAD"),
        lambda: wiki.history("Home"), lambda: wiki.history(), lambda: wiki.pages(),
        lambda: wiki.recent(), lambda: wiki.delete("Home"), lambda: wiki.rollback("Home", "HEAD"),
        lambda: wiki.rename("Home", "New"), lambda: wiki.save_file("a.png", b"x"),
        lambda: wiki.file("a.png"), lambda: wiki.delete_file("a.png"), lambda: wiki.files(),
        lambda: wiki.search("text"), lambda: wiki.__enter__(),
    ]
    for call in calls:
        with pytest.raises(lorvan.Error, match="^the wiki is closed$"):
            call()
    wiki.close()
    wiki.close()
    assert git(tmp_path / "wiki", "show", "HEAD:pages/Home.wiki") == "text"


@pytest.mark.parametrize("make", [
    lambda root: None,  # nothing there
    lambda root: root.mkdir(),  # an empty folder
    lambda root: (root.mkdir(), (root / ".git").write_text("gitdir: elsewhere\n")),
    lambda root: (root.mkdir(), (root / "pages").mkdir()),
    # A git repository of something else: its settings are not the wiki's.
    lambda root: (git(root.parent, "init", "-q", root.name), (root / "code.c").write_text("int x;\n")),
])
def test_only_an_existing_wiki_is_opened_without_create(tmp_path, make):
    root = tmp_path / "wiki"
    make(root)
    before = sorted(p.name for p in root.iterdir()) if root.exists() else None
    config = (root / ".git" / "config").read_text() if (root / ".git" / "config").exists() else None
    with pytest.raises(lorvan.NotAWiki) as caught:
        lorvan.Wiki(root)
    assert isinstance(caught.value, FileNotFoundError)
    if config is None:
        assert str(caught.value) == f"Not a wiki: {root} (open it with create=True to make one)"
    else:
        assert str(caught.value) == (f"Not a wiki: {root} (it is a git repository; open it with "
                                     "create=True to make it one)")
        assert (root / ".git" / "config").read_text() == config
    assert caught.value.root == caught.value.filename == str(root)
    # Nothing was made or written.
    assert (sorted(p.name for p in root.iterdir()) if root.exists() else None) == before


def test_create_makes_a_wiki_that_opens_without_it(tmp_path):
    root = tmp_path / "new" / "wiki"
    with lorvan.Wiki(root, create=True) as made:
        made.save("Home", "one")
    assert os.path.isdir(root / ".git")
    # A root given as bytes or as a path names the same wiki.
    for name in (root, str(root), os.fsencode(root)):
        with lorvan.Wiki(name) as again:
            assert again.page("Home") == "one"
    with lorvan.Wiki(root, create=True) as again:
        assert again.pages() == ["Home"]
    assert commit_count(root) == 1


def test_open_failures(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(lorvan.Error, match="^Invalid wiki_root parameter$"):
        lorvan.Wiki("")
    with pytest.raises(lorvan.Error, match="^Invalid wiki_root parameter$"):
        lorvan.Wiki("/" + "x" * 1100, create=True)
    with pytest.raises(lorvan.Error) as caught:
        lorvan.Wiki(blocker / "wiki", create=True)  # git cannot make a repository there
    assert str(caught.value) and not isinstance(caught.value, lorvan.NotAWiki)
    with pytest.raises(ValueError, match="root contains a NUL character"):
        lorvan.Wiki("wi\0ki")


@pytest.mark.parametrize("duplicate", [
    copy.copy, copy.deepcopy, pickle.dumps, lambda w: pickle.dumps(w, protocol=0),
])
def test_a_wiki_cannot_be_copied_or_pickled(wiki, duplicate):
    # A copy would share the handle: closing it would free the original's.
    wiki.save("Home", "text")
    with pytest.raises(TypeError, match="^a lorvan.Wiki cannot be (copied|pickled)"):
        duplicate(wiki)
    assert wiki.page("Home") == "text"
    wiki.save("Home", "more")
    assert git(wiki.root, "show", "HEAD:pages/Home.wiki") == "more"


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
        wiki = lorvan.Wiki(tmp_path / "wiki", create=True)
    with wiki:
        assert wiki.pages() == []


def test_bytes_that_are_not_utf8_survive_a_round_trip(wiki):
    root = wiki.root
    raw = b"caf\xe9 \xff\xfe\nline two\n"
    # A title must be UTF-8, or no listing could give it back.
    with pytest.raises(lorvan.Error, match="^Invalid title"):
        wiki.save(b"Caf\xe9".decode("utf-8", "surrogateescape"), raw)
    title = "Caf\xe9"
    wiki.save(title, raw)

    text = wiki.page(title)
    assert text.encode("utf-8", "surrogateescape") == raw
    assert os.path.isfile(os.path.join(os.fsencode(root), b"pages", b"Caf\xc3\xa9.wiki"))
    assert git(root, "show", "HEAD:pages/Caf\xe9.wiki", binary=True) == raw
    assert wiki.revision(title, "HEAD") == text

    # The str read back, saved again, is the very same text: nothing to commit.
    wiki.save(title, text)
    assert commit_count(root) == 1
    wiki.save(title, text + "three\n")
    assert "\n+three\n" in wiki.diff(title, "HEAD~1", "HEAD")
    assert wiki.diff(title, "HEAD~1", "HEAD").encode("utf-8", "surrogateescape").count(b"caf\xe9 \xff\xfe\n") == 1

    assert wiki.pages() == ["Caf\xe9"]
    assert [c.size for c in wiki.history(title)] == [len(raw) + 6, len(raw)]


def test_changes_return_their_commit_or_none(wiki):
    root = wiki.root
    head = lambda: git(root, "rev-parse", "HEAD").strip()  # noqa: E731
    assert wiki.save("Home", "one\n") == head()
    assert wiki.save("Home", "one\n") is None
    assert wiki.save_file("logo.png", b"png") == head()
    assert wiki.save_file("logo.png", b"png") is None
    assert wiki.save("Home", "two\n") == head()
    assert wiki.rollback("Home", "HEAD") is None
    assert wiki.rollback("Home", "HEAD~1") == head()
    assert wiki.rename("Home", "Start") == head()
    assert wiki.delete_file("logo.png") == head()
    assert wiki.delete("Start") == head()
    assert commit_count(root) == 7


def test_titles_are_taken_in_nfc_and_existing_pages_by_their_bytes(wiki):
    composed, decomposed = "Caf\u00e9", "Cafe\u0301"
    wiki.save(decomposed, "typed decomposed\n")
    assert wiki.pages() == [composed]
    assert git(wiki.root, "ls-files").splitlines() == [f"pages/{composed}.wiki"]
    assert wiki.page(decomposed) == wiki.page(composed) == "typed decomposed\n"
    assert decomposed in wiki and composed in wiki and wiki.exists(decomposed)
    assert [c.summary for c in wiki.history(decomposed)] == [f"Update {composed}"]
    # A page kept under other bytes (made outside the package) is reached
    # by exactly them, and the NFC page stays apart.
    root = wiki.root
    with open(os.path.join(root, "pages", f"{decomposed}.wiki"), "w", encoding="utf-8") as page:
        page.write("apart\n")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "outside")
    assert wiki.page(decomposed) == "apart\n"
    assert wiki.page(composed) == "typed decomposed\n"
    wiki.rename("Cafe\u0301", "Ne\u0301o")
    assert sorted(wiki.pages()) == [composed, "N\u00e9o"]


@pytest.mark.parametrize("key, found", [
    ("Home", True), ("Nowhere", False), ("../x", False), ("", False), ("a\0b", False), (3, False),
    (None, False),
])
def test_in_and_exists(wiki, key, found):
    wiki.save("Home", "x")
    assert (key in wiki) is found
    if isinstance(key, str) and "\0" not in key:
        assert wiki.exists(key) is found


def _search_titles(wiki, query, **paging):
    return [hit.title for hit in wiki.search(query, **paging).hits]


def test_search_goes_through_the_index_with_its_syntax_paging_and_suggestions(wiki):
    wiki.save("Deploy guide", "# Deploy\n\nHow we `deploy`. The queue grew.\n")
    wiki.save("Incident 7", "The deploy failed: an incident. Na\u00efve plans.\n")
    wiki.save("Backup", "Nightly backup; grew queue, deploy after.\n")
    for n in range(5):
        wiki.save(f"Filler {n}", "common words\n")
    first = wiki.search("deploy")
    assert first.total == 3 and first.page == 1 and first.suggestion is None
    guide = next(hit for hit in first.hits if hit.title == "Deploy guide")
    # The rendered text, without Markdown, the words marked.
    assert guide.title_matches and guide.text == "Deploy\nHow we deploy. The queue grew."
    assert ("deploy", True) in guide.snippet
    cases = {
        '"grew queue"': ["Backup"],
        "deploy -incident": ["Deploy guide", "Backup"],
        "title:deploy": ["Deploy guide"],
        "naive": ["Incident 7"],
        "lain": [],  # words, not substrings: grep's rule is not search's
        "-deploy": [],
    }
    for query, titles in cases.items():
        assert sorted(_search_titles(wiki, query)) == sorted(titles), query
    # The command's order, as the server ranks.
    run = subprocess.run([os.environ["LORVAN_COMMAND"], "--wiki", wiki.root, "search", "--json",
                          "--", "Deploy OR Backup"], capture_output=True, check=True)
    assert _search_titles(wiki, "Deploy OR Backup") == [hit["title"] for hit in json.loads(run.stdout)["hits"]]
    pages = [_search_titles(wiki, "common", page=n, per_page=2) for n in (1, 2, 3, 4)]
    assert [len(p) for p in pages] == [2, 2, 1, 0]
    assert sorted(sum(pages, [])) == [f"Filler {n}" for n in range(5)]
    missed = wiki.search("dploy")
    assert missed.total == 0 and missed.hits == () and missed.suggestion == "deploy"
    # A page saved from Python is found at the next search.
    wiki.save("Late", "deploy at night\n")
    assert "Late" in _search_titles(wiki, "deploy")


def test_search_without_the_command_says_so(wiki, monkeypatch):
    monkeypatch.setenv("LORVAN_COMMAND", os.path.join(wiki.root, "no-such-command"))
    with pytest.raises(lorvan.Error, match="^cannot search: cannot run .*no-such-command: No such file"):
        wiki.search("x")
