"""lorvan: the pages of a wiki, kept in a git repository.

Each page is one file in the working tree of a git repository at the wiki's
root, and every change is one git commit::

    import lorvan

    with lorvan.Wiki("wiki") as wiki:
        wiki.save("Home", "Hello, wiki.\\n", author="Ann <ann@example.org>")
        print(wiki.page("Home"))
        for commit in wiki.history("Home"):
            print(commit.hash[:7], commit.date, commit.summary)

Texts are ``str``, sent to the library and read back as UTF-8; bytes that are
not UTF-8 come back as lone surrogates (the ``surrogateescape`` error
handler) and are written back unchanged. A failed operation raises
:class:`Error` with the library's message. One :class:`Wiki` may be shared by
several threads: its calls are serialised.

The shared library is found through the ``LORVAN_LIBRARY`` environment
variable, then as ``liblorvan.so.1`` inside this package, then on the
system's library search path; an :class:`ImportError` says where it looked.
"""

from __future__ import annotations

import json
import operator
import os
import threading
import warnings
import weakref
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Callable, List, Optional, Tuple, Union

from . import _native

__all__ = ["Change", "Commit", "Error", "PageNotFound", "Wiki", "version"]

_INT_MAX = 2**31 - 1
_PAGE_NOT_FOUND = "Page not found: "

_Content = Union[str, bytes, bytearray, memoryview]


class Error(Exception):
    """A lorvan operation failed; ``message`` is the library's message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class PageNotFound(Error, KeyError):
    """The page has no file in the wiki: ``title`` names it."""

    def __init__(self, message: str, title: str) -> None:
        super().__init__(message)
        self.args = (message, title)  # so that a copy or a pickle keeps both
        self.title = title


@dataclass(frozen=True)
class Commit:
    """One commit of a history. ``size`` is the page's size in bytes at this
    commit: 0 where the page did not exist, and in the wiki's history."""

    hash: str
    author: str
    date: datetime
    summary: str
    size: int


@dataclass(frozen=True)
class Change:
    """One page changed by one commit, as listed by :meth:`Wiki.recent`."""

    hash: str
    author: str
    date: datetime
    summary: str
    page: str


def version() -> str:
    """Returns the library's version, such as ``"1.0.0"``."""
    return _native.lib.lorvan_version().decode("ascii")


def _encode(value: Any, name: str, optional: bool = False, binary: bool = False) -> Optional[bytes]:
    """The UTF-8 bytes of a text argument, or None for an optional one left out."""
    if value is None and optional:
        return None
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
    elif binary and isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        kinds = "str or bytes" if binary else "str"
        raise TypeError(f"{name} must be {kinds}, not {type(value).__name__}")
    # The library takes C strings: a NUL would silently cut the text there.
    if b"\0" in data:
        raise ValueError(f"{name} contains a NUL character")
    return data


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _last_error() -> str:
    return _decode(_native.lib.lorvan_last_error())


def _date(text: str) -> datetime:
    # git's ISO-like format: "2026-12-22 17:43:08 +0000".
    return datetime.strptime(text, "%Y-%m-%d %H:%M:%S %z")


def _listing(data: Optional[bytes], message: str) -> List[Any]:
    if message or data is None:
        raise Error(message or "the library returned no listing")
    try:
        listing = json.loads(_decode(data))
    except ValueError as error:
        raise Error(f"unreadable listing from the library: {error}") from None
    if not isinstance(listing, list):
        raise Error("unreadable listing from the library: not a list")
    return listing


def _records(listing: List[Any], make: Callable[[dict], Any]) -> List[Any]:
    try:
        return [make(entry) for entry in listing]
    except (KeyError, TypeError, ValueError) as error:
        raise Error(f"unreadable listing from the library: {error!r}") from None


class Wiki:
    """An open wiki: the git repository at ``root``, created if needed.

    Use it as a context manager, or call :meth:`close`. Once closed, every
    method but :meth:`close` raises :class:`Error`. Opening may warn
    (``RuntimeWarning``) when the repository's settings could not be written.
    """

    def __init__(self, root: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> None:
        self._handle = None
        self._lock = threading.Lock()
        path = os.fsencode(root)
        if b"\0" in path:
            raise ValueError("root contains a NUL character")
        self._root = os.fsdecode(path)
        handle = _native.lib.lorvan_open(path)
        message = _last_error()
        if not handle:
            raise Error(message or f"cannot open the wiki at {self._root}")
        self._handle = handle
        # Closes a forgotten handle; calling it again is a no-op, so close()
        # uses it too.
        self._finalizer = weakref.finalize(self, _native.lib.lorvan_close, handle)
        if message:
            warnings.warn(f"lorvan: {message}", RuntimeWarning, stacklevel=2)

    def _call(self, function: Callable[..., Any], *args: Any) -> Tuple[Any, str]:
        """Runs one library call on the handle; returns its result and the
        last-error text it left.

        The lock keeps one call on the handle at a time. The result is
        already a copy (ctypes copies a returned text into bytes), and the
        last-error text is read in this thread straight after the call.
        """
        with self._lock:
            if self._handle is None:
                raise Error("the wiki is closed")
            result = function(self._handle, *args)
            return result, _last_error()

    @property
    def root(self) -> str:
        """The wiki's root directory, as given."""
        return self._root

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._handle is None

    def close(self) -> None:
        """Releases the wiki. Harmless to repeat."""
        with self._lock:
            if self._handle is not None:
                self._handle = None
                self._finalizer()

    def __enter__(self) -> "Wiki":
        if self.closed:
            raise Error("the wiki is closed")
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " (closed)" if self.closed else ""
        return f"<lorvan.Wiki {self.root!r}{state}>"

    def save(self, title: str, content: _Content, author: Optional[str] = None,
             message: Optional[str] = None) -> None:
        """Writes ``content`` as the page's text and commits it.

        ``author`` is ``"Name <mail>"``, a bare name, or None for the wiki's
        default identity; ``message`` defaults to ``"Update <title>"``.
        Saving the text the page already has commits nothing and succeeds.
        """
        result, error = self._call(
            _native.lib.lorvan_save_page, _encode(title, "title"),
            _encode(content, "content", binary=True), _encode(author, "author", optional=True),
            _encode(message, "message", optional=True))
        if result != 0:
            raise Error(error or f"cannot save {title}")

    def page(self, title: str) -> str:
        """Returns the page's current text; raises :class:`PageNotFound`
        when it has none."""
        text, error = self._call(_native.lib.lorvan_get_page, _encode(title, "title"))
        if text is None:
            if error.startswith(_PAGE_NOT_FOUND):
                raise PageNotFound(error, title)
            raise Error(error or f"cannot read {title}")
        return _decode(text)

    def revision(self, title: str, revision: str) -> str:
        """Returns the page's text at ``revision`` (a hash, a branch, or an
        expression such as ``"HEAD~1"``)."""
        text, error = self._call(_native.lib.lorvan_get_revision, _encode(title, "title"),
                                 _encode(revision, "revision"))
        if text is None:
            raise Error(error or f"cannot read {title} at {revision}")
        return _decode(text)

    def diff(self, title: str, from_revision: str, to_revision: str) -> str:
        """Returns git's diff of the page between two revisions: empty when
        they do not differ, else beginning with ``"diff --git"``."""
        text, error = self._call(_native.lib.lorvan_get_diff, _encode(title, "title"),
                                 _encode(from_revision, "from_revision"),
                                 _encode(to_revision, "to_revision"))
        if error or text is None:
            raise Error(error or f"cannot compare {title}")
        # When git cannot compare, the library hands back git's own message
        # in place of the diff.
        if text and not text.startswith(b"diff --git"):
            raise Error(_decode(text).strip())
        return _decode(text)

    def history(self, title: Optional[str] = None) -> List[Commit]:
        """Returns the commits of the page, or of the whole wiki when
        ``title`` is None, newest first."""
        if title == "":
            raise Error("Invalid title: history() without a title is the whole wiki's")
        data, error = self._call(_native.lib.lorvan_get_history_json,
                                 _encode(title, "title", optional=True))
        return _records(_listing(data, error), lambda entry: Commit(
            hash=entry["hash"], author=entry["author"], date=_date(entry["date"]),
            summary=entry["summary"], size=int(entry["size"])))

    def pages(self, prefix: Optional[str] = None) -> List[str]:
        """Returns the titles of the pages, those beginning with ``prefix``
        when it is given."""
        data, error = self._call(_native.lib.lorvan_list_pages_json,
                                 _encode(prefix, "prefix", optional=True))
        return _records(_listing(data, error), str)

    def recent(self, limit: int = 50) -> List[Change]:
        """Returns the page changes of the newest ``limit`` commits, newest
        first; a commit that changed several pages gives one each."""
        try:
            limit = operator.index(limit)
        except TypeError:
            raise TypeError(f"limit must be int, not {type(limit).__name__}") from None
        if not 1 <= limit <= _INT_MAX:
            raise ValueError(f"limit must be between 1 and {_INT_MAX}")
        data, error = self._call(_native.lib.lorvan_get_recent_changes_json, limit)
        return _records(_listing(data, error), lambda entry: Change(
            hash=entry["hash"], author=entry["author"], date=_date(entry["date"]),
            summary=entry["summary"], page=entry["page"]))

    def delete(self, title: str, author: Optional[str] = None,
               message: Optional[str] = None) -> None:
        """Removes the page and commits that (default message
        ``"Delete <title>"``). A page that does not exist commits nothing."""
        result, error = self._call(
            _native.lib.lorvan_delete_page, _encode(title, "title"),
            _encode(author, "author", optional=True), _encode(message, "message", optional=True))
        if result != 0:
            raise Error(error or f"cannot delete {title}")

    def rollback(self, title: str, revision: str, author: Optional[str] = None) -> None:
        """Gives the page back its text at ``revision`` and commits that as
        ``"Rollback <title> to <revision>"``."""
        result, error = self._call(
            _native.lib.lorvan_rollback, _encode(title, "title"), _encode(revision, "revision"),
            _encode(author, "author", optional=True))
        if result != 0:
            raise Error(error or f"cannot roll {title} back to {revision}")
