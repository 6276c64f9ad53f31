"""How much more memory this process can get, read from what the system tells.

A notebook kernel runs under up to three limits: the machine's free memory,
the memory limit of its control group (a container or a job's slice) and the
address-space limit of the process (``ulimit -v``). Work that would allocate
past the tightest of them is refused in words before it allocates, instead of
failing half-way with a ``MemoryError``.

``mapped_empty`` makes a large array whose memory goes back to the system as
soon as it is let go.
"""

import mmap
import os
import resource
from contextlib import contextmanager

import numpy as np

from ..exceptions import KelvraError

_CGROUP_ROOT = "/sys/fs/cgroup"


def _read(path):
    # Read raw and decoded at once: a text file object (its buffer and decoder) costs as much as the read of
    # a small system file, and every explained view asks for the free memory a few times.
    try:
        handle = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        chunks = []
        while chunk := os.read(handle, 65536):
            chunks.append(chunk)
        return b"".join(chunks).decode()
    except OSError:
        return None
    finally:
        os.close(handle)


def _system_available():
    text = _read("/proc/meminfo")
    for line in (text or "").splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return None


def _cgroup_room():
    """The control group's limit less its usage (version 2, else version 1); None without a limit."""
    own, own_v1 = "", ""
    for line in (_read("/proc/self/cgroup") or "").splitlines():
        _, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if controllers == "":
            own = path.strip().lstrip("/")
        elif "memory" in controllers.split(","):
            own_v1 = path.strip().lstrip("/")
    for folder in dict.fromkeys([os.path.join(_CGROUP_ROOT, own), _CGROUP_ROOT]):
        limit, used = _read(os.path.join(folder, "memory.max")), _read(os.path.join(folder, "memory.current"))
        if limit is not None and used is not None:
            return None if limit.strip() == "max" else int(limit) - int(used)
    for folder in dict.fromkeys([os.path.join(_CGROUP_ROOT, "memory", own_v1), os.path.join(_CGROUP_ROOT, "memory")]):
        limit = _read(os.path.join(folder, "memory.limit_in_bytes"))
        used = _read(os.path.join(folder, "memory.usage_in_bytes"))
        if limit is not None and used is not None:
            # Version 1 writes "no limit" as a huge number.
            return None if int(limit) >= 2**60 else int(limit) - int(used)
    return None


def _address_space_room():
    """The address-space limit less the process's present size; None without a limit."""
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    statm = _read("/proc/self/statm")
    if limit == resource.RLIM_INFINITY or statm is None:
        return None
    return limit - int(statm.split()[0]) * os.sysconf("SC_PAGE_SIZE")


def available_memory():
    """Bytes this process can still allocate: the least of the limits the system tells (None when none does)."""
    rooms = []
    for read in (_system_available, _cgroup_room, _address_space_room):
        try:
            room = read()
        except (ValueError, OSError):
            room = None
        if room is not None:
            rooms.append(max(int(room), 0))
    return min(rooms) if rooms else None


def gigabytes_text(n_bytes):
    """``n_bytes`` as "0.8 GB" (one decimal), or "12 MB" below a tenth of a gigabyte."""
    if n_bytes < 0.1 * 2**30:
        return f"{max(round(n_bytes / 2**20), 1)} MB"
    return f"{n_bytes / 2**30:,.1f} GB"


def memory_refusal(what, needed, fix, free=None):
    """The words refusing ``what`` (a noun phrase), which needs ``needed`` bytes more; ``fix`` says what to change."""
    room = "which this session could not get" if free is None else f"{gigabytes_text(free)} is free"
    return KelvraError(f"{what} needs about {gigabytes_text(needed)} more memory; {room}: {fix}.")


def refuse_beyond_memory(what, needed, fix):
    """Refuse in words, before anything is allocated, work that needs more memory than this process can get."""
    free = available_memory()
    if free is not None and needed > free:
        raise memory_refusal(what, needed, fix, free)


@contextmanager
def within_memory(what, needed, fix):
    """The block, refused first when ``needed`` bytes are not free; a ``MemoryError`` on the way
    (an estimate that fell short, memory taken meanwhile) gets the same words."""
    refuse_beyond_memory(what, needed, fix)
    try:
        yield
    except MemoryError:
        raise memory_refusal(what, needed, fix) from None


__all__ = ["available_memory", "gigabytes_text", "mapped_empty", "memory_refusal", "refuse_beyond_memory",
           "within_memory"]


# Arrays of at least this many bytes that ``mapped_empty`` gives in a mapping of their own.
_MAPPED_BYTES = 2 ** 20


def mapped_empty(shape, dtype="float64", order="C"):
    """``np.empty(shape, dtype, order=order)``; one of at least ``_MAPPED_BYTES`` in its own memory mapping.

    A mapping goes back to the system when the array is let go. The C allocator puts blocks of a size that
    it has seen freed before (up to 32 MiB) among the memory it keeps instead, where a block the size of a
    table's rows stays resident after it is freed and the arrays made after it (a prediction's blocks)
    are placed elsewhere: the rows a model trains on would stay counted beside everything made after them.
    """
    dtype = np.dtype(dtype)
    n_bytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    if n_bytes < _MAPPED_BYTES:
        return np.empty(shape, dtype=dtype, order=order)
    # A private mapping, as the C allocator's own: a forked process writes into a copy of its pages, never into
    # the parent's array (an anonymous mapping is shared by default). The array over the mapping itself (its
    # base): its slices of rows are views of it, as of np.empty's.
    mapping = mmap.mmap(-1, n_bytes, flags=mmap.MAP_PRIVATE)
    return np.ndarray(shape, dtype=dtype, buffer=mapping, order=order)
