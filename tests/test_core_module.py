import importlib

import kelvra
from kelvra import _core


def test_native_module_lists_its_areas():
    assert isinstance(list(_core.areas), list)
    for area in _core.areas:
        assert importlib.import_module(f"kelvra._core.{area}") is getattr(_core, area)


def test_package_exposes_exceptions():
    assert issubclass(kelvra.KelvraError, Exception)
