"""The shared library and the ctypes declarations of its functions.

Private to the package: the public API in ``lorvan`` is the only caller.

The library is looked for, in this order:

1. the file named by the ``LORVAN_LIBRARY`` environment variable (when it is
   set, nothing else is tried, so a wrong setting is never hidden by another
   copy);
2. ``liblorvan.so.1`` inside this package's directory, where the package
   that the build makes (``build/python``) and ``cmake --install`` put a copy;
3. ``liblorvan.so.1`` on the system's library search path.
"""

from __future__ import annotations

import ctypes
import os

SONAME = "liblorvan.so.1"
PACKAGE_COPY = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)


class Handle(ctypes.Structure):
    """The opaque ``lorvan_handle``; only pointers to it are used."""


HandleP = ctypes.POINTER(Handle)
_text = ctypes.c_char_p  # ctypes copies a returned text into bytes at once
_size = ctypes.c_size_t

# name: (result type, argument types)
_SIGNATURES = {
    "lorvan_version": (_text, []),
    "lorvan_last_error": (_text, []),
    "lorvan_open": (HandleP, [_text]),
    "lorvan_close": (None, [HandleP]),
    "lorvan_save_page": (ctypes.c_int, [HandleP, _text, _text, _text, _text]),
    "lorvan_get_page": (_text, [HandleP, _text]),
    "lorvan_delete_page": (ctypes.c_int, [HandleP, _text, _text, _text]),
    "lorvan_get_history_json": (_text, [HandleP, _text]),
    "lorvan_get_revision": (_text, [HandleP, _text, _text]),
    "lorvan_get_diff": (_text, [HandleP, _text, _text, _text]),
    "lorvan_rollback": (ctypes.c_int, [HandleP, _text, _text, _text]),
    "lorvan_list_pages_json": (_text, [HandleP, _text]),
    "lorvan_get_recent_changes_json": (_text, [HandleP, ctypes.c_int]),
}

# Renames and files came after the thirteen: a library without them still
# loads, and only the methods that need them fail (see ``missing``).
_LATER_SIGNATURES = {
    "lorvan_rename_page": (ctypes.c_int, [HandleP, _text, _text, _text, _text]),
    "lorvan_rename_page_and_links": (ctypes.c_int, [HandleP, _text, _text, _text, _text]),
    # The data is passed as a pointer with its size, so NUL bytes are kept.
    "lorvan_save_file": (ctypes.c_int, [HandleP, _text, _text, _size, _text, _text]),
    # A pointer, not a text: the bytes are read with their size.
    "lorvan_get_file": (ctypes.c_void_p, [HandleP, _text, ctypes.POINTER(_size)]),
    "lorvan_delete_file": (ctypes.c_int, [HandleP, _text, _text, _text]),
    "lorvan_get_files_json": (_text, [HandleP, _text]),
}


def _declare(library: ctypes.CDLL) -> frozenset[str]:
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(library, name)  # AttributeError: not lorvan
        function.restype = restype
        function.argtypes = argtypes
    absent = set()
    for name, (restype, argtypes) in _LATER_SIGNATURES.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            absent.add(name)
            continue
        function.restype = restype
        function.argtypes = argtypes
    return frozenset(absent)


def _load() -> tuple[ctypes.CDLL, str, frozenset[str]]:
    tried = []
    explicit = os.environ.get("LORVAN_LIBRARY")
    if explicit:
        candidates = [(explicit, f"LORVAN_LIBRARY={explicit}")]
    else:
        tried.append("LORVAN_LIBRARY (not set)")
        candidates = [(PACKAGE_COPY, PACKAGE_COPY)]
        if not os.path.exists(PACKAGE_COPY):
            tried.append(f"{PACKAGE_COPY} (no such file)")
            candidates = []
        candidates.append((SONAME, f"{SONAME} on the system's library search path"))
    for name, place in candidates:
        try:
            library = ctypes.CDLL(name)
            absent = _declare(library)
        except (OSError, AttributeError) as error:
            tried.append(f"{place} ({error})")
            continue
        return library, name, absent
    raise ImportError("lorvan: cannot load the lorvan library; looked at: " + "; ".join(tried))


lib, library_path, missing = _load()
