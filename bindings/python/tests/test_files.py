"""Renaming pages and keeping files, checked with git itself."""

import dataclasses
import os

import pytest

import lorvan
from conftest import commit_count, git

def test_rename_moves_the_page_with_its_history(wiki):
    root = wiki.root
    wiki.save("Draft", "one\n")
    wiki.save("Draft", "one\ntwo\n", message="second")
    wiki.rename("Draft", "Guide/Final", author="Ann")
    assert git(root, "log", "-1", "--format=%an|%s") == "Ann|Rename Draft to Guide/Final\n"
    assert git(root, "ls-files") == "pages/Guide/Final.wiki\n"
    assert wiki.pages() == ["Guide/Final"]
    assert wiki.page("Guide/Final") == "one\ntwo\n"
    wiki.rename("Guide/Final", "Home", message="moved home")
    assert git(root, "log", "-1", "--format=%s") == "moved home\n"
    assert not os.path.exists(os.path.join(root, "pages", "Guide"))
    with pytest.raises(lorvan.PageNotFound):
        wiki.page("Draft")


def test_the_history_follows_the_page_through_its_renames(wiki):
    wiki.save("Draft", "one\n")
    wiki.save("Draft", "one\ntwo\n", message="second")
    wiki.rename("Draft", "Guide/Final")
    history = wiki.history("Guide/Final")
    assert [c.summary for c in history] == ["Rename Draft to Guide/Final", "second", "Update Draft"]
    assert [c.size for c in history] == [8, 8, 4]


def test_old_revisions_open_diff_and_roll_back_under_the_new_title(wiki):
    root = wiki.root
    wiki.save("R1", "one\ntwo\nthree\n")
    wiki.save("Links", "see [[R1]], `[[R1]]` and [[R1|it]]\n")
    wiki.rename("R1", "R2", update_links=True)
    assert commit_count(root) == 3
    assert wiki.page("Links") == "see [[R2]], `[[R1]]` and [[R2|it]]\n"
    wiki.save("R2", "one\ntwo\nthree\nfour\n")
    first = wiki.history("R2")[-1].hash
    assert wiki.revision("R2", first) == "one\ntwo\nthree\n"
    assert wiki.diff("R2", first, "HEAD") == git(root, "diff", first + ":pages/R1.wiki", "HEAD:pages/R2.wiki")
    wiki.rollback("R2", first)
    assert wiki.page("R2") == "one\ntwo\nthree\n"
    assert commit_count(root) == 5
    with pytest.raises(lorvan.RevisionNotFound):
        wiki.revision("Links", first)


@pytest.mark.parametrize("call, exception, message", [
    (lambda w: w.rename("Nowhere", "Else"), lorvan.PageNotFound, "Page not found: Nowhere"),
    (lambda w: w.rename("Home", "Other"), lorvan.PageExists, "Page exists: Other"),
    (lambda w: w.rename("Home", "../Out"), lorvan.InvalidTitle, "Invalid title: ../Out"),
    (lambda w: w.rename("a/.git", "New"), lorvan.InvalidTitle, "Invalid title: a/.git"),
    (lambda w: w.rename("Home", "Home"), lorvan.PageExists, "Page exists: Home"),
    (lambda w: w.rename("Home", "Other", author="A\0B"), ValueError, "author contains a NUL character"),
])
def test_a_refused_rename_changes_nothing(wiki, call, exception, message):
    wiki.save("Home", "home\n")
    wiki.save("Other", "other\n")
    with pytest.raises(exception) as caught:
        call(wiki)
    if message is not None:
        assert str(caught.value) == message
    assert (wiki.page("Home"), wiki.page("Other")) == ("home\n", "other\n")
    assert commit_count(wiki.root) == 2
    assert git(wiki.root, "status", "--porcelain") == ""


# The bytes are made in the test: pytest would spell a parameter out in
# PYTEST_CURRENT_TEST, and 3 MB there leave git no room to start.
@pytest.mark.parametrize("name, make", [
    ("empty.txt", lambda: b""),
    ("images/nul.bin", lambda: b"\0\x01\0\xff" * 1000),
    ("big/photo.jpg", lambda: os.urandom(3 * 1024 * 1024)),
])
def test_files_come_back_byte_for_byte(wiki, name, make):
    root = wiki.root
    data = make()
    wiki.save_file(name, data, author="Ann <ann@example.org>")
    assert git(root, "log", "-1", "--format=%an|%s") == f"Ann|Upload {name}\n"
    assert git(root, "show", f"HEAD:files/{name}", binary=True) == data
    assert wiki.file(name) == data
    assert wiki.files() == [lorvan.File(name, len(data))]
    # The same bytes again: nothing to commit, and no error.
    wiki.save_file(name, bytearray(data))
    assert commit_count(root) == 1
    # Files are not pages.
    assert wiki.pages() == [] and wiki.recent() == []


def test_file_listing_deletion_and_refusals(wiki):
    root = wiki.root
    wiki.save_file("a/one.png", b"1")
    wiki.save_file("a/two.png", b"22", message="two")
    wiki.save_file("b.pdf", memoryview(b"333"))
    wiki.save("Home", "text")
    assert wiki.files() == [lorvan.File("a/one.png", 1), lorvan.File("a/two.png", 2),
                            lorvan.File("b.pdf", 3)]
    assert wiki.files(prefix="a/") == [lorvan.File("a/one.png", 1), lorvan.File("a/two.png", 2)]
    with pytest.raises(dataclasses.FrozenInstanceError):
        wiki.files()[0].size = 5

    wiki.delete_file("a/one.png", author="Bob")
    assert git(root, "log", "-1", "--format=%an|%s") == "Bob|Delete a/one.png\n"
    assert [f.name for f in wiki.files()] == ["a/two.png", "b.pdf"]
    count = commit_count(root)
    for call in (lambda: wiki.file("a/one.png"), lambda: wiki.delete_file("a/one.png")):
        with pytest.raises(lorvan.FileNotFound) as caught:
            call()
        assert isinstance(caught.value, KeyError)
        assert (str(caught.value), caught.value.name) == ("File not found: a/one.png", "a/one.png")
    for call in (lambda: wiki.save_file("../escape.png", b"x"), lambda: wiki.file("a/.git/x"),
                 lambda: wiki.delete_file("a/")):
        with pytest.raises(lorvan.InvalidTitle, match="^Invalid file name: "):
            call()
    with pytest.raises(TypeError, match="data must be bytes, not str"):
        wiki.save_file("text.txt", "a str")
    assert commit_count(root) == count
    assert not os.path.exists(os.path.join(os.path.dirname(root), "escape.png"))
