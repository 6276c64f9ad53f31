"""HBOS's first fit in a new process, before and after its compiled helper is kept on disk.

Each line runs a fresh process: the first with an empty numba cache folder
(the helper is compiled), the next with the folder the first one filled.
Printed: the first fit's processor time in each, and their ratio.
Usage: python benchmarks/bench_hbos_first_fit.py [rows]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

PROBE = """
import sys, time
import numpy as np
from kelvra.data.outlier_detection import KvHBOS
X = np.random.default_rng(0).normal(size=(int(sys.argv[1]), 52))
start = time.process_time()
KvHBOS().fit(X)
print(time.process_time() - start)
"""


def first_fit_seconds(n_rows, cache):
    env = dict(os.environ, NUMBA_CACHE_DIR=cache, PYTHONPATH=str(Path(__file__).resolve().parents[1] / "src"))
    out = subprocess.run([sys.executable, "-c", PROBE, str(n_rows)], env=env, capture_output=True, text=True,
                         check=True)
    return float(out.stdout.split()[-1])


def main(n_rows=100_000):
    with tempfile.TemporaryDirectory() as cache:
        compiled = first_fit_seconds(n_rows, cache)
        kept = first_fit_seconds(n_rows, cache)
    print(f"HBOS first fit at {n_rows:,} x 52: compiled in the process {compiled:.2f} s, helper kept on disk "
          f"{kept:.2f} s of processor time, ratio {compiled / kept:.1f}x")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
