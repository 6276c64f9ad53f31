"""Memory and process helpers shared by the benchmark scripts (Linux).

The name does not start with ``bench_`` so that ``make bench`` does not run it
as a benchmark; the scripts import it as ``from _memory import ...``.
"""

import json
import os
import subprocess
import sys
import threading
import time


def rss():
    """Resident memory of this process, in bytes."""
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def status_kb(field):
    """A field of /proc/self/status in kB ("VmRSS", "VmHWM")."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found")


def restart_peak():
    """The kernel's peak resident size (VmHWM) restarts from the present size."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


class Peak:
    """Peak resident memory above the start while the block runs, sampled every few milliseconds."""

    def __enter__(self):
        self.start, self.peak, self._stop = rss(), rss(), threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        self._clock = time.perf_counter()
        return self

    def _watch(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, rss())

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self._clock
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss())
        self.mb = (self.peak - self.start) / 1e6


def in_fresh_interpreter(script, *args):
    """The JSON that ``script --measure *args`` prints last, run in a fresh interpreter.

    The child runs in the script's folder: a relative PYTHONPATH (PYTHONPATH=src) is made absolute, so that
    it imports the same package as this process, not the installed one.
    """
    paths = [os.path.abspath(path) for path in os.environ.get("PYTHONPATH", "").split(os.pathsep) if path]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    out = subprocess.run([sys.executable, os.path.abspath(script), "--measure", *map(str, args)],
                         capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(script)), env=env)
    if out.returncode:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def answered_as_child(argv, measure):
    """In the child (``--measure case side rows``): print ``measure(case, side, rows)`` as JSON, return True."""
    if argv[:1] != ["--measure"]:
        return False
    print(json.dumps(measure(argv[1], argv[2], int(argv[3]))))
    return True


def cases_and_sizes(argv, cases, sizes):
    """The cases (``--case NAME`` picks one) and row counts (the numbers given) the command line asks for."""
    picked = [argv[argv.index("--case") + 1]] if "--case" in argv else list(cases)
    return picked, [int(a) for a in argv if a.isdigit()] or list(sizes)


def first_call(call):
    """Seconds of ``call()`` and its peak resident memory above the memory held before it, in MB (2**20)."""
    before = status_kb("VmRSS")
    restart_peak()  # the peak is the call's
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    return seconds, (status_kb("VmHWM") - before) / 1024
