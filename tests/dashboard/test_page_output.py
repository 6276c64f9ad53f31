"""Output areas keep what is shown in them in the kernel, and nothing goes back to it.

Voila's executor stands in for a front end while it runs a notebook: for an
``ipywidgets.Output`` that captures, it sends the area's outputs back on the
channel where it waits for the cell's reply, and on a busy machine that send
can leave the reply unseen for good.  These checks run real kernels through
nbclient, the executor Voila uses.
"""

import json

import pytest

from .page_notebook import run_notebook

# On the worker that runs the nine-card notebook for the model census too: one run serves both, and one
# worker imports nbformat and nbclient.
pytestmark = pytest.mark.xdist_group("nine-card-notebook")


def _printed(notebook, index=-1):
    return json.loads("".join(output["text"] for output in notebook.cells[index].outputs
                              if output.get("name") == "stdout"))


def test_what_an_area_shows_is_kept_in_its_outputs(monkeypatch):
    cells = ["""
import json, sys
import matplotlib.pyplot as plt
from IPython.display import HTML, clear_output, display
from kelvra.utils.page_output import OutputArea
areas = {name: OutputArea() for name in ("lines", "waited", "failed", "outer", "inner", "figure", "emptied")}
display(*areas.values())
with areas["lines"]:
    print("a")
    print("b", end="")
    display(HTML("<b>x</b>"))
    print("c", file=sys.stderr)
with areas["waited"]:
    display(HTML("old"))
    clear_output(wait=True)
with areas["waited"]:
    print("new")
with areas["failed"]:
    print("before")
    raise ValueError("shown, not raised")
with areas["outer"]:
    print("out 1")
    with areas["inner"]:
        display(HTML("in"))
    print("out 2")
with areas["figure"]:
    plt.plot([1, 2])
    plt.show()
with areas["emptied"]:
    print("gone")
areas["emptied"].clear_output()
from kelvra.utils.kernel_capture import Muted
mute = Muted()
with mute:
    print("dropped")
    display(HTML("dropped"))
try:
    with mute:
        raise KeyError("goes on")
except KeyError:
    went_on = True
# In a callback (a click on a page on screen) the front end captures, as for any Output.
clicked = OutputArea()
cell = get_ipython().get_parent()
get_ipython().set_parent({**cell, "header": {**cell["header"], "msg_type": "comm_msg", "msg_id": "a-click"}})
try:
    with clicked:
        captured_by = clicked.msg_id
finally:
    get_ipython().set_parent(cell)
""", """
def brief(output):
    kind = output["output_type"]
    if kind == "stream":
        return [output["name"], output["text"]]
    if kind == "error":
        return ["error", output["ename"], output["evalue"]]
    return sorted(output["data"])
print(json.dumps({**{name: [brief(o) for o in area.outputs] for name, area in areas.items()}, "went on": went_on, "captured by": captured_by}))
"""]
    notebook, sent = run_notebook(cells, monkeypatch)
    shown = _printed(notebook)
    assert shown == {
        "lines": [["stdout", "a\nb"], ["text/html", "text/plain"], ["stderr", "c\n"]],
        "waited": [["stdout", "new\n"]],
        "failed": [["stdout", "before\n"], ["error", "ValueError", "shown, not raised"]],
        "outer": [["stdout", "out 1\nout 2\n"]],
        "inner": [["text/html", "text/plain"]],
        "figure": [["image/png", "text/plain"]],
        "emptied": [],
        "went on": True,
        "captured by": "a-click",
    }
    # The cell itself showed only the areas: nothing shown inside one, or muted, leaked out.
    first = notebook.cells[0].outputs
    assert [output["output_type"] for output in first] == ["display_data"] * 7
    assert sent == []


def test_a_bound_view_draws_again_on_each_change_without_a_sync_back(monkeypatch):
    cells = ["""
import json
import ipywidgets as widgets
from kelvra.dashboard.utils import bind_output
choice = widgets.IntSlider(value=1, min=0, max=5)
area = bind_output(lambda n: print("n =", n), {"n": choice})
display(area)
first = [o["text"] for o in area.outputs]
choice.value = 4
print(json.dumps([first, [o["text"] for o in area.outputs]]))
"""]
    notebook, sent = run_notebook(cells, monkeypatch)
    assert _printed(notebook) == [["n = 1\n"], ["n = 4\n"]]
    assert sent == []


def test_the_nine_card_notebook_sends_nothing_back_while_it_runs(nine_card_notebook):
    notebook, sent, _census = nine_card_notebook
    assert "nine cards open" in "".join(o.get("text", "") for o in notebook.cells[-1].outputs)
    # Before, each card's messages, tables and figures came back as ~80 updates on the shell channel.
    assert sent == []
    # One widget a cell: a card shows no box or bar of its own beside it.
    views = [sum("application/vnd.jupyter.widget-view+json" in o.get("data", {}) for o in cell.outputs)
             for cell in notebook.cells[1:-1]]
    assert views == [1] * 9, views


def test_outside_a_kernel_an_area_is_a_plain_output(capsys):
    from kelvra.utils.page_output import OutputArea

    area = OutputArea()
    with area:
        print("to the terminal")
    assert capsys.readouterr().out == "to the terminal\n"
    assert area.outputs == ()
    with pytest.raises(ValueError):
        with area:
            raise ValueError("not swallowed outside a kernel")
