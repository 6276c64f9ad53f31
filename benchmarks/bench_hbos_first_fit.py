"""HBOS's first fit in a new process: its compiled helper kept on disk or not, beside pyod's own HBOS.

Each measure runs a fresh process:
- kelvra, helper not kept: pyod's helper compiled in the process, as without a cache;
- kelvra, empty cache folder: compiled in the process and saved;
- kelvra, the folder the run before filled: the helper loaded from disk;
- pyod's HBOS on the whole matrix: its first fit (which compiles) and its second.
Printed: wall and processor seconds of each, and the ratios that matter.
Usage: python benchmarks/bench_hbos_first_fit.py [rows]
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

PROBE = """
import json, sys, time
import numpy as np
X = np.random.default_rng(0).normal(size=(int(sys.argv[1]), 52))

def timed(fit):
    wall, processor = time.perf_counter(), time.process_time()
    fit()
    return [time.perf_counter() - wall, time.process_time() - processor]

if sys.argv[2] == "pyod":
    from pyod.models.hbos import HBOS
    print(json.dumps([timed(lambda: HBOS().fit(X)), timed(lambda: HBOS().fit(X))]))
else:
    from kelvra import _numba_cache
    from kelvra.data.outlier_detection import KvHBOS
    if sys.argv[2] == "uncached":
        _numba_cache.keep_compiled = lambda module, name: None
    print(json.dumps([timed(lambda: KvHBOS().fit(X)), timed(lambda: KvHBOS().fit(X))]))
"""


def fits(n_rows, mode, cache):
    """[[wall, processor] of the first fit, the same of the second] in a fresh process."""
    env = dict(os.environ, NUMBA_CACHE_DIR=cache, PYTHONPATH=str(Path(__file__).resolve().parents[1] / "src"))
    out = subprocess.run([sys.executable, "-c", PROBE, str(n_rows), mode], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(n_rows=100_000):
    with tempfile.TemporaryDirectory() as cache, tempfile.TemporaryDirectory() as unused:
        uncached = fits(n_rows, "uncached", unused)
        filled = fits(n_rows, "kelvra", cache)
        kept = fits(n_rows, "kelvra", cache)
        pyod = fits(n_rows, "pyod", unused)
    print(f"HBOS at {n_rows:,} x 52, seconds (wall / processor):")
    for label, (first, second) in [("kelvra, helper compiled in the process", uncached),
                                   ("kelvra, empty cache (compiled, saved)", filled),
                                   ("kelvra, helper kept on disk", kept),
                                   ("pyod's HBOS", pyod)]:
        print(f"  {label:<40} first fit {first[0]:5.2f} / {first[1]:5.2f}   second fit "
              f"{second[0]:5.2f} / {second[1]:5.2f}")
    print(f"first fit, compiled against kept: {uncached[0][0] / kept[0][0]:.1f}x wall, "
          f"{uncached[0][1] / kept[0][1]:.1f}x processor")
    print(f"first fit kept against pyod's second fit: {kept[0][0] / pyod[1][0]:.2f}x wall; "
          f"against pyod's first fit: {kept[0][0] / pyod[0][0]:.2f}x wall")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
