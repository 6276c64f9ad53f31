"""The README's blocks run as a notebook, headless, as ``make demo`` runs the quick start.

Each statement of the README's Python blocks is its own cell, all of them in
order in one fresh kernel, so every call's result ends a cell the way a user
runs it; each figure and table must reach the output once.
"""

import ast
import functools
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tokenize
from pathlib import Path
from queue import Empty

import pytest

import kelvra

ROOT = Path(__file__).resolve().parents[2]
# The kernel imports the same kelvra as these tests: the built sources in a
# developer's checkout, the installed package in a clean one.
PACKAGE_PARENT = Path(kelvra.__file__).resolve().parents[1]


def section_cells(heading):
    """The statements of the first Python block under ``heading`` in the README, one cell each."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index(heading):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    lines = code.splitlines()
    return ["\n".join(lines[node.lineno - 1:node.end_lineno]) for node in ast.parse(code).body]


def tour_cells():
    return section_cells("## A short tour")


def readme_cells():
    """The statements of every Python block of the README, in order, one cell each; the Spark
    section (it needs Java) has a test of its own."""
    text = (ROOT / "README.md").read_text()
    spark = text.index("## Tables too large for pandas")
    end = text.index("\n## ", spark + 1)
    cells = []
    for block in re.finditer(r"```python\n(.*?)```", text, re.S):
        if spark <= block.start() < end:
            continue
        code = block.group(1)
        lines = code.splitlines()
        cells += ["\n".join(lines[node.lineno - 1:node.end_lineno]) for node in ast.parse(code).body]
    return cells


def figures_and_tables(outputs):
    figures = tables = 0
    for output in outputs:
        data = output.get("data", {})
        figures += "image/png" in data
        html = data.get("text/html", "")
        figures += html.count("<img")
        tables += html.count("<table")
    return figures, tables


# A kernel that has used less than a second of CPU (its own and its children's)
# over this long while a cell runs is not working: on a starved machine a busy
# kernel still gets its share of a core. The kernel is then ended, and the
# notebook runs again in a new one.
STALL_SECONDS = 120
STALL_CPU_SECONDS = 1.0


def _cpu_seconds(pid):
    """CPU time of a process and its children, living or ended; None once it is gone."""
    import psutil

    try:
        process = psutil.Process(pid)
        total = sum(process.cpu_times()[:4])  # user, system and the ended children's
        for child in process.children(recursive=True):
            try:
                total += sum(child.cpu_times()[:2])
            except psutil.Error:
                pass
        return total
    except psutil.Error:
        return None


def _stack(pid):
    """The kernel's Python stack (py-spy, where installed): where it waits."""
    spy = shutil.which("py-spy") or shutil.which("py-spy", path=str(Path(sys.executable).parent))
    if spy is None:
        return ""
    done = subprocess.run([spy, "dump", "--pid", str(pid)], capture_output=True, text=True, timeout=60)
    return done.stdout[-6000:] + done.stderr[-500:]


def _watch_for_stall(client, finished):
    """End the kernel if it sits idle while a cell waits for it; True when it did."""
    last, idle_since = None, time.monotonic()
    while not finished.wait(5):
        process = getattr(getattr(client.km, "provisioner", None), "process", None)
        if process is None or client.code_cells_executed == 0:
            last, idle_since = None, time.monotonic()
            continue
        used = _cpu_seconds(process.pid)
        if used is None:
            return False
        if last is None or used - last >= STALL_CPU_SECONDS:
            last, idle_since = used, time.monotonic()
        elif time.monotonic() - idle_since > STALL_SECONDS:
            print(f"kernel {process.pid} idle for {STALL_SECONDS} s at cell {client.code_cells_executed}:\n"
                  + _stack(process.pid), file=sys.stderr)
            process.kill()
            return True
    return False


# How long the client's wait for a cell's reply polls the shell channel at a time.
REPLY_POLL_SECONDS = 1.0


@functools.cache
def _client_class():
    """An async kernel client whose wait for a reply polls its shell channel a second at a time.

    nbclient answers the kernel's Output widgets on the shell channel while it
    waits on that channel for the cell's reply. Seen on two busy cores: the
    reply arrived while an answer was sent, its arrival went unnoticed, and the
    client waited on a channel with a message to read (the kernel idle, the
    cell run). Each new poll looks at the channel first, so a reply is read
    within a second however its arrival was signalled.
    """
    from jupyter_client.asynchronous import AsyncKernelClient
    from jupyter_client.channels import AsyncZMQSocketChannel
    from traitlets import Type

    class ShellChannel(AsyncZMQSocketChannel):
        async def get_msg(self, timeout=None):
            deadline = None if timeout is None else time.monotonic() + timeout
            while True:
                left = REPLY_POLL_SECONDS if deadline is None else max(0.0, deadline - time.monotonic())
                try:
                    return await super().get_msg(timeout=min(REPLY_POLL_SECONDS, left))
                except Empty:
                    if deadline is not None and time.monotonic() >= deadline:
                        raise

    class Client(AsyncKernelClient):
        shell_channel_class = Type(ShellChannel)

    return Client


def run_notebook(cells, attempts=2):
    """Run ``cells`` in a fresh kernel; once more in another kernel if the first one stalled."""
    # Imported here, not at collection: nbformat's schema checks take seconds
    # to load, which every test worker would pay for tests that one of them runs.
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    jupyter_client = pytest.importorskip("jupyter_client")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(PACKAGE_PARENT),
                                                                    os.environ.get("PYTHONPATH")])))
    env.pop("MPLBACKEND", None)  # the kernel's own notebook backend, as in a user's notebook
    for attempt in range(attempts):
        notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(source) for source in cells])
        # Unix sockets, not TCP ports picked free and bound later (another process
        # can take one between the two when many kernels start at once).
        runtime = tempfile.mkdtemp(prefix="kv-nb-")
        kernel = jupyter_client.AsyncKernelManager(kernel_name="python3", transport="ipc",
                                                   connection_file=os.path.join(runtime, "kernel.json"),
                                                   client_factory=_client_class())
        client = nbclient.NotebookClient(notebook, km=kernel, timeout=600, kernel_name="python3")
        finished = threading.Event()
        stalled = []
        watch = threading.Thread(target=lambda: stalled.append(_watch_for_stall(client, finished)), daemon=True)
        watch.start()
        try:
            client.execute(env=env, cwd=str(ROOT))
            return notebook
        except nbclient.exceptions.DeadKernelError:
            finished.set()
            watch.join()
            if not stalled[0] or attempt == attempts - 1:
                raise
        finally:
            finished.set()
            watch.join()
            shutil.rmtree(runtime, ignore_errors=True)


@pytest.fixture(scope="module")
def executed_tour():
    # Every block as written, in order, in one fresh kernel: the tour, then the blocks after it.
    cells = readme_cells()
    assert cells[:len(tour_cells())] == tour_cells() and len(cells) > len(tour_cells())
    return run_notebook(cells)


def test_each_figure_and_table_of_the_tour_is_shown_once(executed_tour):
    shown = {}
    for cell in executed_tour.cells:
        assert not [o for o in cell.outputs if o.get("output_type") == "error"], cell.source
        shown[cell.source] = figures_and_tables(cell.outputs)
    by_call = {source.split("show=")[-1].split(",")[0].strip('")') if "show=" in source else source.split("(")[0]:
               counts for source, counts in shown.items()}
    # A figure drawn by the service, and its table, appear once each.
    assert by_call["frailzone"] == (1, 1), [(o.get("output_type"), list(o.get("data", {}))) for c in executed_tour.cells if "frailzone" in c.source for o in c.outputs]
    assert by_call["robustness_perf"] == (1, 1)
    # The tables that the summary and preparation display are not repeated by their results.
    assert by_call["exp.data_summary"] == (0, 2)  # numerical and categorical attributes
    assert by_call["exp.data_prepare"][1] == 1
    assert all(figures <= 1 for figures, _ in shown.values()), shown


HELD_STATE = """held = (list(exp.dataset.excluded_feature), exp.dataset.train_idx.copy(),
        list(exp.dataset.feature_names), list(exp.model_api.training_record),
        list(exp.model_api.registered_pipeline))"""

STATE_CHECK = """import numpy as np
assert exp.dataset.excluded_feature == held[0] == ["X9"], exp.dataset.excluded_feature
assert np.array_equal(exp.dataset.train_idx, held[1])
assert list(exp.dataset.feature_names) == held[2]
assert list(exp.model_api.training_record) == held[3]
assert list(exp.model_api.registered_pipeline) == held[4] == ["xgb2"]
assert exp.model_diagnose(model="xgb2", show="accuracy_table").msg is None
print("state kept")"""


def test_running_cells_again_and_opening_the_summary_page_keep_the_work():
    cells = tour_cells()
    again = [cell for cell in cells if cell.startswith(("exp.data_prepare(", "exp.model_train("))]
    assert len(again) == 2
    notebook = run_notebook(cells + [HELD_STATE] + again
                            + ["exp.data_summary()", "exp.data_prepare()", STATE_CHECK])
    errors = [(cell.source, output.get("evalue")) for cell in notebook.cells for output in cell.outputs
              if output.get("output_type") == "error"]
    assert not errors
    assert "state kept" in "".join(output.get("text", "") for output in notebook.cells[-1].outputs)


def _written_value(source):
    """The value written after a cell's last line, as its comment, when the comment is a Python literal."""
    comments = [token.string for token in tokenize.generate_tokens(io.StringIO(source).readline)
                if token.type == tokenize.COMMENT]
    try:
        return ast.literal_eval(comments[-1].lstrip("#").strip()) if comments else None
    except (ValueError, SyntaxError):
        return None


@pytest.mark.spark
@pytest.mark.xdist_group("spark")  # beside the other Spark tests: one JVM starting at a time
def test_the_spark_example_shows_the_values_written_after_its_lines(monkeypatch):
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Java is needed for a Spark session")
    pytest.importorskip("pyspark")
    # The kernel's JVM lives half a minute: most of its processor time went to compiling hot code at the
    # top tier and collecting garbage on several threads (the test took 52 s of processor time, 35 s so).
    monkeypatch.setenv("JAVA_TOOL_OPTIONS", " ".join(filter(None, [
        os.environ.get("JAVA_TOOL_OPTIONS"), "-XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:CICompilerCount=1"])))
    notebook = run_notebook(section_cells("## Tables too large for pandas"))
    checked = 0
    for cell in notebook.cells:
        assert not [o for o in cell.outputs if o.get("output_type") == "error"], cell.source
        written = _written_value(cell.source)
        if written is None:
            continue
        shown = [o["data"]["text/plain"] for o in cell.outputs if o.get("output_type") == "execute_result"]
        assert shown and ast.literal_eval(shown[0]) == written, (cell.source, shown)
        checked += 1
    # Every load of the example says what it loaded.
    assert checked == sum("data_loader(" in cell.source for cell in notebook.cells) == 6
