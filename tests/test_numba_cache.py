"""A numba helper kept compiled on disk falls back to its own, uncached compilation whenever the cache fails."""

import fcntl
import importlib.util
import os
import shutil
import warnings

import numba
import numpy as np
import pytest

from kelvra import _numba_cache


def _helper_module(folder, name):
    """A module of its own file in ``folder`` holding the numba function ``doubled``."""
    folder.mkdir(exist_ok=True)
    path = folder / f"{name}.py"
    path.write_text("from numba import njit\n\n\n@njit\ndef doubled(x):\n    return 2.0 * x\n")
    location = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def _no_writable_folder(tmp_path, monkeypatch, module):
    # Every place numba's rules try is blocked: its chosen folder, the sources' folder, the user's cache.
    blocked = tmp_path / "a-file"
    blocked.write_text("")
    shutil.rmtree(tmp_path / "src" / "__pycache__", ignore_errors=True)
    (tmp_path / "src" / "__pycache__").write_text("")
    monkeypatch.setattr(numba.config, "CACHE_DIR", str(blocked / "numba"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocked / "cache"))
    _numba_cache.keep_compiled(module, "doubled")


def _lock_held_elsewhere(tmp_path, monkeypatch, module):
    monkeypatch.setattr(numba.config, "CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setattr(_numba_cache, "LOCK_WAIT", 0.2)
    _numba_cache.keep_compiled(module, "doubled")
    lock = os.path.join(module.doubled.stats.cache_path, f"{module.__name__}.doubled.lock")
    handle = os.open(lock, os.O_RDONLY | os.O_CREAT)  # another process's open file, as flock sees it
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def _folder_gone(tmp_path, monkeypatch, module):
    monkeypatch.setattr(numba.config, "CACHE_DIR", str(tmp_path / "cache"))
    _numba_cache.keep_compiled(module, "doubled")
    folder = module.doubled.stats.cache_path
    os.rmdir(folder)
    with open(folder, "w"):
        pass


@pytest.mark.parametrize("case, kept", [(_no_writable_folder, False), (_lock_held_elsewhere, True),
                                        (_folder_gone, True)], ids=["no-folder", "lock-held", "folder-gone"])
def test_a_cache_that_fails_leaves_the_helper_compiled_in_the_process_in_silence(tmp_path, monkeypatch, capfd,
                                                                                 case, kept):
    # A module name of its own per case: a process replaces each helper once.
    module = _helper_module(tmp_path / "src", "kv_cache_helper" + case.__name__)
    own = module.doubled
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        held = case(tmp_path, monkeypatch, module)
        assert (module.doubled is not own) is kept  # replaced by the cached copy when a folder was found
        try:
            np.testing.assert_array_equal(module.doubled(np.arange(3.0)), [0.0, 2.0, 4.0])
        finally:
            if held is not None:
                os.close(held)
    # The function's own compilation answered, nothing was written to the cache, and nothing was said.
    assert module.doubled is own and own.signatures
    assert not list(tmp_path.rglob("*.nbi"))
    assert capfd.readouterr() == ("", "")
