"""lorvan: the pages of a wiki, kept in a git repository.

Each page is one file in the working tree of a git repository at the wiki's
root, and every change is one git commit::

    import lorvan

    with lorvan.Wiki("wiki", create=True) as wiki:
        wiki.save("Home", "Hello, wiki.\\n", author="Ann <ann@example.org>")
        print(wiki.page("Home"))
        for commit in wiki.history("Home"):
            print(commit.hash[:7], commit.date, commit.summary)

Texts are ``str``, sent to the library and read back as UTF-8; bytes that are
not UTF-8 come back as lone surrogates (the ``surrogateescape`` error
handler) and are written back unchanged. A failed operation raises
:class:`Error` or one of its subclasses, with the library's message.

One :class:`Wiki` may be shared by several threads: its calls are
serialised. After ``os.fork()`` the child's inherited ``Wiki`` objects refuse
every call; the child opens the wiki again.

The shared library is found through the ``LORVAN_LIBRARY`` environment
variable, then as ``liblorvan.so.1`` inside this package, then on the
system's library search path; an :class:`ImportError` says where it looked.

:meth:`Wiki.search` asks the wiki's search index through the ``lorvan``
command, so that it finds and ranks exactly as the command and the web
server do. The command is found through the ``LORVAN_COMMAND`` environment
variable, then beside the library (``../bin/lorvan``), then on ``PATH``.
"""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import errno
import json
import operator
import os
import shutil
import subprocess
import sys
import threading
import unicodedata
import warnings
import weakref
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Callable, Iterator, List, NoReturn, Optional, Sequence, Tuple, Union

from . import _native

__version__ = "1.0.0"

__all__ = [
    "Change", "Commit", "Error", "File", "FileNotFound", "InvalidTitle", "NotAWiki",
    "PageExists", "PageNotFound", "RevisionNotFound", "SearchHit", "SearchResults", "Wiki", "version",
]

_INT_MAX = 2**31 - 1
_Content = Union[str, bytes, bytearray, memoryview]
_Root = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


_GIT_FAILED = "git command failed (exit code "


def _git_output(message: str) -> Optional[str]:
    """git's own words in a message that passes them on, else None."""
    if not message.startswith(_GIT_FAILED) or "): " not in message:
        return None
    return message.split("): ", 1)[1]


class Error(Exception):
    """A lorvan operation failed; ``message`` is the library's message,
    without a trailing newline, and ``git_output`` what git said when git
    was what failed (else None)."""

    def __init__(self, message: str, *details: Any) -> None:
        message = message.rstrip("\n")
        super().__init__(message, *details)  # args: what a copy or a pickle needs
        self.message = message

    @property
    def git_output(self) -> Optional[str]:
        return _git_output(self.message)

    def __str__(self) -> str:
        return self.message


class PageNotFound(Error, KeyError):
    """The page does not exist (or, for a history or a diff, never
    existed): ``title`` names it."""

    def __init__(self, message: str, title: str) -> None:
        super().__init__(message, title)
        self.title = title


class RevisionNotFound(Error, KeyError):
    """git knows no such revision, or the page did not exist at it."""

    def __init__(self, message: str, title: str, revision: str) -> None:
        super().__init__(message, title, revision)
        self.title = title
        self.revision = revision


class FileNotFound(Error, KeyError):
    """The wiki holds no file of that ``name``."""

    def __init__(self, message: str, name: str) -> None:
        super().__init__(message, name)
        self.name = name


class InvalidTitle(Error, ValueError):
    """The library refuses the title (or file name) ``title``: empty, with a
    ``..`` or ``.git`` part, or too long."""

    def __init__(self, message: str, title: str) -> None:
        super().__init__(message, title)
        self.title = title


class PageExists(Error, FileExistsError):
    """A rename would overwrite the page ``title``, which exists."""

    def __init__(self, message: str, title: str) -> None:
        FileExistsError.__init__(self, errno.EEXIST, message.rstrip("\n"), title)
        self.message = message.rstrip("\n")
        self.title = title

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self.message, self.title)


class NotAWiki(Error, FileNotFoundError):
    """``root`` holds no wiki: no ``.git``, or a git repository without the
    wiki's ``pages/`` and ``meta/``; ``Wiki(root, create=True)`` makes one."""

    def __init__(self, message: str, root: str) -> None:
        # OSError's own fields, so that code written for FileNotFoundError
        # finds what it expects.
        FileNotFoundError.__init__(self, errno.ENOENT, message.rstrip("\n"), root)
        self.message = message.rstrip("\n")
        self.root = root

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self.message, self.root)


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


@dataclass(frozen=True)
class File:
    """One file kept in the wiki, as listed by :meth:`Wiki.files`; ``size``
    in bytes."""

    name: str
    size: int


@dataclass(frozen=True)
class SearchHit:
    """One page a search found. ``snippet`` holds the lines of its text
    that matched, as ``(text, marked)`` pieces, ``marked`` where a word of
    the query matched; :attr:`text` gives them joined."""

    title: str
    title_matches: bool
    snippet: Tuple[Tuple[str, bool], ...]

    @property
    def text(self) -> str:
        return "".join(text for text, _ in self.snippet)


@dataclass(frozen=True)
class SearchResults:
    """One page of a search's results: ``total`` counts every page that
    matches; ``suggestion``, when nothing matched, is the query with its
    unknown words replaced by the nearest words the index holds, else
    ``None``."""

    hits: Tuple[SearchHit, ...]
    total: int
    page: int
    per_page: int
    suggestion: Optional[str]


def _command() -> str:
    """The ``lorvan`` command that :meth:`Wiki.search` runs."""
    explicit = os.environ.get("LORVAN_COMMAND")
    if explicit:
        return explicit
    beside = os.path.join(os.path.dirname(os.path.abspath(_native.library_path)), os.pardir, "bin", "lorvan")
    if os.access(beside, os.X_OK):
        return os.path.normpath(beside)
    found = shutil.which("lorvan")
    if found is None:
        raise Error("cannot search: the lorvan command is not found (set LORVAN_COMMAND, or put it on PATH)")
    return found


def version() -> str:
    """Returns the library's version, such as ``"1.0.0"``."""
    text: bytes = _native.lib.lorvan_version()
    return text.decode("ascii")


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


# What kind of failure a message of the library reports. The library tells
# its failures apart by their messages alone; this is the one place that
# reads them.
_ERROR_PREFIXES = (
    ("Page not found: ", "page_not_found"),
    ("File not found: ", "file_not_found"),
    ("Page exists: ", "page_exists"),
    ("Invalid parameters to ", "invalid_parameters"),
    ("git command failed (exit code 128): ", "git_exit_128"),
)
_ERROR_TEXTS = {"Invalid title": "invalid_title", "Invalid file name": "invalid_file_name"}


def _error_kind(message: str) -> Tuple[str, str]:
    """The kind of a library message (one of the names above, or "other")
    and what follows its prefix: the title, the file name, the function or
    git's words."""
    message = message.rstrip("\n")
    for prefix, kind in _ERROR_PREFIXES:
        if message.startswith(prefix):
            return kind, message[len(prefix):]
    return _ERROR_TEXTS.get(message, "other"), ""


def _positive(value: Any, name: str) -> int:
    try:
        number: int = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be int, not {type(value).__name__}") from None
    if not 1 <= number <= _INT_MAX:
        raise ValueError(f"{name} must be between 1 and {_INT_MAX}")
    return number


# git's --date=iso layout, "2026-12-22 17:43:08 +0000", is fixed, so the
# offset is moved next to the time and datetime's own ISO parser, written
# in C, reads it: a tenth of the time strptime takes.
if sys.version_info >= (3, 11):
    def _date(text: str) -> datetime:
        return datetime.fromisoformat(text[:19] + text[20:])
else:  # before 3.11 the offset must be written "+HH:MM"
    def _date(text: str) -> datetime:
        return datetime.fromisoformat(f"{text[:19]}{text[20:23]}:{text[23:]}")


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


_new = object.__new__
_set = object.__setattr__


def _records(kind: type, listing: List[Any], limit: Optional[int] = None) -> List[Any]:
    """The listing's objects (the first ``limit``) as frozen records of ``kind``.

    A JSON object that holds exactly the record's fields becomes the
    record's attribute dictionary as it is: a frozen dataclass's
    ``__init__`` sets each field through ``object.__setattr__``, which costs
    more than all the rest of the parse.
    """
    fields = frozenset(field.name for field in dataclasses.fields(kind))
    dated = "date" in fields
    records = []
    try:
        for entry in listing if limit is None else listing[:limit]:
            if entry.keys() != fields:  # a newer library's extra keys are left out
                entry = {name: entry[name] for name in fields}
            if dated:
                entry["date"] = _date(entry["date"])
            record: Any = _new(kind)
            _set(record, "__dict__", entry)
            records.append(record)
    except (AttributeError, KeyError, TypeError, ValueError) as error:
        raise Error(f"unreadable listing from the library: {error!r}") from None
    return records


# Bumped in a child process after each fork: a Wiki opened under an older
# number belongs to the parent.
_generation = 0
_FORKED = "opened in the parent process; open the wiki again in this one"


def _forked() -> None:
    global _generation
    _generation += 1


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forked)


def _release(handle: Any, generation: int) -> None:
    """Closes a handle, unless this process is a fork of the one that
    opened it: the child's copy may be half-way through a call of another
    thread of the parent."""
    if generation == _generation:
        _native.lib.lorvan_close(handle)


_HASH_FIRST = b'[{"hash":"'


def _newest_commit(handle: Any, pages: bool) -> Optional[bytes]:
    """The newest commit that changed a page (``pages``) or anything, read
    from the start of the library's listing without parsing the rest."""
    lib = _native.lib
    data = (lib.lorvan_get_recent_changes_json(handle, 1) if pages
            else lib.lorvan_get_history_json(handle, None))
    if not data or not data.startswith(_HASH_FIRST):
        return None
    end = data.find(b'"', len(_HASH_FIRST))
    return data[len(_HASH_FIRST):end] if end > 0 else None


def _need(function: str) -> Callable[..., Any]:
    if function in _native.missing:
        raise Error(f"the lorvan library at {_native.library_path} has no {function}; "
                    "it is older than this package")
    found: Callable[..., Any] = getattr(_native.lib, function)
    return found


class Wiki:
    """An open wiki: the git repository at ``root``.

    ``Wiki(root)`` opens an existing wiki (a root with a ``.git`` directory)
    and raises :class:`NotAWiki` otherwise; ``Wiki(root, create=True)`` also
    makes one. Use it as a context manager, or call :meth:`close`. Once
    closed, every method but :meth:`close` raises :class:`Error`. Opening may
    warn (``RuntimeWarning``) when the repository's settings could not be
    written. A ``Wiki`` cannot be copied or pickled: open the root again.
    """

    def __init__(self, root: _Root, *, create: bool = False) -> None:
        self._handle = None
        self._lock = threading.Lock()
        self._generation = _generation
        path = os.fsencode(root)
        if b"\0" in path:
            raise ValueError("root contains a NUL character")
        self._root = os.fsdecode(path)
        # The library makes a wiki wherever it is pointed: a mistyped root
        # would silently become a new, empty one, and another git
        # repository would get the wiki's settings and folders.
        if not create and path:
            if not os.path.isdir(os.path.join(path, b".git")):
                raise NotAWiki(f"Not a wiki: {self._root} (open it with create=True to make one)",
                               self._root)
            if not any(os.path.isdir(os.path.join(path, folder)) and
                       not os.path.islink(os.path.join(path, folder)) for folder in (b"pages", b"meta")):
                raise NotAWiki(f"Not a wiki: {self._root} (it is a git repository; open it with "
                               "create=True to make it one)", self._root)
        handle = _native.lib.lorvan_open(path)
        message = _last_error()
        if not handle:
            raise Error(message or f"cannot open the wiki at {self._root}")
        self._handle = handle
        # Closes a forgotten handle; calling it again is a no-op, so close()
        # uses it too.
        self._finalizer = weakref.finalize(self, _release, handle, self._generation)
        if message:
            warnings.warn(f"lorvan: {message}", RuntimeWarning, stacklevel=2)

    def __copy__(self) -> NoReturn:
        # A copy would share the handle, and closing either would free it
        # under the other.
        raise TypeError("a lorvan.Wiki cannot be copied; open the wiki again")

    def __deepcopy__(self, memo: Any) -> NoReturn:
        raise TypeError("a lorvan.Wiki cannot be copied; open the wiki again")

    def __reduce_ex__(self, protocol: Any) -> NoReturn:
        raise TypeError("a lorvan.Wiki cannot be pickled; pass its root and open it again")

    def _check_process(self) -> None:
        # Checked before the lock is taken: a fork may have copied it held.
        if self._generation != _generation:
            raise Error(_FORKED)

    @contextlib.contextmanager
    def _held(self) -> Iterator[Any]:
        """Holds the handle for the calls of one method.

        The lock keeps one call on the handle at a time, and a method's
        calls together. A result is already a copy (ctypes copies a returned
        text into bytes), and each last-error text is read in this thread
        straight after its call.
        """
        self._check_process()
        with self._lock:
            if self._handle is None:
                raise Error("the wiki is closed")
            yield self._handle

    def _call(self, *calls: Tuple[Any, ...]) -> List[Tuple[Any, str]]:
        """Runs library calls, each given as (function, argument...), one
        after the other; returns each one's result with the last-error text
        it left."""
        with self._held() as handle:
            return [(function(handle, *args), _last_error()) for function, *args in calls]

    def _call1(self, function: Callable[..., Any], *args: Any) -> Tuple[Any, str]:
        return self._call((function, *args))[0]

    def _commit(self, function: Callable[..., Any], *args: Any,
                pages: bool = True) -> Tuple[Any, str, Optional[str]]:
        """Runs a change as _call1 does; also returns the hash of the commit
        it made, or None when it made none. ``pages``: the change is to a
        page, so the newest page change names its commit (a cheaper listing
        than the whole history that a file's change needs)."""
        with self._held() as handle:
            before = _newest_commit(handle, pages)
            result = function(handle, *args)
            error = _last_error()
            after = _newest_commit(handle, pages) if result == 0 else before
        return result, error, (after.decode("ascii") if after is not None and after != before else None)

    def _title(self, title: Any, name: str = "title") -> bytes:
        """A title's bytes for the library: in Unicode NFC, as the web host
        takes the titles a person types, unless a page has exactly the text
        given."""
        encoded = _encode(title, name)
        assert encoded is not None
        if unicodedata.is_normalized("NFC", title) or self._exists(encoded):
            return encoded
        normalized = _encode(unicodedata.normalize("NFC", title), name)
        assert normalized is not None
        return normalized

    def _exists(self, encoded: bytes) -> bool:
        text, error = self._call1(_native.lib.lorvan_get_page, encoded)
        # A page whose file cannot be read is still there.
        return text is not None or _error_kind(error)[0] not in (
            "page_not_found", "invalid_title", "invalid_parameters")

    def exists(self, title: str) -> bool:
        """Whether the page is there now; False for a title no page can
        have. ``title in wiki`` asks the same."""
        return self._exists(self._title(title))

    def __contains__(self, title: object) -> bool:
        return isinstance(title, str) and "\0" not in title and self.exists(title)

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
        if self._generation != _generation:
            # The parent's handle: dropped here, never released.
            self._handle = None
            self._finalizer.detach()
            return
        with self._lock:
            if self._handle is not None:
                self._handle = None
                self._finalizer()

    def __enter__(self) -> "Wiki":
        self._check_process()
        if self.closed:
            raise Error("the wiki is closed")
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " (closed)" if self.closed else ""
        return f"<lorvan.Wiki {self.root!r}{state}>"

    # How a failure becomes an exception is decided here alone, from the
    # message and, where the message cannot tell, from one more question
    # put to the library.

    def _fail(self, message: str, title: Optional[str] = None) -> NoReturn:
        """Raises the exception for a failed page operation's message."""
        message = message.rstrip("\n")
        kind, subject = _error_kind(message)
        if kind == "page_not_found":
            raise PageNotFound(message, title if title is not None else subject)
        if kind == "page_exists":
            raise PageExists(message, subject)
        if title is not None and (kind == "invalid_title" or (
                kind == "invalid_parameters" and subject in ("lorvan_get_page", "lorvan_delete_page"))):
            raise InvalidTitle(f"Invalid title: {title}", title)
        if title is not None and kind == "invalid_file_name":
            raise InvalidTitle(f"Invalid file name: {title}", title)
        raise Error(message)

    def _fail_at_revision(self, message: str, title: str, revisions: Sequence[str],
                          shown: bool = False) -> NoReturn:
        """Raises the exception for a failed revision, rollback or diff.

        Where the message cannot tell which argument failed, the library is
        asked once more: about the title alone, or about each revision.
        ``shown``: the message is already that of showing the page at the
        one revision.
        """
        message = message.rstrip("\n")
        lib = _native.lib
        encoded = self._title(title)
        kind, subject = _error_kind(message)
        if kind == "invalid_parameters":
            # The title or a revision beginning with "-": the title alone is
            # put to the checks of the function that refused.
            if subject == "lorvan_rollback":
                _, error = self._call1(lib.lorvan_get_page, encoded)
            else:
                _, error = self._call1(lib.lorvan_get_revision, encoded, b"HEAD")
            if _error_kind(error)[0] == "invalid_parameters":
                raise InvalidTitle(f"Invalid title: {title}", title)
            # git would take such a revision for an option: the library
            # refuses it, and no revision has that name.
            for revision in revisions:
                if revision.startswith("-"):
                    raise RevisionNotFound(f"Revision not found: {revision}", title, revision)
            raise Error(message)
        if len(revisions) == 2:
            # A diff hands back git's words alone: the unknown revision is
            # the one git cannot compare with itself.
            for revision in revisions:
                raw = _encode(revision, "revision")
                text, _ = self._call1(lib.lorvan_get_diff, encoded, raw, raw)
                if text:
                    raise RevisionNotFound(_decode(text), title, revision)
            raise Error(message)
        revision = revisions[0]
        if not shown:
            text, error = self._call1(lib.lorvan_get_revision, encoded, _encode(revision, "revision"))
            if text is not None:
                raise Error(message)  # the revision was not what failed
            message = error.rstrip("\n")
        # git dies with 128 when it cannot find the object: an unknown
        # revision, or no page at it.
        if _error_kind(message)[0] == "git_exit_128":
            raise RevisionNotFound(message, title, revision)
        raise Error(message)

    def _never_existed(self, title: str) -> bool:
        """True when the page has neither a file nor a commit."""
        lib = _native.lib
        encoded = self._title(title)
        (page, page_error), (history, history_error) = self._call(
            (lib.lorvan_get_page, encoded), (lib.lorvan_get_history_json, encoded))
        if page is not None or _error_kind(page_error)[0] != "page_not_found":
            return False
        return history == b"[]" and not history_error

    # Pages

    def save(self, title: str, content: _Content, *, author: Optional[str] = None,
             message: Optional[str] = None) -> Optional[str]:
        """Writes ``content`` as the page's text and commits it; returns the
        new commit's hash.

        ``author`` is ``"Name <mail>"``, a bare name, or None for the wiki's
        default identity; ``message`` defaults to ``"Update <title>"``.
        Saving the text the page already has commits nothing and returns
        None. Raises :class:`InvalidTitle` for a title the library refuses.
        """
        result, error, commit = self._commit(
            _native.lib.lorvan_save_page, self._title(title),
            _encode(content, "content", binary=True), _encode(author, "author", optional=True),
            _encode(message, "message", optional=True))
        if result != 0:
            self._fail(error or f"cannot save {title}", title)
        return commit

    def page(self, title: str) -> str:
        """Returns the page's current text; raises :class:`PageNotFound`
        when it has none."""
        text, error = self._call1(_native.lib.lorvan_get_page, self._title(title))
        if text is None:
            self._fail(error or f"cannot read {title}", title)
        return _decode(text)

    def revision(self, title: str, revision: str) -> str:
        """Returns the page's text at ``revision`` (a hash, a branch, or an
        expression such as ``"HEAD~1"``); raises :class:`RevisionNotFound`
        when git knows no such revision or the page did not exist at it."""
        text, error = self._call1(_native.lib.lorvan_get_revision, self._title(title),
                                  _encode(revision, "revision"))
        if text is None:
            self._fail_at_revision(error or f"cannot read {title} at {revision}", title, [revision],
                                   shown=True)
        return _decode(text)

    def diff(self, title: str, from_revision: str, to_revision: str) -> str:
        """Returns git's diff of the page between two revisions: empty when
        they do not differ, else beginning with ``"diff --git"``. Raises
        :class:`RevisionNotFound` for an unknown revision and
        :class:`PageNotFound` for a page that never existed."""
        text, error = self._call1(_native.lib.lorvan_get_diff, self._title(title),
                                  _encode(from_revision, "from_revision"),
                                  _encode(to_revision, "to_revision"))
        if error or text is None:
            self._fail_at_revision(error or f"cannot compare {title}", title,
                                   [from_revision, to_revision])
        # When git cannot compare, the library hands back git's own message
        # in place of the diff.
        if text and not text.startswith(b"diff --git"):
            self._fail_at_revision(_decode(text), title, [from_revision, to_revision])
        if not text and self._never_existed(title):
            raise PageNotFound(f"Page not found: {title}", title)
        return _decode(text)

    def history(self, title: Optional[str] = None, *, limit: Optional[int] = None) -> List[Commit]:
        """Returns the commits of the page, or of the whole wiki when
        ``title`` is None, newest first: all of them, or the newest
        ``limit``. Raises :class:`PageNotFound` for a page that never
        existed."""
        if title == "":
            raise InvalidTitle("Invalid title: history() without a title is the whole wiki's", title)
        if limit is not None:
            limit = _positive(limit, "limit")
        data, error = self._call1(_native.lib.lorvan_get_history_json,
                                  None if title is None else self._title(title))
        commits = _records(Commit, _listing(data, error), limit)
        if not commits and title is not None and self._never_existed(title):
            raise PageNotFound(f"Page not found: {title}", title)
        return commits

    def pages(self, prefix: Optional[str] = None) -> List[str]:
        """Returns the titles of the pages, those beginning with ``prefix``
        when it is given."""
        data, error = self._call1(_native.lib.lorvan_list_pages_json,
                                  _encode(prefix, "prefix", optional=True))
        listing = _listing(data, error)
        if not all(isinstance(title, str) for title in listing):
            raise Error("unreadable listing from the library: a title that is not a text")
        return listing

    def recent(self, limit: int = 50) -> List[Change]:
        """Returns the page changes of the newest ``limit`` commits, newest
        first; a commit that changed several pages gives one each."""
        limit = _positive(limit, "limit")
        data, error = self._call1(_native.lib.lorvan_get_recent_changes_json, limit)
        return _records(Change, _listing(data, error))

    def delete(self, title: str, *, author: Optional[str] = None,
               message: Optional[str] = None) -> Optional[str]:
        """Removes the page and commits that (default message
        ``"Delete <title>"``); returns the commit's hash (None if the page
        was never committed). Raises :class:`PageNotFound` when there is no
        such page."""
        lib = _native.lib
        encoded = self._title(title)
        author_bytes = _encode(author, "author", optional=True)
        message_bytes = _encode(message, "message", optional=True)
        commit = None
        with self._held() as handle:  # the check and the change as one step
            # The library takes a missing page as already deleted.
            text = lib.lorvan_get_page(handle, encoded)
            error = _last_error()
            result = -1
            if text is not None or _error_kind(error)[0] != "page_not_found":
                before = _newest_commit(handle, True)
                result = lib.lorvan_delete_page(handle, encoded, author_bytes, message_bytes)
                error = _last_error()
                after = _newest_commit(handle, True) if result == 0 else before
                commit = after.decode("ascii") if after is not None and after != before else None
        if result != 0:
            self._fail(error or f"cannot delete {title}", title)
        return commit

    def rollback(self, title: str, revision: str, *,
                 author: Optional[str] = None) -> Optional[str]:
        """Gives the page back its text at ``revision`` and commits that as
        ``"Rollback <title> to <revision>"``; returns the commit's hash, or
        None when the page already had that text. Raises
        :class:`RevisionNotFound` when git knows no such revision or the
        page did not exist at it."""
        result, error, commit = self._commit(
            _native.lib.lorvan_rollback, self._title(title), _encode(revision, "revision"),
            _encode(author, "author", optional=True))
        if result != 0:
            self._fail_at_revision(error or f"cannot roll {title} back to {revision}", title,
                                   [revision])
        return commit

    def rename(self, title: str, new_title: str, *, author: Optional[str] = None,
               message: Optional[str] = None, update_links: bool = False) -> Optional[str]:
        """Moves the page to ``new_title`` as one commit (default message
        ``"Rename <title> to <new_title>"``), keeping its history: its old
        revisions open, diff and roll back under the new title. Returns the
        commit's hash. Never overwrites a page: an existing ``new_title``
        raises :class:`PageExists`, a missing ``title`` :class:`PageNotFound`.
        With ``update_links``, ``[[title]]`` and ``[[title|label]]`` in the
        pages that link here become ``[[new_title]]`` and
        ``[[new_title|label]]`` in the same commit (not in code, nothing else
        changed)."""
        new_encoded = _encode(new_title, "new_title")
        assert new_encoded is not None
        if not unicodedata.is_normalized("NFC", new_title):
            new_encoded = _encode(unicodedata.normalize("NFC", new_title), "new_title")
        function = "lorvan_rename_page_and_links" if update_links else "lorvan_rename_page"
        result, error, commit = self._commit(
            _need(function), self._title(title), new_encoded,
            _encode(author, "author", optional=True), _encode(message, "message", optional=True))
        if result != 0 and _error_kind(error)[0] == "invalid_title":
            # Either title: the first is put to the checks alone.
            _, first = self._call1(_native.lib.lorvan_get_page, self._title(title))
            self._fail(error, title if _error_kind(first)[0] == "invalid_parameters" else new_title)
        if result != 0:
            self._fail(error or f"cannot rename {title}", title)
        return commit

    # Files: any bytes, at <root>/files/<name>

    def save_file(self, name: str, data: Union[bytes, bytearray, memoryview], *,
                  author: Optional[str] = None, message: Optional[str] = None) -> Optional[str]:
        """Writes ``data`` as the file's content and commits it (default
        message ``"Upload <name>"``); returns the commit's hash. The same
        bytes again commit nothing and return None."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes, not {type(data).__name__}")
        data = bytes(data)
        result, error, commit = self._commit(
            _need("lorvan_save_file"), _encode(name, "name"), data, len(data),
            _encode(author, "author", optional=True), _encode(message, "message", optional=True),
            pages=False)
        if result != 0:
            self._file_failed(error or f"cannot save {name}", name)
        return commit

    def file(self, name: str) -> bytes:
        """Returns the file's current bytes; raises :class:`FileNotFound`
        when there is no such file."""
        function = _need("lorvan_get_file")
        size = _native._size(0)
        encoded = _encode(name, "name")
        with self._held() as handle:  # the bytes are the handle's until its next call
            pointer = function(handle, encoded, ctypes.byref(size))
            error = _last_error()
            data = ctypes.string_at(pointer, size.value) if pointer is not None else None
        if data is None:
            self._file_failed(error or f"cannot read {name}", name)
        return data

    def delete_file(self, name: str, *, author: Optional[str] = None,
                    message: Optional[str] = None) -> Optional[str]:
        """Removes the file and commits that (default message
        ``"Delete <name>"``); returns the commit's hash. Raises
        :class:`FileNotFound` when there is no such file."""
        result, error, commit = self._commit(
            _need("lorvan_delete_file"), _encode(name, "name"),
            _encode(author, "author", optional=True), _encode(message, "message", optional=True),
            pages=False)
        if result != 0:
            self._file_failed(error or f"cannot delete {name}", name)
        return commit

    def files(self, prefix: str = "") -> List[File]:
        """Returns the files kept in the wiki, those whose name begins with
        ``prefix`` when it is given."""
        data, error = self._call1(_need("lorvan_get_files_json"), _encode(prefix, "prefix"))
        return _records(File, _listing(data, error))

    def search(self, query: str, *, page: int = 1, per_page: int = 20) -> SearchResults:
        """Searches the pages through the wiki's search index, which is
        brought up to date with HEAD first (or built). The query is what
        the web server's search takes: words, each also matching the words
        it begins, case and accents ignored; ``"a phrase"``, ``-word``,
        ``a OR b`` and ``title:word``. Results come ``per_page`` (at most
        1000) at a time, ``page`` counted from 1. Raises :class:`Error`
        when the index cannot be read."""
        if not isinstance(query, str):
            raise TypeError(f"query must be str, not {type(query).__name__}")
        page = _positive(page, "page")
        per_page = min(_positive(per_page, "per_page"), 1000)
        if "\0" in query:
            raise ValueError("query contains a NUL character")
        if page > 999999:
            raise ValueError("page must be between 1 and 999999")
        with self._held():  # refuses a closed wiki, or one inherited across fork
            pass
        command = _command()
        try:
            run = subprocess.run(
                [command, "--wiki", self._root, "--no-pager", "search", "--json",
                 "--page", str(page), "--per-page", str(per_page), "--", query],
                capture_output=True, stdin=subprocess.DEVNULL)
        except OSError as error:
            raise Error(f"cannot search: cannot run {command}: {error.strerror}") from error
        try:
            found = json.loads(run.stdout.decode("utf-8", "surrogateescape"))
        except ValueError:
            found = None
        if run.returncode not in (0, 1) or not isinstance(found, dict):
            message = run.stderr.decode("utf-8", "surrogateescape").strip()
            raise Error(message.removeprefix("lorvan: ") or f"lorvan search failed ({run.returncode})")
        hits = tuple(
            SearchHit(hit["title"], bool(hit["title_matches"]),
                      tuple((part["text"], bool(part["marked"])) for part in hit["snippet"]))
            for hit in found["hits"])
        return SearchResults(hits, int(found["total"]), page, per_page, found["suggestion"] or None)

    def _file_failed(self, message: str, name: str) -> NoReturn:
        message = message.rstrip("\n")
        if _error_kind(message)[0] == "file_not_found":
            raise FileNotFound(message, name)
        self._fail(message, name)
