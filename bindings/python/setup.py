"""What pyproject.toml cannot say: the project's address as the Home-page
that ``pip show`` prints, and that a package carrying its own copy of the
library is a wheel for this platform."""

import os

from setuptools import setup
from setuptools.dist import Distribution

HOME_PAGE = "https://example.org/lorvan"


class _Distribution(Distribution):
    def has_ext_modules(self) -> bool:
        return os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                           "lorvan", "liblorvan.so.1"))


setup(distclass=_Distribution, url=HOME_PAGE)
