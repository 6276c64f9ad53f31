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


def test_single_model_pages_name_their_model_and_open_on_the_same_default(shown, small_frame, monkeypatch):
    from sklearn.linear_model import LinearRegression

    from kelvra import experiment

    names = []
    monkeypatch.setattr(experiment, "_show_model_name", names.append)
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame)
    exp.data_prepare(target="y", silent=True)
    x, y, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    # Only a registered model: every page opens on it (trained models would come first).
    assert exp.register(model=LinearRegression().fit(x, y), name="ols").msg is None
    for open_page in (exp.model_diagnose, exp.model_explain, exp.segmented_diagnose, exp.model_fairness):
        assert open_page() is None, open_page.__name__
    assert names == ["ols"] * 4 and len(shown) == 4
