"""Distance correlation: the native engine beside the dcor package and plain numpy.

One column on each side (the dataset's "dcor" selection) uses the engine's
O(n log n) method; it is timed against the package's fast methods
("mergesort", "avl") and its default. Several columns use the engine's O(n^2)
pass over pairs in O(n) memory, timed against the package's default (n x n
matrices). The plain numpy computation builds two n x n matrices (3.2 GB each
at n = 20,000), so it and the package's n x n path run at n = 2,000 only.

Peak memory is measured in a fresh interpreter per computation: the peak
resident size during the call above the size before it (Linux /proc).

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_dcor.py
"""

import json
import os
import subprocess
import sys

import numpy as np

from _memory import restart_peak, status_kb
from _timing import best_time

SIZES = (2_000, 20_000)
NUMPY_LIMIT = 2_000
HERE = os.path.dirname(os.path.abspath(__file__))


def make_data(n, columns=1, seed=0):
    g = np.random.default_rng(seed)
    x = g.normal(size=(n, columns))
    y = np.sin(x).sum(axis=1) + x[:, 0] ** 2 + g.normal(size=n)
    return (x[:, 0] if columns == 1 else x), y


def numpy_dcor(x, y):
    """The textbook computation: double-centred n x n distance matrices."""

    def centred(v):
        v = v.reshape(len(v), -1)
        a = np.sqrt(((v[:, None, :] - v[None, :, :]) ** 2).sum(-1))
        return a - a.mean(0) - a.mean(1)[:, None] + a.mean()

    A, B = centred(x), centred(y)
    return np.sqrt((A * B).mean() / np.sqrt((A * A).mean() * (B * B).mean()))


def methods(columns):
    import dcor

    from kelvra.data.dcor import distance_correlation

    table = {"engine": distance_correlation}
    if columns == 1:
        table["dcor mergesort"] = lambda x, y: dcor.distance_correlation(x, y, method="mergesort")
        table["dcor avl"] = lambda x, y: dcor.distance_correlation(x, y, method="avl")
    table["dcor default"] = dcor.distance_correlation
    table["numpy n x n"] = numpy_dcor
    return table


def timed(fn, x, y, repeat):
    fn(x, y)  # compile / warm up
    best, value = best_time(lambda: fn(x, y), repeat)
    return best, float(value)


def runs_at(name, n, columns):
    return n <= NUMPY_LIMIT or not (name == "numpy n x n" or (columns > 1 and name == "dcor default"))


def extra_peak_mb(fn, x, y):
    """Peak resident memory of fn(x, y) above the resident size before it (Linux)."""
    before = status_kb("VmRSS")
    restart_peak()
    fn(x, y)
    return (status_kb("VmHWM") - before) / 1024


def peak_memory_mb(name, n, columns):
    """Extra peak resident memory of one computation, in a fresh interpreter."""
    code = f"""
import sys, json
sys.path.insert(0, {HERE!r})
import bench_dcor as b
fn = b.methods({columns})[{name!r}]
x, y = b.make_data({n}, {columns})
fn(x[:50], y[:50])
print(json.dumps(b.extra_peak_mb(fn, x, y)))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"memory run of {name} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    for columns in (1, 3):
        label = "1-D x and y" if columns == 1 else f"x of {columns} columns, 1-D y"
        for n in SIZES:
            x, y = make_data(n, columns)
            repeat = 5 if n <= NUMPY_LIMIT else 3
            results = {}
            for name, fn in methods(columns).items():
                if runs_at(name, n, columns):
                    results[name] = timed(fn, x, y, repeat)
            engine_time, engine_value = results["engine"]
            print(f"distance correlation, {label}, n = {n}: engine {engine_time:.4f} s (dCor {engine_value:.12f})")
            for name, (t, value) in results.items():
                if name != "engine":
                    print(f"    {name:15s} {t:.4f} s, ratio {t / engine_time:6.2f}x, "
                          f"|difference| {abs(value - engine_value):.1e}")
            for name in methods(columns):
                if not runs_at(name, n, columns):
                    print(f"    {name:15s} skipped: two {n} x {n} float64 matrices need "
                          f"{2 * n * n * 8 / 1e9:.1f} GB")
            fast = [name for name in ("dcor mergesort", "dcor avl", "dcor default") if name in results]
            if fast:
                best = min(fast, key=lambda k: results[k][0])
                print(f"    engine vs the package's fastest ({best}): "
                      f"{engine_time / results[best][0]:.2f}x its time (target <= 1.5x)")
    print("peak extra memory (MB) in a fresh interpreter:")
    # n = 2,000,000 shows the linear growth that a few MB at 20,000 hide
    for columns, n, name in [(1, 20_000, "engine"), (1, 20_000, "dcor mergesort"),
                             (1, 2_000_000, "engine"), (1, 2_000_000, "dcor mergesort"),
                             (3, 20_000, "engine"), (1, 2_000, "numpy n x n"), (3, 2_000, "dcor default")]:
        print(f"    {name:15s} {columns} column(s), n = {n}: {peak_memory_mb(name, n, columns):8.1f} MB")


if __name__ == "__main__":
    main()
