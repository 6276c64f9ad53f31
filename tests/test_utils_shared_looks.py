"""Layouts and styles shared by the dashboards' widgets, and the widgets a user makes beside them."""

import ipywidgets as widgets
import pytest

from kelvra.utils.shared_looks import (change_look, changed_look, inert_widget, is_shared, shared_layout,
                                       shared_style, sharing_looks)


def test_widgets_made_while_sharing_share_their_looks_and_the_users_keep_their_own():
    with sharing_looks():
        with sharing_looks():  # nested, as a callback inside a page
            first, second = widgets.HTML("a"), widgets.HTML("b")
        third = widgets.Dropdown(options=["x"], style={"description_width": "initial"})
        fourth = widgets.Dropdown(options=["y"], style={"description_width": "initial"})
        button = widgets.Button(layout=shared_layout(width="auto"))
    assert first.layout is second.layout and is_shared(first.layout) and first.style is second.style
    assert third.style is fourth.style and third.style.description_width == "initial"
    assert third.layout is first.layout and button.layout is shared_layout(width="auto")
    # Outside, ipywidgets' own defaults are back: a user's widgets are theirs to change.
    mine, other = widgets.HTML("c"), widgets.Dropdown(options=["z"], style={"description_width": "initial"})
    assert mine.layout is not first.layout and not is_shared(mine.layout) and not is_shared(other.style)
    mine.layout.width = "10px"
    assert first.layout.width is None and "make_dynamic_default" not in vars(widgets.DOMWidget.layout)


@pytest.mark.parametrize("look, model, change", [
    ("layout", lambda: shared_layout(width="auto"), {"visibility": "hidden"}),
    ("style", lambda: shared_style(widgets.widgets.widget_description.DescriptionStyle, description_width="initial"),
     {"description_width": "100px"}),
])
def test_a_shared_model_never_changes_and_a_change_takes_another(look, model, change):
    one, two = widgets.Dropdown(options=["a"], **{look: model()}), widgets.Dropdown(options=["a"], **{look: model()})
    name, value = next(iter(change.items()))
    with pytest.raises(AttributeError, match="shared"):
        setattr(getattr(one, look), name, value)
    before = getattr(two, look).get_state()
    change_look(one, look, **change)
    assert getattr(one, look) is not getattr(two, look) and is_shared(getattr(one, look))
    assert getattr(getattr(one, look), name) == value and getattr(two, look).get_state() == before
    # The settings kept beside the change.
    if look == "layout":
        assert one.layout.width == "auto" and one.layout is shared_layout(width="auto", visibility="hidden")
    # A model of the widget's own is changed in place.
    own = widgets.Layout(width="1px")
    assert changed_look(own, height="2px") is own and (own.width, own.height) == ("1px", "2px")


def test_a_closed_shared_model_or_widget_is_made_anew():
    layout = shared_layout(width="123px")
    layout.close()
    again = shared_layout(width="123px")
    assert again is not layout and again.comm is not None and again.width == "123px"
    made = []
    spacer = inert_widget(("test spacer", 1), lambda: made.append(1) or widgets.Box())
    assert inert_widget(("test spacer", 1), lambda: made.append(1) or widgets.Box()) is spacer and made == [1]
    spacer.close()
    assert inert_widget(("test spacer", 1), lambda: widgets.Box()) is not spacer
