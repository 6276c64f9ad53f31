"""Progress of long calls: a widget bar in notebooks, a text line when asked, nothing otherwise; always closed;
an interrupt stops a long native call at once."""

import _thread
import contextlib
import signal
import sys
import threading
import time

import matplotlib.pyplot as plt
import numpy as np
import pytest

from kelvra.exceptions import KelvraError
from kelvra.utils import progress


@pytest.fixture(autouse=True)
def no_shell_left_behind():
    """A widget bar made outside a kernel makes IPython's global shell (ipywidgets formats its
    display data with it): a later test would then run "inside IPython". Drop one made here."""
    had_shell = _ipython_shell_made()
    yield
    if not had_shell and _ipython_shell_made():
        from IPython.core.interactiveshell import InteractiveShell

        InteractiveShell.clear_instance()


def _ipython_shell_made():
    if "IPython" not in sys.modules:
        return False
    from IPython.core.interactiveshell import InteractiveShell

    return InteractiveShell.initialized()


@pytest.fixture
def mode():
    held = progress.get_progress()
    yield progress.set_progress
    progress.set_progress(held)


@pytest.fixture
def bars(monkeypatch):
    """Pretend to run in a notebook kernel; record every bar shown and whether it was closed."""
    shown = []

    class Bar:
        def __init__(self, total, description):
            self.total, self.description, self.value, self.closed = total, description, 0, False
            self.labels = []
            shown.append(self)

        def step(self):
            self.value += 1

        def describe(self, description):
            self.labels.append(description)

        def close(self):
            self.closed = True

    monkeypatch.setattr(progress, "_in_kernel", lambda: True)
    monkeypatch.setattr(progress, "_WidgetBar", Bar)
    return shown


class _Displays:
    """``display`` in a kernel: records what is shown, and what each shown output is updated to."""

    def __init__(self):
        self.shown, self.updates = [], []

    def __call__(self, obj, display_id=None):
        self.shown.append(obj)
        return _Handle(self.updates) if display_id else None


class _Handle:
    def __init__(self, updates):
        self.updates = updates

    def update(self, obj, raw=False):
        self.updates.append((obj, raw))


@pytest.mark.parametrize("in_kernel, chosen, widget, text", [
    (True, "auto", True, False),
    (False, "auto", False, False),
    (False, "always", False, True),
    (True, "always", True, False),
    (True, "never", False, False),
    (False, "never", False, False),
])
def test_modes(monkeypatch, capsys, mode, in_kernel, chosen, widget, text):
    displays = _Displays()
    displayed = displays.shown
    monkeypatch.setattr(progress, "_in_kernel", lambda: in_kernel)
    monkeypatch.setattr(progress, "display", displays)
    mode(chosen)
    with progress.Progress(6, "Work") as bar:
        bar.step()
        line = capsys.readouterr().err
        shown = bar.bar._bar if widget else None
    assert bool(displayed) == widget
    if widget:
        assert shown.value == 1 and shown.max == 6
    assert ("Work: 1/6" in line) == text
    if text:
        # The line is wiped when the call ends.
        assert capsys.readouterr().err.strip("\r ") == ""


def test_a_closed_bar_leaves_no_output_naming_it(monkeypatch, mode):
    displays = _Displays()
    monkeypatch.setattr(progress, "_in_kernel", lambda: True)
    monkeypatch.setattr(progress, "display", displays)
    mode("auto")
    with progress.Progress(6, "Work") as bar:
        widget = bar.bar._bar
        (area,) = displays.shown
        (shown,) = area.outputs
        assert shown["data"]["application/vnd.jupyter.widget-view+json"]["model_id"] == widget.model_id
        assert displays.updates == []
    # The area stays open and empty (an output area that held it still names it); only the bar is
    # closed, and the cell's own output becomes an empty one, which names no widget.
    assert area.outputs == () and area.comm is not None and widget.comm is None
    assert displays.updates == [({"text/plain": ""}, True)]


def test_unknown_mode_is_refused(mode):
    with pytest.raises(KelvraError, match="mode should be one of auto, always and never"):
        mode("sometimes")


def test_short_loops_show_nothing_and_bars_close_however_the_loop_ends(bars):
    assert list(progress.tracked(range(3), "Short")) == [0, 1, 2]
    assert bars == []
    with pytest.raises(RuntimeError):
        for item in progress.tracked(range(10), "Failing"):
            if item == 4:
                raise RuntimeError("boom")
    for item in progress.tracked(range(10), "Broken off"):
        if item == 2:
            break
    assert [(b.description, b.value, b.closed) for b in bars] == [("Failing", 4, True), ("Broken off", 2, True)]
    with progress.busy("One call"):
        pass
    assert bars[-1].description == "One call" and bars[-1].closed


def test_run_interruptibly_returns_and_raises(monkeypatch):
    assert progress.run_interruptibly(lambda a, b=0: a + b, 2, b=3) == 5
    with monkeypatch.context() as patched:
        # Where no thread can be started (an address-space limit), the call runs in the caller's.
        def no_thread(self):
            raise RuntimeError("can't start new thread")

        patched.setattr(progress.threading.Thread, "start", no_thread)
        assert progress.run_interruptibly(lambda a, b=0: a + b, 2, b=3) == 5
    with pytest.raises(ZeroDivisionError):
        progress.run_interruptibly(lambda: 1 / 0)


def _interrupt_soon():
    # As a Ctrl-C reaches the main thread: through Python's SIGINT handler, whichever thread the
    # operating system would pick.
    timer = threading.Timer(0.2, _thread.interrupt_main, (signal.SIGINT,))
    timer.start()
    return timer


@pytest.fixture
def plain_interrupts():
    """Python's own SIGINT handler for the test: a Spark context started earlier in this worker leaves
    its own (which asks the stopped context to cancel its jobs first)."""
    held = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, held)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
def test_an_interrupt_stops_the_caller_while_the_long_call_runs(plain_interrupts):
    finished, release = threading.Event(), threading.Event()

    def long_call():
        # Runs until the test lets it end: a loaded machine may deliver the interrupt late.
        release.wait(60)
        finished.set()

    _interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            progress.run_interruptibly(long_call)
        assert not finished.is_set()
    finally:
        release.set()


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
def test_rcit_selection_shows_its_tests_and_stops_on_an_interrupt(monkeypatch, bars, plain_interrupts):
    from kelvra.data import selection
    from kelvra.data.causality import rcit

    gen = np.random.default_rng(0)
    X = gen.normal(size=(80, 4))
    y = X[:, 0] + 0.1 * gen.normal(size=80)
    record = selection.select_by_rcit(list("abcd"), X, y, 0.05, [], 20, 2, 0)
    assert "a" in record["selected_features"]
    assert bars and all(bar.closed for bar in bars) and bars[0].description == "RCIT 1/2" and bars[0].value == 4

    tests_run, release = [], threading.Event()

    def slow_test(*args, **kwargs):
        # Runs until the test lets it end: a loaded machine may deliver the interrupt late.
        tests_run.append(1)
        if len(tests_run) == 1:
            release.wait(60)
        return 0.0, 0.0

    monkeypatch.setattr(rcit, "rcit_test", slow_test)
    _interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            selection.select_by_rcit(list("abcd"), X, y, 0.05, [], 20, 2, 0)
        assert tests_run == [1] and bars[-1].closed
    finally:
        release.set()


def test_permutation_importance_counts_its_features_on_a_bar(bars):
    from sklearn.linear_model import Ridge

    from kelvra.explainer import PFI

    X = np.random.default_rng(0).normal(size=(60, 6))
    PFI(Ridge().fit(X, X @ np.arange(6.0)), n_repeats=2).fit(X, X @ np.arange(6.0))
    assert [(bar.description, bar.total, bar.value, bar.closed) for bar in bars] == [("PFI", 6, 6, True)]


@pytest.mark.parametrize("features, drawn", [(20, []), (201, [("Drawing the SHAP figure", True)])])
def test_a_shap_figure_of_many_features_shows_a_bar_while_it_is_drawn(bars, features, drawn):
    from sklearn.linear_model import Ridge

    from kelvra.explainer import SHAP

    X = np.random.default_rng(0).normal(size=(12, features))
    explainer = SHAP(estimator=Ridge().fit(X, X[:, 0]), sample_size=12).fit(X)
    record = explainer.global_explain_data(None)
    del bars[:]
    for plot_type in ("bar", "beeswarm"):
        plt.close(explainer.plot_shap(record, plot_type=plot_type))
    # The bar chart draws its leading features only, quickly whatever the width: the beeswarm alone shows a bar.
    assert [(bar.description, bar.closed) for bar in bars] == drawn


@pytest.mark.parametrize("ending", [None, RuntimeError, KeyboardInterrupt])
def test_a_ticking_bar_shows_the_running_time_and_closes_however_the_call_ends(bars, ending):
    with pytest.raises(ending) if ending else contextlib.nullcontext():
        with progress.ticking("Fit", interval=0.02):
            time.sleep(0.15)
            if ending:
                raise ending
    (bar,) = bars
    assert bar.description == "Fit" and bar.closed and bar.value == 0
    assert bar.labels and set(bar.labels) == {"Fit 0:00"}
    # No label is written once the bar is closed.
    count = len(bar.labels)
    time.sleep(0.06)
    assert len(bar.labels) == count


def test_a_ticking_text_line_is_wiped_at_the_end(mode, capsys):
    mode("always")
    with progress.ticking("Long fit", interval=0.02):
        time.sleep(0.1)
    err = capsys.readouterr().err
    assert "Long fit 0:00: 0/1" in err and err.endswith("\r") and err.split("\r")[-2].strip() == ""
    assert progress._clock(75.9) == "1:15"


def test_an_ebm_fit_in_worker_processes_shows_its_running_time(bars, monkeypatch):
    from kelvra.models import EBMRegressor
    from kelvra.models import ebm as ebm_module

    X = np.random.default_rng(0).normal(size=(300, 3))
    alone = EBMRegressor(interactions=1, outer_bags=2, max_rounds=30).fit(X, X[:, 0] * X[:, 1])
    assert alone.booster_.get_params()["n_jobs"] == 1
    # Two worker processes, as for any table with enough boosting to pay for them.
    monkeypatch.setattr(ebm_module, "get_num_threads", lambda: 2)
    monkeypatch.setattr(ebm_module, "PARALLEL_BAG_WORK", 0)
    bars.clear()
    model = EBMRegressor(interactions=1, outer_bags=2, max_rounds=30).fit(X, X[:, 0] * X[:, 1])
    assert [(bar.description, bar.total, bar.closed) for bar in bars] == [("EBM fit", 1, True)]
    assert model.booster_.get_params()["n_jobs"] == 2 and model.booster_.get_params()["callback"] is None
    # The bags are seeded: the same model as when boosted one after the other.
    np.testing.assert_array_equal(model.predict(X), alone.predict(X))
