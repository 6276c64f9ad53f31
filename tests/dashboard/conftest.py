"""Headless dashboard testing: an output recorder and small data services.

ipywidgets' ``Output`` captures display only with a front end attached, and
outside a kernel an exception leaves ``with out:``.  The ``recorder`` fixture
makes output areas behave as they do in a notebook kernel: each area keeps the
list of what was displayed or printed into it, ``clear_output`` empties the
current area (with ``wait=True`` at the next output), and an exception raised
inside an area is recorded there and suppressed.  What is displayed outside
every area lands in ``recorder.top`` (the cell's own output).
"""

import html
import importlib.util
import io
import json
import re
import sys
from pathlib import Path
from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

from kelvra.workflow.records_service import DataAPI

_NOTICE = re.compile(r'class="kv-notification kv-(\w+)".*?<span>.*?</span>&nbsp;<span>(.*?)</span>', re.S)


class _AreaStream(io.TextIOBase):
    def __init__(self, recorder):
        self.recorder = recorder

    def write(self, text):
        if text.strip():
            self.recorder._append(text.strip())
        return len(text)


class Recorder:
    def __init__(self):
        self.top = []
        self._areas = {}
        self._pending_clear = set()
        self._stack = []
        self._saved_stdout = []

    # -- what the patched functions do
    def _current(self):
        return self._stack[-1] if self._stack else None

    def _append(self, obj):
        area = self._current()
        if area is None:
            self.top.append(obj)
            return
        if id(area) in self._pending_clear:
            self._pending_clear.discard(id(area))
            self._areas[id(area)] = []
        self._areas.setdefault(id(area), []).append(obj)

    def display(self, *objs, **kwargs):
        for obj in objs:
            self._append(obj)

    def clear_output(self, wait=False):
        area = self._current()
        if area is None:
            self.top.clear()
        elif wait:
            self._pending_clear.add(id(area))
        else:
            self._pending_clear.discard(id(area))
            self._areas[id(area)] = []

    def enter(self, area):
        self._stack.append(area)
        self._saved_stdout.append(sys.stdout)
        sys.stdout = _AreaStream(self)

    def exit(self, area, etype, evalue, tb):
        if etype is not None:
            self._append(evalue)
        sys.stdout = self._saved_stdout.pop()
        self._stack.pop()
        return True

    # -- what tests read
    def items(self, area):
        return list(self._areas.get(id(area), []))

    def notices(self, area=None):
        """(text, signal type) of every status line shown in ``area`` (or the cell)."""
        items = self.top if area is None else self.items(area)
        return [notice_of(item) for item in items if notice_of(item) is not None]

    def errors(self, area):
        return [item for item in self.items(area) if isinstance(item, BaseException)]


def notice_of(item):
    if isinstance(item, widgets.HTML):
        found = _NOTICE.search(item.value)
        if found:
            return html.unescape(found.group(2)), found.group(1)
    return None


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(widgets.Output, "__enter__", lambda self: rec.enter(self))
    monkeypatch.setattr(widgets.Output, "__exit__", lambda self, *exc: rec.exit(self, *exc))
    import ipywidgets.widgets.interaction as interaction

    import kelvra.utils.results as results

    monkeypatch.setattr(interaction, "clear_output", rec.clear_output)
    monkeypatch.setattr(results, "display", rec.display)
    for name, module in list(sys.modules.items()):
        if name.startswith("kelvra.dashboard.") or name == "kelvra.utils.page_output":
            for attr in ("display", "clear_output"):
                if hasattr(module, attr):
                    monkeypatch.setattr(module, attr, getattr(rec, attr))
    return rec


def walk(widget):
    """Every widget under ``widget`` (itself first), depth first."""
    yield widget
    for child in getattr(widget, "children", ()):
        yield from walk(child)


def find(widget, kind, **traits):
    """The widgets of ``kind`` under ``widget`` whose traits equal ``traits``."""
    return [w for w in walk(widget) if isinstance(w, kind)
            and all(getattr(w, k) == v for k, v in traits.items())]


def html_texts(items):
    return [item.value for item in items if isinstance(item, widgets.HTML)]


@pytest.fixture
def small_frame():
    """60 rows: three numbers in three clear blobs, one category, a numerical target "y"."""
    gen = np.random.default_rng(7)
    centres = np.repeat(np.array([[0.0, 0.0, 0.0], [5.0, 5.0, 0.0], [0.0, 5.0, 5.0]]), 20, axis=0)
    x = centres + gen.normal(scale=0.3, size=(60, 3))
    frame = pd.DataFrame(x, columns=["a", "b", "c"])
    frame["colour"] = gen.choice(["red", "green"], size=60)
    frame["y"] = x @ np.array([1.0, -2.0, 0.5]) + gen.normal(scale=0.1, size=60)
    return frame


@pytest.fixture
def data_api(small_frame):
    api = DataAPI()
    assert api.ingest(data=small_frame) is None
    return api


class RecordingService:
    """Wraps a service object, recording every method call with its keywords."""

    def __init__(self, inner):
        object.__setattr__(self, "_inner", inner)
        object.__setattr__(self, "calls", [])

    def __getattr__(self, name):
        value = getattr(self._inner, name)
        if callable(value):
            def call(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                return value(*args, **kwargs)
            return call
        return value

    def __setattr__(self, name, value):
        setattr(self._inner, name, value)

    def named(self, name):
        return [(args, kwargs) for called, args, kwargs in self.calls if called == name]


@pytest.fixture
def recording():
    return RecordingService


@pytest.fixture
def namespace():
    return SimpleNamespace


@pytest.fixture
def shown(monkeypatch):
    """The pages the experiment object opens, as if inside a notebook: kept, not displayed."""
    from kelvra import experiment
    from kelvra.dashboard import utils

    pages = []
    monkeypatch.setattr(utils, "is_jupyter_notebook", lambda: True)
    monkeypatch.setattr(experiment, "_show", pages.append)
    return pages


def _helper(name):
    # A helper beside this file, loaded from its path (the tests' folder is no package).
    location = importlib.util.spec_from_file_location(f"_kelvra_{name}_of_conftest",
                                                      Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def nine_card_notebook(tmp_path_factory):
    """A user's notebook of nine cards run once in a fresh kernel by Voila's executor, then the census of the
    widgets it left live taken in that kernel: (the notebook of the nine cards' cells as run, the output syncs
    sent back while they ran, the census as ``page_models.census`` reports it).

    The checks of what the cards sent back and of the models they left read the same run: a second kernel
    running the same cells with the same settings would only repeat it, a few processor-seconds.  The census
    cell runs after the last card, as ``census`` runs it, and what it would send back is not counted."""
    models, run = _helper("page_models"), _helper("page_notebook").run_notebook
    cards = list(models.NINE_CARD_CELLS)
    target = tmp_path_factory.mktemp("nine-card-census") / "census.json"
    with pytest.MonkeyPatch.context() as patch:
        notebook, sent = run(cards + [models.CENSUS % str(target)], patch)
    census = json.loads(target.read_text())
    notebook.cells = notebook.cells[:len(cards)]
    return notebook, [kind for index, kind in sent if index < len(cards)], census
