"""No box of a page sizes itself to the content of an output area.

Voila and JupyterLab lay an output out as a full-width CSS table: a box as wide
as its content ("max-content") around one measures a million pixels, and a
note shown in it runs off the page.  Every page of an experiment is opened,
every tab of its cards shown, and each box that holds an output is checked.
"""

import ipywidgets as widgets

import kelvra

from .test_stale_pages import PAGES, actions, frame, reachable


def _outputs_under(box, recorder):
    return any(isinstance(item, widgets.Output) for item in reachable(box, recorder) if item is not box)


def test_no_box_around_an_output_is_as_wide_as_its_content(shown, recorder):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame(0))
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=["glm", "tree"])
    exp.model_fairness(model="glm", show="metrics", metric="SMD", group_category=["sex"], reference_group=["F"],
                       protected_group=["M"])
    found = set()

    def check(name, page):
        for box in reachable(page, recorder):
            if isinstance(box, widgets.Box) and "max-content" in str(box.layout.min_width) \
                    and _outputs_under(box, recorder):
                found.add((name, box.layout.width, box.layout.min_width))

    for name, (open_page, _) in PAGES.items():
        open_page(exp)
        page = shown[-1]
        check(name, page)
        # Each tab in turn: a card shows one page at a time.
        for tabs in [w for w in reachable(page, recorder) if isinstance(w, widgets.ToggleButtons)]:
            for _ in tabs.options:
                actions(tabs)[0]()
                check(name, page)
    assert found == set()
