"""The package's metadata is pyproject.toml's; this file only marks a
wheel that carries the library (python/build_wheel.py puts libovu.so.0
beside the package) as one for this platform, not for any."""
import glob
import os

from setuptools import setup
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))


class _Distribution(Distribution):
    def has_ext_modules(self):
        return bool(glob.glob(os.path.join(HERE, "ovu", "libovu.so*")))


setup(distclass=_Distribution)
