"""The package's one thread setting.

Every pool kelvra starts or drives follows it: the native engines, xgboost's
``n_jobs``, and the OpenMP and BLAS pools of the libraries underneath (through
``threadpoolctl``, around each library fit and predict). Work on fewer rows
than ``SMALL_WORK_ROWS`` runs on one thread: on a busy machine the pools' own
threads make such work hundreds of times slower, and on an idle one they save
next to nothing.

The setting is read from the environment variable ``KELVRA_NUM_THREADS`` when
the package is imported, and changed at run time with :func:`set_num_threads`.
Without it, ``OMP_NUM_THREADS`` caps the package as it caps the numerical
libraries; without either, every CPU the process may run on is used. A count
given to the package caps the libraries as ``OMP_NUM_THREADS`` would: pools
that start later are sized by their own variables (set unless the user set
them), pools already running are held to it through ``threadpoolctl``.

Usage::

    import kelvra.threads
    kelvra.threads.set_num_threads(4)

    with kelvra.threads.limited_threads(n_rows=len(X)):
        model.fit(X, y)
"""

import functools
import operator
import os
import resource
import sys
import threading
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager

from .exceptions import KelvraError

ENV_VAR = "KELVRA_NUM_THREADS"
# The numerical libraries' own setting, honoured when ENV_VAR is not set.
OPENMP_ENV_VAR = "OMP_NUM_THREADS"

# Library work on fewer rows than this runs on one thread.
SMALL_WORK_ROWS = 10_000

# The most threads any setting may ask for, the package's and an engine call's
# ``n_threads`` alike (the native module holds the same bound).
MOST_THREADS = 1024

# OpenMP workers spin while they wait for work; on a loaded machine that spin
# is most of the cost of an oversubscribed pool. The runtime reads this once,
# when it starts, so it is set before any library of ours loads it.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

# Variables that size the libraries' pools when they start (OpenMP, OpenBLAS, MKL).
LIBRARY_POOL_VARS = (OPENMP_ENV_VAR, "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")

_num_threads = None  # None: every available CPU


def available_cpus():
    """CPUs this process may run on (its affinity, not the machine's size)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _checked(n_threads, source):
    if n_threads is None:
        return None
    if isinstance(n_threads, str):
        text = n_threads.strip()
        if text == "":
            return None
        try:
            n_threads = int(text)
        except ValueError:
            raise KelvraError(f"{source} should be a whole number of threads (-1 or 0: all cores).") from None
    if isinstance(n_threads, bool):
        raise KelvraError(f"{source} should be a whole number of threads (-1 or 0: all cores).")
    try:
        # NumPy's integers (a count read from an array) are whole numbers too;
        # NumPy's booleans and floats refuse an index, as a float does.
        n_threads = operator.index(n_threads)
    except TypeError:
        raise KelvraError(f"{source} should be a whole number of threads (-1 or 0: all cores).") from None
    if n_threads in (0, -1):
        return None
    if n_threads < 1:
        raise KelvraError(f"{source} should be a whole number of threads (-1 or 0: all cores).")
    if n_threads > MOST_THREADS:
        raise KelvraError(f"{source} should be at most {MOST_THREADS:,} threads; got {n_threads:,}.")
    return n_threads


def get_num_threads():
    """Threads the package may use at most (at least 1)."""
    return _num_threads if _num_threads is not None else available_cpus()


def set_num_threads(n_threads):
    """Set the package's thread limit; None, 0 or -1 mean every available CPU."""
    global _num_threads
    _num_threads = _checked(n_threads, "n_threads")
    _push_native()
    _hold_running_pools()


def threads_for(n_rows=None):
    """Threads for library work on ``n_rows`` rows: one below ``SMALL_WORK_ROWS``, else the setting.

    Under an address-space limit, no more than the limit leaves room for.
    """
    if n_rows is not None and n_rows < SMALL_WORK_ROWS:
        return 1
    fit = address_space_threads()
    return get_num_threads() if fit is None else min(get_num_threads(), fit)


# A thread of a BLAS or OpenMP pool reserves address space of its own: its
# stack, a malloc arena and OpenBLAS's work buffer, about 80 MB each measured
# with OpenBLAS. The libraries the package loads take about 0.8 GB more, most
# of it after this module is imported. Under an address-space limit (ulimit -v)
# a pool sized by the CPUs can take all that is left when it starts, and
# OpenBLAS then retries its allocation for minutes or gives up.
_ADDRESS_PER_POOL_THREAD = 128 * 2**20
_ADDRESS_FOR_LIBRARIES = 2**30


def address_space_threads():
    """Pool threads the address-space limit leaves room for (at least 1); None without a limit."""
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit == resource.RLIM_INFINITY:
        return None
    try:
        with open("/proc/self/statm") as handle:
            used = int(handle.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        used = 0
    # Once the libraries are loaded, their share is in the process's size already.
    reserve = max(_ADDRESS_FOR_LIBRARIES - used, 0)
    return max(1, int((limit - used - reserve) // _ADDRESS_PER_POOL_THREAD))


class _InlineExecutor:
    """An executor whose tasks run at once on the caller's thread (the package holds one thread)."""

    def submit(self, fn, /, *args, **kwargs):
        future = Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as exc:  # noqa: BLE001  (handed to the caller through the future)
            future.set_exception(exc)
        return future

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return False


def helper_threads(max_workers):
    """An executor of at most ``max_workers`` threads within the package's setting; inline on one thread."""
    workers = min(max_workers, get_num_threads() - 1)
    return ThreadPoolExecutor(max_workers=workers) if workers >= 1 else _InlineExecutor()


# ------------------------------------------------------- library pools
_controller = None
_controller_modules = -1


def _pool_controller():
    """A threadpoolctl controller over the loaded libraries, rebuilt when modules were imported since."""
    global _controller, _controller_modules
    # Building a controller scans every loaded library (about a millisecond);
    # a new native library arrives only with a new import.
    if _controller is None or len(sys.modules) != _controller_modules:
        from threadpoolctl import ThreadpoolController

        _controller = ThreadpoolController()
        _controller_modules = len(sys.modules)
    return _controller


# OpenMP's thread count belongs to the calling thread, so each block sets and
# restores its own. BLAS pools are process-wide: a block entered while another
# (of any thread) holds them runs under that limit, and the last one out
# restores them; restoring per block would let one thread undo another's limit.
# OpenBLAS ignores a limit set from a thread other than the main one: work that
# fans out to threads enters a block in the calling thread around the fan-out.
_lock = threading.Lock()
_blas_depth = 0
_blas_limiter = None


@contextmanager
def limited_threads(n_rows=None):
    """Run the block with the OpenMP and BLAS pools held to ``threads_for(n_rows)``; yields that count."""
    global _blas_depth, _blas_limiter
    threads = threads_for(n_rows)
    limit = threads < available_cpus()
    with _lock:
        controller = _pool_controller()
        if _blas_depth == 0 and limit:
            _blas_limiter = controller.select(user_api="blas").limit(limits=threads)
        _blas_depth += 1
    openmp = controller.select(user_api="openmp").limit(limits=threads) if limit else None
    try:
        yield threads
    finally:
        if openmp is not None:
            openmp.restore_original_limits()
        with _lock:
            _blas_depth -= 1
            if _blas_depth == 0 and _blas_limiter is not None:
                _blas_limiter.restore_original_limits()
                _blas_limiter = None


def _row_count(X):
    shape = getattr(X, "shape", None)
    if shape is not None and len(shape) > 0:
        return int(shape[0])
    try:
        return len(X)
    except TypeError:
        return None


def limited_call(method, X, *args, **kwargs):
    """``method(X, ...)`` (a library's fit or predict) run under ``limited_threads`` for the rows of X."""
    with limited_threads(_row_count(X)):
        return method(X, *args, **kwargs)


def follows_thread_policy(method):
    """Decorate a ``fit``/``predict``-like method whose first argument is X: it runs under ``limited_threads``."""

    @functools.wraps(method)
    def run(self, X, *args, **kwargs):
        with limited_threads(_row_count(X)):
            return method(self, X, *args, **kwargs)

    return run


# The limit the package's setting holds the running library pools to, and how
# to undo it when the setting changes.
_held_pools = None


def _hold_running_pools():
    """Hold the library pools already running to the package's setting (release them when it is lifted)."""
    global _held_pools
    with _lock:
        if _held_pools is not None:
            _held_pools.restore_original_limits()
            _held_pools = None
        if _num_threads is not None and _num_threads < available_cpus():
            _held_pools = _pool_controller().limit(limits=_num_threads)


def _size_future_pools(n_threads):
    """Pools that have not started yet start with ``n_threads`` threads, unless the user sized them."""
    for var in LIBRARY_POOL_VARS:
        os.environ.setdefault(var, str(n_threads))


# --------------------------------------------------------- native pools
def _push_native():
    try:
        from ._core import threads as native
    except ImportError:  # the native module is not built (a docs build, say)
        return
    native.set_limit(get_num_threads())


def _openmp_setting():
    """The thread count OMP_NUM_THREADS asks for, or None when it is unset or not a positive count.

    Its value may list counts for nested levels ("4,2"); the first is the outer pool's.
    """
    first = os.environ.get(OPENMP_ENV_VAR, "").split(",")[0].strip()
    try:
        n_threads = int(first)
    except ValueError:
        return None
    return min(n_threads, MOST_THREADS) if n_threads > 0 else None


def _from_environment():
    global _num_threads
    own = os.environ.get(ENV_VAR)
    if own is None or own.strip() == "":
        _num_threads = _openmp_setting()
        _size_for_address_space()
        _push_native()
        return
    try:
        _num_threads = _checked(own, ENV_VAR)
    except KelvraError:
        import warnings

        warnings.warn(f"{ENV_VAR} should be a whole number of threads up to {MOST_THREADS:,}; every core is used.",
                      stacklevel=2)
        _num_threads = None
    if _num_threads is not None:
        # The package's own setting caps the pools it starts, as OMP_NUM_THREADS would.
        _size_future_pools(_num_threads)
    _size_for_address_space()
    _push_native()
    if _num_threads is not None:
        _hold_running_pools()


def _size_for_address_space():
    """Under an address-space limit, the library pools not yet started start no larger than it leaves room for.

    Sized before the native module (and numpy's BLAS with it) loads; a count
    the user gave the libraries stands.
    """
    fit = address_space_threads()
    if fit is not None:
        _size_future_pools(min(get_num_threads(), fit))


_from_environment()

__all__ = ["ENV_VAR", "MOST_THREADS", "OPENMP_ENV_VAR", "SMALL_WORK_ROWS", "available_cpus", "follows_thread_policy", "get_num_threads",
           "helper_threads", "limited_call", "limited_threads", "set_num_threads", "threads_for"]
