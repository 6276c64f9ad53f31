"""The libraries' numba helpers compiled once a machine rather than once a process.

pyod and shap compile their numba functions on their first call in every
process (pyod's HBOS helper and shap's maskers take seconds).
``keep_compiled`` puts in the place of one a compilation of the same Python
function with numba's on-disk cache, in the folder numba's own rules choose:
``NUMBA_CACHE_DIR`` when set, else beside the library's sources when that
folder can be written, else the user's cache folder.

numba's cache does not guard one entry against two processes filling it at
once: the index one process writes can name a data file that another then
overwrites with other code, and a process that loads that pair can abort.
So every compilation of a kept helper (a load from the cache, or a compile
and its save) runs under an exclusive lock on a file beside the entry: one
process at a time reads or fills it.  Where no folder can be written, the
lock is not free in time or the cache fails in any way, the helper is the
library's own again, compiled in the process, without a word.
"""

import contextlib
import os
import threading
import time

# Seconds a compilation waits for another process's before it compiles on its own, uncached: a compile
# takes seconds, so only a process stopped while it holds the lock keeps a waiter that long.
LOCK_WAIT = 120.0
_POLL_SECONDS = 0.05

_replacing = threading.Lock()
# (module name, attribute) whose replacement this process has tried: once, whatever came of it.
_tried = set()
# Lock files this process holds: a compilation inside another takes its lock once.
_held = set()


def keep_compiled(module, name):
    """Put a cached compilation of ``module.name`` (a numba function) in its place, once per process.

    pyod's and shap's functions call their helpers by their module-level
    names, so they run the cached one.  A function that is not numba's, or one numba finds
    no writable folder for, stays as it is.
    """
    with _replacing:
        if (module.__name__, name) in _tried:
            return
        _tried.add((module.__name__, name))
        original = getattr(module, name, None)
        source = getattr(original, "py_func", None)
        if source is None:
            return
        try:
            import fcntl  # noqa: F401  (no file locks, no shared cache)

            from numba import njit

            options = {key: value for key, value in original.targetoptions.items() if key != "nopython"}
            cached = njit(cache=True, locals=dict(original.locals), **options)(source)
            lock_path = os.path.join(cached.stats.cache_path, f"{source.__module__}.{source.__qualname__}.lock")
        except Exception:  # noqa: BLE001  (numba refuses a cache it has no writable folder for)
            return
        cached.compile = _locked_compile(cached.compile, lock_path, module, name, original)
        setattr(module, name, cached)


def _locked_compile(compile_, lock_path, module, name, original):
    """``compile_`` (a dispatcher's ``compile``) run under the lock of its cache entry.

    The process's own compiler lock is taken first, then the file's, in every
    compilation: threads of one process never wait on each other for the file.
    """

    def compile_locked(signature):
        from numba.core.compiler_lock import global_compiler_lock

        with global_compiler_lock:
            if lock_path in _held:
                return compile_(signature)
            try:
                with _exclusive(lock_path):
                    _held.add(lock_path)
                    try:
                        return compile_(signature)
                    finally:
                        _held.discard(lock_path)
            except Exception:  # noqa: BLE001  (a lock or a cache that fails costs the cache, never the fit)
                # the library's own function, compiled here; an error of the call itself comes again from it.
                setattr(module, name, original)
                return original.compile(signature)

    return compile_locked


@contextlib.contextmanager
def _exclusive(path):
    """Hold an exclusive lock on the file ``path`` (created when missing) for the block."""
    import fcntl

    # A lock needs no write access to its file: users sharing a cache folder share its lock files.
    handle = os.open(path, os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"{path} stayed locked") from None
                time.sleep(_POLL_SECONDS)
        yield
    finally:
        os.close(handle)  # and with it the lock
