"""What pyproject.toml cannot say about the two distributions.

The wheel carries its own copy of the library, so it is for this platform,
but its code is pure ctypes, so it is for every CPython 3: its tag is
``py3-none-<platform>``. A source distribution carries no library (a binary
has no place in it); it installs only where a lorvan library is found, and
otherwise stops with a message saying how to get one.
"""

import ctypes.util
import os

from setuptools import setup
from setuptools.command.sdist import sdist
from setuptools.dist import Distribution

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1
    from wheel.bdist_wheel import bdist_wheel

LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lorvan", "liblorvan.so.1")

NO_LIBRARY = """\
lorvan: this source package holds no lorvan library, and none was found
(neither LORVAN_LIBRARY nor liblorvan.so.1 on the system's library search path).
The library is C++ and builds with CMake, from the lorvan sources:
    cmake -S . -B build && cmake --build build -j
then install build/python (pip install build/python), which carries its own copy,
or install the library first (cmake --install build) and this package again."""


class _Distribution(Distribution):
    def has_ext_modules(self) -> bool:
        return os.path.exists(LIBRARY)


class _Wheel(bdist_wheel):
    def get_tag(self):  # type: ignore[no-untyped-def]
        platform = super().get_tag()[2]
        return "py3", "none", platform if os.path.exists(LIBRARY) else "any"

    def run(self) -> None:
        if not (os.path.exists(LIBRARY) or os.environ.get("LORVAN_LIBRARY") or
                ctypes.util.find_library("lorvan")):
            raise SystemExit(NO_LIBRARY)
        super().run()


class _SourceDistribution(sdist):
    def make_release_tree(self, base_dir, files):  # type: ignore[no-untyped-def]
        super().make_release_tree(base_dir, [f for f in files if os.path.basename(f) != "liblorvan.so.1"])


setup(distclass=_Distribution, cmdclass={"bdist_wheel": _Wheel, "sdist": _SourceDistribution})
