import resource

import pytest

from kelvra.utils import memory


def fake_files(monkeypatch, files):
    monkeypatch.setattr(memory, "_read", lambda path: files.get(path))
    monkeypatch.setattr(resource, "getrlimit", lambda kind: (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


@pytest.mark.parametrize("files, expected", [
    # The machine's free memory alone.
    ({"/proc/meminfo": "MemTotal: 100 kB\nMemAvailable: 64 kB\n"}, 64 * 1024),
    # A version 2 control group of the process, tighter than the machine.
    ({"/proc/meminfo": "MemAvailable: 64 kB\n", "/proc/self/cgroup": "0::/job\n",
      "/sys/fs/cgroup/job/memory.max": "50000\n", "/sys/fs/cgroup/job/memory.current": "20000\n"}, 30000),
    # A version 2 group without a limit, and a version 1 group with one.
    ({"/proc/meminfo": "MemAvailable: 64 kB\n", "/sys/fs/cgroup/memory.max": "max\n",
      "/sys/fs/cgroup/memory.current": "5\n"}, 64 * 1024),
    ({"/proc/meminfo": "MemAvailable: 64 kB\n", "/proc/self/cgroup": "4:memory:/box\n0::/\n",
      "/sys/fs/cgroup/memory/box/memory.limit_in_bytes": "9000\n",
      "/sys/fs/cgroup/memory/box/memory.usage_in_bytes": "1000\n"}, 8000),
    # Version 1 writes "no limit" as a huge number; a group over its limit has no room left.
    ({"/proc/meminfo": "MemAvailable: 64 kB\n", "/sys/fs/cgroup/memory/memory.limit_in_bytes": str(2**63),
      "/sys/fs/cgroup/memory/memory.usage_in_bytes": "1000"}, 64 * 1024),
    ({"/sys/fs/cgroup/memory.max": "100", "/sys/fs/cgroup/memory.current": "150"}, 0),
    ({}, None),
])
def test_available_memory_is_the_tightest_limit_told(monkeypatch, files, expected):
    fake_files(monkeypatch, files)
    assert memory.available_memory() == expected


def test_the_address_space_limit_counts_the_process_size(monkeypatch):
    fake_files(monkeypatch, {"/proc/self/statm": "1000 10 0 0 0 0 0"})
    monkeypatch.setattr(resource, "getrlimit", lambda kind: (5 * 2**20, resource.RLIM_INFINITY))
    page = memory.os.sysconf("SC_PAGE_SIZE")
    assert memory.available_memory() == 5 * 2**20 - 1000 * page
    assert [memory.gigabytes_text(n) for n in (0, 12 * 2**20, int(0.8 * 2**30), 3 * 2**30)] == \
        ["1 MB", "12 MB", "0.8 GB", "3.0 GB"]


@pytest.mark.parametrize("shape, dtype, order", [((3, 5), "float32", "F"), ((0, 4), "float64", "C"),
                                                 ((70_000, 3), "float64", "F"), ((40_000, 9), "float32", "C")])
def test_mapped_empty_is_an_empty_array_of_that_shape_and_layout(shape, dtype, order):
    import numpy as np

    array = memory.mapped_empty(shape, dtype=dtype, order=order)
    assert array.shape == shape and array.dtype == np.dtype(dtype) and array.flags.writeable
    assert array.flags.f_contiguous if order == "F" else array.flags.c_contiguous
    array[...] = np.arange(array.size, dtype=dtype).reshape(shape)
    np.testing.assert_array_equal(array, np.arange(array.size, dtype=dtype).reshape(shape))
    # Its slices of rows are known as such, as those of any array.
    from kelvra.utils.row_sources import first_row_within

    assert first_row_within(array[2:3], array) == (2 if shape[0] else None)


def test_a_large_mapped_array_goes_back_to_the_system_when_let_go():
    import os

    import numpy as np

    def resident():
        with open("/proc/self/statm") as handle:
            return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    # A freed block of this size makes the C allocator keep blocks below it for itself.
    np.ones(20 * 2**20 // 8).sum()
    array = memory.mapped_empty((2**20,), dtype="float64")  # 8 MiB
    array[:] = 1.0
    before = resident()
    del array
    assert before - resident() > 6 * 2**20


def test_a_frozen_mapped_array_is_kept_as_it_is_and_a_writable_one_is_not():
    import numpy as np

    from kelvra.data.model_cache import frozen_in_place, unchangeable

    array = memory.mapped_empty((2**18,), dtype="float64")
    assert isinstance(array.base, __import__("mmap").mmap)  # over a mapping of its own
    assert not unchangeable(array) and not unchangeable(array[10:20])
    frozen_in_place(array)
    assert unchangeable(array) and unchangeable(array[10:20])
    assert not unchangeable(np.frombuffer(bytearray(16)))  # a writable buffer of someone else's


def test_a_forked_process_writing_into_a_mapped_array_leaves_the_parents_as_it_was():
    import os

    import numpy as np

    array = memory.mapped_empty((2**18,), dtype="float64")
    array[:] = 1.0
    child = os.fork()
    if child == 0:
        array[:] = 2.0
        os._exit(0)
    os.waitpid(child, 0)
    assert (array == 1.0).all()


def test_a_system_file_is_read_whole_and_a_missing_one_is_none(tmp_path):
    # Longer than one read of the file: every part is kept, in order; nothing is left open.
    text = "".join(f"line {k}: {'x' * (k % 97)}\n" for k in range(4000))
    path = tmp_path / "big"
    path.write_text(text)
    open_before = len(memory.os.listdir("/proc/self/fd"))
    assert memory._read(str(path)) == text
    assert memory._read(str(tmp_path / "missing")) is None
    assert memory._read(str(tmp_path)) is None  # a folder
    assert len(memory.os.listdir("/proc/self/fd")) == open_before
