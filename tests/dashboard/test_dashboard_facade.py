"""The facade's calls without arguments open the dashboard pages inside a notebook."""

import ipywidgets as widgets

import kelvra


def test_data_pages_open_without_arguments(shown, recorder, small_frame):
    exp = kelvra.Experiment()
    assert exp.data_loader() is None
    chooser = shown[-1]
    assert "Upload new data" in chooser.children[0].options and "Select Data" == chooser.children[0].value
    assert exp.data_loader(data=small_frame).msg is None
    assert exp.data_summary() is None and isinstance(shown[-1].children[1], widgets.Tab)
    assert exp.data_prepare() is None and "card" in shown[-1]._dom_classes
    assert exp.data_api.data_prepared


def test_calls_with_arguments_stay_ordinary(shown, small_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame)
    assert exp.data_summary(silent=True).data["Shape"] == (60, 5)
    assert exp.data_prepare(target="y", silent=True).msg is None
    assert shown == []
