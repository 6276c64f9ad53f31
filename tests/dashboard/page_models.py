"""How many widgets a notebook of nine cards holds, and how large their state is.

Voila draws a notebook's widgets once every cell has run: its page asks the
kernel for the state of every live widget in one answer and reads it while
the cards look their widgets up.  A busy page reads a large answer slowly,
and the widget library gives a look-up only about two seconds.  This tool
runs the nine cards of a user's notebook in a real kernel (the package on its
path) and reports the live widgets by model, with the size of their state as
the kernel sends it (every trait) and as an embedding with defaults dropped.

Run as a script for the table::

    PYTHONPATH=src python tests/dashboard/page_models.py
"""

import importlib.util
import json
import tempfile
from pathlib import Path


def _page_messages():
    # The message counter beside this file, loaded from its path (the tests' folder is no package).
    location = importlib.util.spec_from_file_location("_kelvra_page_messages_of_models",
                                                      Path(__file__).resolve().parent / "page_messages.py")
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


_messages = _page_messages()
TABLE, KernelCounter = _messages.TABLE, _messages.KernelCounter

# A user's notebook of nine cards, each card a cell of its own, on the 600-row
# table of the message counts.
NINE_CARD_CELLS = [
    TABLE, "exp.data_summary()", "exp.data_prepare()", "exp.feature_select()", "exp.eda()", """
_ = exp.model_train(model=["glm", "xgb2"])
exp.model_train()""", "exp.segmented_diagnose()", """
_groups = dict(group_category=["region"], reference_group=["north"], protected_group=["south"])
_ = exp.model_fairness(model="glm", show="metrics", **_groups)
exp.model_fairness()""", """
_ = exp.model_fairness_compare(models=["glm", "xgb2"], show="metrics", **_groups)
exp.model_fairness_compare()""", "exp.model_diagnose()",
    "print('nine cards open from', kelvra.__file__)"]

# Run in the kernel after the cells: the live widgets' census, written to a file.
CENSUS = """
import collections as _c, json as _j
from ipywidgets.widgets.widget import _instances as _live, _remove_buffers as _rb
def _size(drop):
    states = {key: {"model_name": w._model_name, "model_module": w._model_module,
                    "model_module_version": w._model_module_version,
                    "state": _rb(w.get_state(drop_defaults=drop))[0]} for key, w in _live.items()}
    return len(_j.dumps(states, separators=(",", ":")))
def _shown():
    # What the output areas show (messages, tables, figures), kept in their state.
    return sum(len(_j.dumps(w.outputs, separators=(",", ":"))) for w in _live.values() if hasattr(w, "outputs"))
def _dangling():
    # Closed models a live widget refers to (children, layout, style...): the page would not find
    # them, and the kernel could not even write the live widgets' state.
    import ipywidgets as _w
    found = set()
    for w in list(_live.values()):
        for key in w.keys:
            value = getattr(w, key)
            for item in value if isinstance(value, (list, tuple)) else [value]:
                if isinstance(item, _w.Widget) and item.comm is None:
                    found.add(f"{w._model_name}.{key}: {item._model_name}")
    return sorted(found)
_lost = _dangling()
with open(%r, "w") as _f:
    _j.dump({"models": len(_live), "by_model": dict(_c.Counter(w._model_name for w in _live.values())),
             "bytes": -1 if _lost else _size(False), "bytes_without_defaults": -1 if _lost else _size(True),
             "bytes_shown": _shown(), "dangling": _lost}, _f)
"""


def census(cells=NINE_CARD_CELLS, paths=()):
    """{"models", "by_model", "bytes", "bytes_without_defaults", "bytes_shown", "dangling"} of the widgets
    live after ``cells`` ran; "bytes_shown" is the part of the state that is what the output areas show,
    "dangling" lists the models live widgets refer to that are not live (closed)."""
    kernel = KernelCounter(paths=paths)
    try:
        for code in cells:
            _counts, error = kernel.run(code)
            if error:
                raise RuntimeError(f"{code!r}: {error}")
        with tempfile.TemporaryDirectory() as folder:
            target = Path(folder) / "census.json"
            _counts, error = kernel.run(CENSUS % str(target))
            if error:
                raise RuntimeError(error)
            return json.loads(target.read_text())
    finally:
        kernel.close()


def main():
    source = Path(__file__).resolve().parents[2] / "src"
    result = census(paths=[source])
    print(f"{result['models']} widgets; state {result['bytes'] / 1000:.1f} kB as sent, "
          f"{result['bytes_without_defaults'] / 1000:.1f} kB with defaults dropped, "
          f"{result['bytes_shown'] / 1000:.1f} kB of it what the output areas show")
    for name, count in sorted(result["by_model"].items(), key=lambda item: -item[1]):
        print(f"  {name:<28}{count:>6}")


if __name__ == "__main__":
    main()
