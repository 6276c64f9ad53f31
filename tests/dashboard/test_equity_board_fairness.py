"""The single-model fairness dashboard over the real fairness service of small trained models.

The service runs for real (a logistic regression, a ridge regression) behind
a recording proxy, so the tests see the exact keywords each page sends and
the service's own answers, refusals included.  A figure the service shows is
recorded as the figure entry of the area that is current, as a notebook shows it.
"""

import importlib
from types import SimpleNamespace

import ipywidgets as widgets
import matplotlib.figure
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from pandas.io.formats.style import Styler
from sklearn.linear_model import LogisticRegression, Ridge

import kelvra
from kelvra.dashboard.component import form_columns
from kelvra import experiment
from kelvra.dashboard import equity_board, utils
from kelvra.utils.number_format import data_decimals
from kelvra.dashboard.equity_board import ONE_REFERENCE_A_COLUMN, FairnessPanel
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult
from kelvra.workflow.equity_service import _binning
from kelvra.workflow.equity_service.equity_service import FairnessAPI

from .conftest import RecordingService, find, notice_of, walk

FIGURE = matplotlib.figure.Figure


def credit_frame(task, n=400, seed=0):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({"age": gen.uniform(18, 80, n), "income": gen.uniform(2e4, 9e4, n),
                          "sex": gen.choice(["F", "M"], n), "race": gen.choice(["A", "B", "C"], n),
                          "w_ref": gen.uniform(0, 1, n), "w_pro": gen.uniform(0, 1, n)})
    signal = (frame.age - 50) / 10 + (frame.income - 5e4) / 2e4 + (frame.sex == "M") + gen.normal(size=n)
    frame["y"] = (signal > 0).astype(int) if task == "classification" else signal
    return frame


def trained_pipeline(frame, task):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type=task, silent=True)
    model = LogisticRegression() if task == "classification" else Ridge()
    assert exp.model_train(model=model, name="m").msg is None
    return exp, exp.model_api.custom_model_dict["m"]


@pytest.fixture(scope="module")
def pipelines():
    return {task: trained_pipeline(credit_frame(task), task)[1] for task in ("classification", "regression")}


@pytest.fixture
def figures(recorder, monkeypatch):
    """Every figure a service shows lands as a Figure entry in the current area."""
    from kelvra.utils import figures as shown_figures

    monkeypatch.setattr(shown_figures, "in_jupyter_kernel", lambda: True)
    monkeypatch.setattr(shown_figures, "_display", recorder.display)
    return recorder


@pytest.fixture
def service(pipelines):
    return RecordingService(FairnessAPI(pipelines["classification"], original_scale=True))


@pytest.fixture
def reg_service(pipelines):
    return RecordingService(FairnessAPI(pipelines["regression"], original_scale=True))


def kinds(items):
    named = []
    for item in items:
        if isinstance(item, FIGURE):
            named.append("figure")
        elif isinstance(item, Styler):
            named.append("table")
        elif notice_of(item) is not None:
            named.append("notice")
        elif isinstance(item, BaseException):
            named.append("error")
        else:
            named.append(type(item).__name__)
    return named


def tables(items):
    return [item.data for item in items if isinstance(item, Styler)]


# The output width of a 1000 px window with JupyterLab's file browser open: a
# figure drawn wider is shown scaled down, its tick labels a few pixels high.
PAGE_OUTPUT_PX = 560


def assert_drawn_for_the_page(items):
    widths = [item.get_size_inches()[0] * item.dpi for item in items if isinstance(item, FIGURE)]
    assert widths and max(widths) <= PAGE_OUTPUT_PX, widths


class Setting:
    """The setting page's widgets, reached by their place in the page."""

    def __init__(self, page):
        self.page = page
        response, group_row, delete_row = (form_columns(page.children[i]) for i in (2, 6, 8))
        self.favorable_class = response[1].children[0]
        self.threshold = response[4].children[0]
        self.threshold_label = response[3].children[0]
        self.column = group_row[1].children[0]
        self.group_box, self.chooser_area = group_row[3].children
        self.add = group_row[5].children[0]
        self.remove_index = delete_row[1].children[0]
        self.delete = delete_row[3].children[0]
        self.air_output = page.children[10]
        if len(page.children) == 15:
            self.metric = page.children[14].children[0].children[1]
            self.compare_output = page.children[14].children[1].children[0]

    def chooser(self, recorder):
        (form,) = self.group_box.children
        return SimpleNamespace(children=tuple(form_columns(form)))

    def choose(self, recorder, column, reference, protected):
        self.column.value = column
        row = self.chooser(recorder)
        if column == "By Weights":
            row.children[0].children[0].value = reference[1]
            row.children[3].children[0].value = reference[0]
            row.children[6].children[0].value = protected
        else:
            row.children[1].children[0].value = reference
            row.children[4].children[0].value = protected
        self.add.click()


# ---------------------------------------------------------------- module and construction
@pytest.mark.parametrize("installed, old", [("1.2.4", True), ("1.3.5", True), ("1.4.0", False), ("2.0.3", False)])
def test_old_pandas_flag_follows_the_installed_version(monkeypatch, installed, old):
    monkeypatch.setattr(pd, "__version__", installed)
    try:
        assert importlib.reload(equity_board).pd_old_version is old
    finally:
        monkeypatch.undo()
        importlib.reload(equity_board)


def test_tables_hide_their_index_and_escape_user_text(monkeypatch):
    frame = pd.DataFrame({"<b>c</b>": ["<img src=x onerror=window.__xss=1>"], "AIR": [0.123456789]})
    html = equity_board._styled(frame, {"AIR": "{:,.6f}", "missing": "{:.2f}"}).to_html()
    assert "&lt;b&gt;c&lt;/b&gt;" in html and "&lt;img" in html and "<img" not in html
    assert "0.123457" in html and "row0" not in html.split("<tbody>")[1].split("<td")[0]
    # A wide fairness table scrolls in its own box, its first column kept in view.
    assert 'class="kv-wide-table"' in html and "overflow-x:auto" in html
    assert "tr > :first-child {\n  position: sticky;\n  left: 0;" in html

    calls = []

    class OldStyler:
        def format(self, *args, **kwargs):
            calls.append("format")
            return self

        def hide_index(self):
            calls.append("hide_index")
            return self

        def set_table_attributes(self, attributes):
            calls.append("set_table_attributes")
            return self

        def set_table_styles(self, styles, overwrite=True):
            calls.append("set_table_styles")
            return self

        def set_uuid(self, uuid):
            calls.append("set_uuid")
            return self

        data = pd.DataFrame({"a": [1]})

    monkeypatch.setattr(equity_board, "pd_old_version", True)
    equity_board._styled(SimpleNamespace(style=OldStyler()), {})
    assert calls == ["format", "hide_index", "set_table_attributes", "set_uuid", "set_table_styles"]


def fake_service(columns=("a", "b"), meta=None):
    dataset = SimpleNamespace(scoring={"ACC": None}, columns=list(columns),
                              meta_info=meta or {c: "numerical" for c in columns})
    pipeline = SimpleNamespace(dataset=dataset, get_feature_names=lambda: list(columns)[:-1],
                               get_feature_types=lambda: ["numerical"] * (len(columns) - 1))
    return SimpleNamespace(pipeline=pipeline)


@pytest.mark.parametrize("platform, sizes", [("colab", ("38%", "18%")), ("Colab", ("45%", "1%")),
                                             ("", ("45%", "1%")), (None, ("45%", "1%")),
                                             ("jupyter", ("45%", "1%"))])
def test_construction_stores_the_settings_and_adjusts_the_notebook(monkeypatch, platform, sizes):
    steps = []
    monkeypatch.setattr(equity_board, "expand_colab_cell_height", lambda p: steps.append(("colab", p)))
    monkeypatch.setattr(equity_board, "is_jupyter_notebook", lambda: True)
    monkeypatch.setattr(equity_board, "expand_notebook_scroll", lambda: steps.append("scroll"))
    svc = fake_service()
    panel = FairnessPanel(svc, platform=platform, use_solas=True)
    assert (panel.widget_size, panel.space_size) == sizes
    assert steps == [("colab", platform), "scroll"]
    assert panel.columns is svc.pipeline.dataset.columns and panel.feature_names == ["a"]
    assert list(panel.metric_dict.items()) == [("AIR", "AIR"), ("Precision Ratio", "Precision"),
                                               ("Recall Ratio", "Recall"), ("SMD", "SMD")]
    assert list(panel.default_dict) == ["AIR", "Precision Ratio", "Recall Ratio", "SMD", "Odds Ratio", "RSMD"]
    assert panel.default_dict["SMD"] == 30 and isinstance(panel.default_dict["RSMD"], int)
    assert panel.default_dict["Odds Ratio"] == 0.68 and panel.group_changed is False
    other = FairnessPanel(svc)
    assert other.metric_dict is not panel.metric_dict and other.default_dict is not panel.default_dict

    monkeypatch.setattr(equity_board, "is_jupyter_notebook", lambda: False)
    steps.clear()
    FairnessPanel(svc)
    assert steps == [("colab", "jupyter")]
    with pytest.raises(KelvraError, match="fairness service"):
        FairnessPanel()
    assert steps == [("colab", "jupyter")]


def test_private_value_helpers():
    mixed = pd.Series(["b", np.nan, "a", 2, "b", 1.5, None])
    assert equity_board._distinct_values(mixed) == [1.5, 2, "a", "b"]
    assert equity_board._distinct_values(pd.Series(["b", "a", "b", "c"])) == ["a", "b", "c"]
    # True beside 1 and False beside 0 are levels of their own (as the dataset codes them), whatever comes first.
    for order in ([True, 1, "a", False, 0, 1.0], [0, 1.0, "a", 1, False, True]):
        offered = equity_board._distinct_values(pd.Series(order, dtype=object))
        assert [(type(v), v) for v in offered] == [(int, 0), (bool, False), (int, 1), (bool, True), (str, "a")] \
            or [(type(v), v) for v in offered] == [(int, 0), (bool, False), (float, 1.0), (bool, True), (str, "a")]
    for value, decimals, text in [(12.3456, 2, "12.35"), (3.0, 1, "3.0"), (55210.0, 0, "55210"),
                                  (-0.004, 2, "0.00"), (-0.004, 3, "-0.004")]:
        assert equity_board._readout(value, decimals) == text
    assert equity_board._slider_step(0, 50) == 0.5
    assert equity_board._slider_step(7.0, 7.0) == pytest.approx(7e-6) and equity_board._slider_step(0, 0) == 1.0
    # An outside model without scikit-learn tags says what it is through ``_estimator_type``.
    assert equity_board._is_regressor(SimpleNamespace(_estimator_type="regressor")) is True
    assert equity_board._is_regressor(SimpleNamespace()) is False
    assert equity_board._is_regressor(Ridge()) and not equity_board._is_regressor(LogisticRegression())


# ---------------------------------------------------------------- setting page
def test_the_favourable_class_is_offered_with_the_label_it_stands_for(figures):
    frame = credit_frame("classification", n=120)
    frame["y"] = np.where(frame["y"] == 1, "denied", "approved")
    service = RecordingService(FairnessAPI(trained_pipeline(frame, "classification")[1], original_scale=True))
    chosen = Setting(FairnessPanel(service).pair_panel()).favorable_class
    assert chosen.options == (('0 ("approved")', 0), ('1 ("denied")', 1)) and chosen.value == 1
    assert chosen.label == '1 ("denied")'


def test_setting_page_for_a_classifier_and_for_a_regressor(figures, service, reg_service):
    panel = FairnessPanel(service)
    page = panel.pair_panel()
    setting = Setting(page)
    assert len(page.children) == 15 and form_columns(page.children[6])[1].children[0] is setting.column
    # The target is no group category; the chooser starts on the last other column.
    assert "y" not in setting.column.options
    assert setting.column.options[-2:] == ("w_pro", "By Weights") and setting.column.value == "w_pro"
    assert setting.favorable_class.options == (0, 1) and setting.favorable_class.value == 1
    assert setting.threshold.value == 0.5 and setting.threshold.layout.visibility is None
    # The first column is numerical: the class choosers wait for a categorical pick.
    assert find(page, widgets.Dropdown, options=()) != []
    assert (service.favorable_class, service.favorable_threshold) == (1, 0.5)
    table = tables(figures.items(setting.air_output))
    assert len(table) == 1 and list(table[0].columns) == ["Group Index", "Group Category", "Reference Group",
                                                          "Protected Group"] and table[0].empty
    assert setting.remove_index.options == () and figures.items(setting.compare_output) == []
    assert service.named("data_comparing") == []
    setting.favorable_class.value = 0
    assert service.favorable_class == 0

    reg_page = Setting(FairnessPanel(reg_service).pair_panel())
    target = reg_service.get_df()["y"].astype(float)
    assert reg_page.favorable_class.options == ("lower", "higher") and reg_page.favorable_class.value == "higher"
    assert reg_page.threshold.value == round(float(np.median(target)), 6)
    assert reg_page.threshold.layout.visibility == "hidden" and reg_page.threshold_label.layout.visibility == "hidden"
    assert reg_service.favorable_class == 1
    reg_page.favorable_class.value = "lower"
    assert reg_service.favorable_class == 0 and reg_service.favorable_threshold == reg_page.threshold.value


def test_group_chooser_follows_the_column(figures, service):
    setting = Setting(FairnessPanel(service).pair_panel())
    sliders = setting.chooser(figures)
    ref, pro = sliders.children[1].children[0], sliders.children[4].children[0]
    order = []
    ref.observe(lambda change: order.append(change["name"]), names=["min", "max"])

    setting.column.value = "sex"
    row = setting.chooser(figures)
    assert [c.layout.width for c in row.children] == ["80px", "30%", "10px", "80px", "30%"]
    assert row.children[1].children[0].options == ("F", "M") and row.children[1].children[0].value == "F"

    setting.column.value = "age"
    ages = service.get_df()["age"]
    # Ages 18.4 to 79.8: a round step of 0.5 from ends on its grid that take in every age.
    assert (ref.min, ref.max, ref.value, pro.step) == (18.0, 80.0, (18.0, 80.0), 0.5)
    assert ref.min <= ages.min() and ref.max >= ages.max()
    assert order == ["max", "min"]            # 18..80 lies above the 0..1 range of "y"
    readout = setting.chooser(figures).children[1].children[1]
    # A step of 0.5 reads apart at one decimal.
    assert readout.value == '<p style="margin-top: -5px">18.0 - 80.0</p>'
    ref.value = (20.0, 30.0)
    assert readout.value.endswith(">20.0 - 30.0</p>")

    setting.column.value = "income"
    incomes = service.get_df()["income"]
    assert_round_range(ref, incomes)
    assert readout.value.endswith(f">{ref.min:.0f} - {ref.max:.0f}</p>")
    # One read-out per slider, kept across redraws: a widget whose text changes, no output area.
    assert setting.chooser(figures).children[1].children[1] is readout and isinstance(readout, widgets.HTML)
    order.clear()
    setting.column.value = "w_ref"
    assert order == ["min", "max"]

    setting.column.value = "By Weights"
    row = setting.chooser(figures)
    assert row.children[0].children[0].placeholder == "Category Name"
    assert [c.layout.width for c in row.children] == ["120px", "10px", "70px", "20%", "10px", "70px", "20%"]


@pytest.mark.parametrize("first, then", [("w_pro", "age"), ("age", "w_ref"), ("income", "age"), ("w_ref", "w_pro")])
def test_sliders_move_to_a_new_column_without_clamping_on_the_way(figures, service, first, then):
    # The front end receives every bound as it changes: had a bound ever left
    # the value outside, the value would change twice (clamped, then set).
    setting = Setting(FairnessPanel(service).pair_panel())
    setting.column.value = first
    ref = setting.chooser(figures).children[1].children[0]
    values = []
    ref.observe(lambda change: values.append(change["new"]), names="value")
    setting.column.value = then
    column = service.get_df()[then]
    assert values == [(ref.min, ref.max)]
    assert_round_range(ref, column)


def assert_round_range(slider, column):
    """The slider's ends take in the column, on the grid of a round step a hundredth of the range or finer."""
    step = slider.step
    mantissa = step / 10 ** np.floor(np.log10(step))
    assert min(abs(mantissa - m) for m in (1, 2, 5)) < 1e-9, step
    assert step <= (column.max() - column.min()) / 100 + 1e-12 or step == 10.0 ** -data_decimals(column)
    for end in (slider.min, slider.max):
        assert abs(end / step - round(end / step)) < 1e-6, (end, step)
    assert slider.min <= column.min() < slider.min + step and slider.max - step < column.max() <= slider.max


@pytest.mark.parametrize("values, step, ends", [
    ([18.397, 79.827], 0.5, (18.0, 80.0)),          # 0.61 a hundredth: 0.5
    ([0.0047, 0.9723], 0.005, (0.0, 0.975)),
    ([20080.0, 89548.0], 500.0, (20000.0, 90000.0)),
    ([1.0, 2.0, 5.0], 1.0, (1.0, 5.0)),              # whole numbers: a step of 1, no finer
    ([1.16, 1.84], 0.01, (1.16, 1.84)),              # two decimals: 0.01, no finer; ends on the grid stay
    ([7.0, 7.0], 7e-6, (7.0, 7.0)),                  # a single value: a small step, no grid
])
def test_range_sliders_step_on_round_values(values, step, ends):
    values = np.asarray(values)
    got = equity_board._round_step(values.min(), values.max(), values)
    assert got == pytest.approx(step)
    assert equity_board._on_step_grid(values.min(), values.max(), got) == pytest.approx(ends)


def test_adding_and_deleting_pairs(figures, service, monkeypatch):
    panel = FairnessPanel(service)
    setting = Setting(panel.pair_panel())
    setting.choose(figures, "sex", "F", "M")
    assert service.named("add_reference")[-1][1] == {"column": "sex", "reference": "F"}
    assert service.named("add_protected")[-1][1] == {"column": "sex", "protected": "M"}
    assert kinds(figures.items(setting.air_output)) == ["table", "notice"]
    assert figures.notices(setting.air_output) == [('Added group pair 0 of "sex": reference F, protected M.', "info")]
    assert tables(figures.items(setting.air_output))[0]["Reference Group"].tolist() == ["F"]
    # ipywidgets keeps no selection when options replace an empty list: the page selects the first.
    assert setting.remove_index.options == (0,) and setting.remove_index.value == 0
    assert panel.group_changed is True
    assert kinds(figures.items(setting.compare_output)) == ["figure"]
    assert_drawn_for_the_page(figures.items(setting.compare_output))
    # The study's own view: the distances read no favourable response, and the page shows the call's notes.
    assert service.named("model_fairness") == [((), {"show": "data_comparing", "distance_metric": "PSI",
                                                     "figsize": equity_board._distance_figsize(1, panel.feature_names)})]
    # Drawing every pair's distance chart is slow; later comparisons draw a plain figure.
    from kelvra.utils.figures import new_figure, show_figure

    monkeypatch.setattr(service.fairness, "plot_marginal_distance",
                        lambda result, figsize=None, caption=None: show_figure(new_figure(axes=False)) and None)

    # A different reference for a column that has pairs: the pairs stay listed above the notice,
    # nothing is registered.
    before = len(service.named("add_reference"))
    setting.choose(figures, "sex", "M", "F")
    assert figures.notices(setting.air_output) == [(ONE_REFERENCE_A_COLUMN, "info")]
    assert kinds(figures.items(setting.air_output)) == ["table", "notice"]
    assert tables(figures.items(setting.air_output))[0]["Reference Group"].tolist() == ["F"]
    assert len(service.named("add_reference")) == before and setting.remove_index.options == (0,)

    # Numerical ranges: the full ranges overlap; disjoint ones register a second pair.
    setting.choose(figures, "age", (18.0, 80.0), (18.0, 80.0))
    assert any(message.startswith("Overlapped group range. The protected group") and kind == "error"
               for message, kind in figures.notices(setting.air_output))
    setting.choose(figures, "age", (20.0, 40.0), (60.0, 80.0))
    assert tables(figures.items(setting.air_output))[0]["Reference Group"].tolist()[-1] == "20.0<=age<40.0"
    # The same reference again adds the second protected group, with no refusal shown; a range is known
    # by its bounds, so 25..40 is another reference.
    setting.choose(figures, "age", (20.0, 40.0), (45.0, 55.0))
    assert kinds(figures.items(setting.air_output)) == ["table", "notice"]
    assert tables(figures.items(setting.air_output))[0]["Protected Group"].tolist()[-1] == "45.0<=age<55.0"
    # A second range pair refused: the three pairs stay listed and the DEL choice stays where it was.
    setting.remove_index.value = 2
    setting.choose(figures, "age", (25.0, 40.0), (45.0, 55.0))
    assert figures.notices(setting.air_output) == [(ONE_REFERENCE_A_COLUMN, "info")]
    assert kinds(figures.items(setting.air_output)) == ["table", "notice"]
    assert tables(figures.items(setting.air_output))[0]["Protected Group"].tolist() == \
        ["M", "60.0<=age<=79.82701601893109", "45.0<=age<55.0"]
    assert setting.remove_index.options == (0, 1, 2) and setting.remove_index.value == 2

    # The comparison is bound once: one redraw per metric change, whatever the clicks.
    compare_calls = len(service.named("model_fairness"))
    setting.metric.value = "KS"
    assert len(service.named("model_fairness")) == compare_calls + 1
    # The categories' KS reads as the study says it does, on the page as in code.
    assert kinds(figures.items(setting.compare_output)) == ["figure", "notice"]
    assert figures.notices(setting.compare_output) == [(service.model_fairness(
        show="data_comparing", distance_metric="KS").msg, "info")]
    assert "its KS is the total variation distance" in figures.notices(setting.compare_output)[0][0]

    # A weighted pair named like a column lists the column with no stored reference of its own.
    setting.choose(figures, "By Weights", ("w_ref", "race"), "w_pro")
    assert service.named("add_weighted_pair")[-1][0] == ("w_ref", "w_pro", "race")
    setting.choose(figures, "race", "A", "B")
    assert tables(figures.items(setting.air_output))[0]["Reference Group"].tolist()[-1] == "A"
    setting.choose(figures, "By Weights", ("w_ref", ""), "w_pro")
    assert service.named("add_weighted_pair")[-1][0] == ("w_ref", "w_pro", "By Weights")

    count = len(service.get_group_df())
    setting.remove_index.value = 1
    setting.delete.click()
    assert service.named("remove_pair")[-1][1] == {"remove_id": 1}
    shown = tables(figures.items(setting.air_output))[0]
    assert len(shown) == count - 1 and shown["Group Index"].tolist() == list(range(count - 1))
    assert setting.remove_index.options == tuple(range(count - 1))


def test_favourable_choice_survives_the_comparison_and_deleting_all_pairs_clears_it(figures, service):
    setting = Setting(FairnessPanel(service).pair_panel())
    setting.favorable_class.value = 0
    setting.threshold.value = 0.6
    setting.choose(figures, "sex", "F", "M")
    assert service.named("model_fairness")[-1][1]["show"] == "data_comparing"
    assert (service.favorable_class, service.favorable_threshold) == (0, 0.6)
    setting.delete.click()
    assert figures.items(setting.compare_output) == [] and setting.remove_index.options == ()
    # Deleting from an empty table: the service refuses, the area keeps its table and shows the refusal.
    setting.delete.click()
    assert kinds(figures.items(setting.air_output)) == ["table", "notice"]
    assert figures.notices(setting.air_output) == [("This protected group does not exist.", "error")]


def test_numerical_column_with_a_single_value(figures, pipelines):
    frame = credit_frame("classification", n=120)
    frame.insert(0, "const", 7.0)
    _, pipeline = trained_pipeline(frame, "classification")
    svc = FairnessAPI(pipeline, original_scale=True)
    setting = Setting(FairnessPanel(svc).pair_panel())
    setting.column.value = "const"
    row = setting.chooser(figures)
    slider = row.children[1].children[0]
    assert slider.min == slider.max == 7.0 and slider.step > 0
    assert figures.notices(setting.chooser_area) == [('The column "const" holds a single value.', "info")]


# ---------------------------------------------------------------- the card
def test_opening_the_card_keeps_a_favourable_response_set_in_code(figures, service):
    service.set_favorable(favorable_class=0, favorable_threshold=0.3)
    card = FairnessPanel(service).equity_board()
    setting = Setting(figures.items(card.children[1])[-1])
    assert (setting.favorable_class.value, setting.threshold.value) == (0, 0.3)
    assert (service.favorable_class, service.favorable_threshold) == (0, 0.3)


def test_card_builds_each_page_at_its_first_show_and_anew_after_a_group_change(figures, service, reg_service,
                                                                                  monkeypatch):
    panel = FairnessPanel(service)
    built = []
    for name in ("pair_panel", "metric_panel", "segment_panel", "feature_rebinning_panel", "cutoff_panel"):
        original = getattr(panel, name)
        monkeypatch.setattr(panel, name, lambda original=original, name=name: built.append(name) or original())
    card = panel.equity_board()
    tabs, area = card.children
    assert tabs.options == ("Setting", "Metrics", "Segmented", "Binning", "Thresholding")
    # A regressor has no cut-off to move: its card has no Thresholding tab.
    assert FairnessPanel(reg_service).equity_board().children[0].options == ("Setting", "Metrics", "Segmented",
                                                                              "Binning")
    assert "card-with-tab" in card._dom_classes and "narrow-tab-fairness" in tabs._dom_classes
    # Only the setting page is built when the card opens.
    assert built == ["pair_panel"]

    def page():
        box = figures.items(area)[-1]
        assert "inner-padding" in box._dom_classes
        return box

    setting = Setting(page())
    assert setting.column.value == "w_pro"
    tabs.value = "Metrics"
    metrics = page()
    tabs.value = "Segmented"
    tabs.value = "Metrics"
    assert page() is metrics and built == ["pair_panel", "metric_panel", "segment_panel"]
    tabs.value = "Binning"
    tabs.value = "Thresholding"
    assert len(built) == 5

    tabs.value = "Setting"
    setting.column.value = "By Weights"
    setting.choose(figures, "sex", "F", "M")
    tabs.value = "Segmented"
    # The pages of the former pairs are dropped; each is built anew at its next show.
    assert built[5:] == ["segment_panel"]
    assert panel.group_changed is False
    tabs.value = "Metrics"
    assert page() is not metrics and built[5:] == ["segment_panel", "metric_panel"]
    tabs.value = "Segmented"
    assert built[5:] == ["segment_panel", "metric_panel"]
    # The user's choices stay as they were left: the category chooser on "sex",
    # its group row still the one drawn for it.
    row = setting.chooser(figures)
    tabs.value = "Setting"
    assert page() is setting.page and setting.column.value == "sex"
    assert setting.chooser(figures).children[1].children[0] is row.children[1].children[0]
    assert built[5:] == ["segment_panel", "metric_panel"]


@pytest.mark.parametrize("solas", [False, True])
def test_choices_survive_a_tab_round_trip_and_a_new_favourable_response_rebuilds(figures, service, solas):
    panel = FairnessPanel(SolasLike(service) if solas else service, use_solas=solas)
    card = panel.equity_board()
    tabs, area = card.children

    def page():
        return figures.items(area)[-1]

    setting = Setting(page())
    for column in ("By Weights", "sex"):
        setting.column.value = column
        tabs.value = "Metrics"
        metrics = page()
        metric_choice = form_columns(metrics.children[0])[1].children[0]
        metric_choice.value = metric_choice.options[-1]
        tabs.value = "Segmented"
        tabs.value = "Setting"
        assert page() is setting.page and setting.column.value == column
        tabs.value = "Metrics"
        assert page() is metrics and metric_choice.value == metric_choice.options[-1]
        tabs.value = "Setting"
    # Pages computed for another favourable response are built anew.
    setting.favorable_class.value = 0
    tabs.value = "Metrics"
    assert page() is not metrics
    tabs.value = "Setting"
    assert setting.column.value == "sex"


def test_solas_card_has_three_pages_and_no_distance_section(figures, service):
    svc = SolasLike(service)
    panel = FairnessPanel(svc, use_solas=True)
    card = panel.equity_board()
    assert card.children[0].options == ("Setting", "Metrics", "Segmented")
    setting = Setting(figures.items(card.children[1])[-1])
    assert len(setting.page.children) == 11
    setting.choose(figures, "sex", "F", "M")
    assert service.named("data_comparing") == [] and panel.group_changed is True


class SolasLike:
    """The solas-backed service's interface over the real groups: its metric list, no distances.

    Its "metrics" view returns nothing when no pair is set, as the library-backed service may.
    """

    metrics_list = ["AIR", "SMD", "RSMD", "Odds Ratio"]

    def __init__(self, inner):
        self._inner = inner
        self.calls = []

    def __getattr__(self, name):
        if name in ("data_comparing", "grid_step", "binning_dict"):
            raise AttributeError(name)
        return getattr(self._inner, name)

    def model_fairness(self, **kwargs):
        self.calls.append(kwargs)
        if "distance_metric" in kwargs:
            raise TypeError("model_fairness() got an unexpected keyword argument 'distance_metric'")
        if not self._inner.fairness.reference_groups:
            return None
        return TestResult(data=object())


# ---------------------------------------------------------------- metrics and segmented pages
@pytest.mark.parametrize("mode, options, threshold", [
    ("classification", ("AIR", "Precision Ratio", "Recall Ratio"), 0.8),
    ("regression", ("SMD",), 30),
    ("solas", ("AIR", "SMD", "RSMD", "Odds Ratio"), 0.8)])
def test_metric_page_offers_the_metrics_of_its_mode(figures, service, reg_service, mode, options, threshold):
    svc = {"classification": service, "regression": reg_service, "solas": SolasLike(service)}[mode]
    page = FairnessPanel(svc, use_solas=mode == "solas").metric_panel()
    metrics, box = find(page, widgets.Dropdown)[0], find(page, widgets.BoundedFloatText)[0]
    assert metrics.options == options and box.value == threshold
    # Every page of the card offers the metrics the task takes, and only those.
    if mode != "solas":
        panel = FairnessPanel(svc)
        pages = [panel.segment_panel(), panel.feature_rebinning_panel()]
        pages += [] if mode == "regression" else [panel.cutoff_panel()]
        for other in pages:
            offered = [d.options for d in find(other, widgets.Dropdown)]
            assert options in offered and (mode == "regression" or not any("SMD" in o for o in offered)), offered
    assert page.children[1].layout.width == "100%"
    area = page.children[1].children[0]
    # No pair yet: the service says so and no table is shown (the solas service returns nothing).
    assert kinds(figures.items(area)) == ([] if mode == "solas" else ["notice"])


@pytest.mark.parametrize("favourable, metric, sent", [
    (None, "SMD", -30), (1, "RSMD", -30), (0, "SMD", 30), (0, "RSMD", 30), (1, "Odds Ratio", 0.68)])
def test_library_metric_page_signs_the_mean_difference_threshold(figures, service, favourable, metric, sent):
    # The library refuses a positive mean-difference threshold while higher scores are favourable.
    svc = SolasLike(service)
    service._inner.favorable_class = favourable
    metrics = find(FairnessPanel(svc, use_solas=True).metric_panel(), widgets.Dropdown)[0]
    metrics.value = metric
    assert svc.calls[-1]["metric"] == metric and svc.calls[-1]["metric_threshold"] == sent


def test_metric_page_sends_the_metric_and_the_stored_favourable_response(figures, service):
    svc = service
    svc.add_reference(column="sex", reference="F")
    svc.add_protected(column="sex", protected="M")
    svc.set_favorable(favorable_class=0, favorable_threshold=0.6)
    page = FairnessPanel(svc).metric_panel()
    metrics, box = find(page, widgets.Dropdown)[0], find(page, widgets.BoundedFloatText)[0]
    area = page.children[1].children[0]
    assert svc.named("model_fairness") == [((), {"show": "metrics", "metric": "AIR", "metric_threshold": 0.8,
                                                 "figsize": equity_board._PAGE_METRIC_FIGSIZE, "favorable_class": 0,
                                                 "favorable_threshold": 0.6})]
    assert kinds(figures.items(area)) == ["figure", "table"]
    table = figures.items(area)[-1]
    assert "AIR" in table.data.columns and f"{table.data['AIR'][0]:,.6f}" in table.to_html()

    metrics.value = "Precision Ratio"      # same default: one call
    assert len(svc.named("model_fairness")) == 2 and svc.named("model_fairness")[-1][1]["metric"] == "Precision"
    assert "SMD" not in metrics.options  # a classifier's groups are compared by ratios only
    metrics.value = "Recall Ratio"
    assert len(svc.named("model_fairness")) == 3 and svc.named("model_fairness")[-1][1]["metric"] == "Recall"
    assert (svc.favorable_class, svc.favorable_threshold) == (0, 0.6)


def test_segmented_page(figures, service):
    service.add_reference(column="sex", reference="F")
    service.add_protected(column="sex", protected="M")
    page = FairnessPanel(service).segment_panel()
    metrics, feature = find(page, widgets.Dropdown)
    bins, threshold = find(page, widgets.BoundedIntText)[0], find(page, widgets.BoundedFloatText)[0]
    area = page.children[1].children[0]
    assert feature.value == "age" and not bins.disabled and threshold.value == 0.8
    assert service.named("model_fairness")[-1][1] == {
        "show": "segmented", "segment_feature": "age", "metric": "AIR", "metric_threshold": 0.8,
        "segment_bins": 5, "figsize": (5.4, 2.7)}
    # some segments leave a ratio undefined: its note comes with the figure and the table
    assert kinds(figures.items(area)) == ["figure", "notice", "table"]
    assert_drawn_for_the_page(figures.items(area))
    assert figures.notices(area)[0][1] == "info"
    assert {"Lower Bound", "Upper Bound"} <= set(figures.items(area)[-1].data.columns)
    feature.value = "race"
    assert bins.disabled and "Value" in figures.items(area)[-1].data.columns
    metrics.value = "Recall Ratio"
    assert service.named("model_fairness")[-1][1]["metric"] == "Recall"
    assert page.children[1].layout.width == "80%"


def test_target_in_the_first_column_is_no_group_and_no_starting_segment(figures):
    frame = credit_frame("classification", n=120)
    frame = frame[["y"] + [name for name in frame.columns if name != "y"]]
    _, pipeline = trained_pipeline(frame, "classification")
    panel = FairnessPanel(FairnessAPI(pipeline, original_scale=True))
    feature = find(panel.segment_panel(), widgets.Dropdown)[1]
    assert feature.value == "age" and "y" in feature.options
    setting = Setting(panel.pair_panel())
    assert "y" not in setting.column.options and setting.column.value == "w_pro"


def test_analysis_pages_show_nothing_for_a_missing_result(figures, service):
    svc = SolasLike(service)
    panel = FairnessPanel(svc, use_solas=True)
    for page in (panel.metric_panel(), panel.segment_panel()):
        assert figures.items(page.children[1].children[0]) == []
    assert [call["show"] for call in svc.calls] == ["metrics", "segmented"]
    assert find(panel.segment_panel(), widgets.Dropdown)[0].options == ("AIR",)


# ---------------------------------------------------------------- thresholding page
def test_thresholding_page(figures, service):
    service.add_reference(column="sex", reference="F")
    service.add_protected(column="sex", protected="M")
    page = FairnessPanel(service).cutoff_panel()
    slider = find(page, widgets.FloatSlider)[0]
    metrics, performance = find(page, widgets.Dropdown)
    grid = find(page, widgets.IntText)[0]
    prediction = service.get_df()["Prediction"]
    area = page.children[1].children[0]
    # The slider's row keeps room for the slider beside its label on a narrow page.
    (row,) = [box for box in walk(page) if slider in getattr(box, "children", ())]
    assert row.layout.min_width == "min(100%, 380px)"

    def cutoffs(bins):
        return np.linspace(prediction.min(), prediction.max(), bins + 2)[1:-1]

    def agrees(bins, asked=None):
        """The slider, the table and the study's red line sit on one grid cut-off, the one nearest the cut-off
        asked for (the slider's own position when None), which the caption names."""
        (line,) = [ln for ln in figures.items(area)[0].axes[0].lines if ln.get_color() == "green"]
        shown = figures.items(area)[-1].data["Threshold"].unique()
        sent = service.named("model_fairness")[-1][1]["favorable_threshold"]
        assert shown.tolist() == [slider.value] == [cutoffs(bins)[np.argmin(np.abs(cutoffs(bins) - sent))]]
        assert sent == (slider.value if asked is None else asked)
        caption = figures.items(area)[0]._suptitle.get_text()
        nearest = "" if asked is None else f" (the grid point nearest {asked})"
        assert caption.endswith(f"cut-off {slider.value:.4g}{nearest}") and slider.readout_format == ".4g"
        assert line.get_xdata()[0] == pytest.approx(slider.value)
        assert (slider.min, slider.max) == pytest.approx((cutoffs(bins)[0], cutoffs(bins)[-1]))

    # No favourable threshold stored yet: the slider starts on the grid cut-off nearest 0.5.
    grid_20 = cutoffs(20)
    assert slider.value == pytest.approx(grid_20[np.argmin(np.abs(grid_20 - 0.5))])
    assert slider.continuous_update is False
    assert service.named("model_fairness")[-1][1] == {
        "show": "thresholding", "metric": "AIR", "performance_metric": performance.value,
        "favorable_threshold": 0.5, "thresholding_bins": 20,
        "figsize": equity_board._pair_grid_figsize(1)}
    assert slider.step == pytest.approx(service.grid_step) and kinds(figures.items(area)) == ["figure", "table"]
    agrees(20, asked=0.5)
    calls = len(service.named("model_fairness"))
    grid.value = 2
    assert len(service.named("model_fairness")) == calls + 1  # moving the slider onto the grid runs no study again
    agrees(2, asked=0.5)
    grid.value = 5
    assert service.named("model_fairness")[-1][1]["thresholding_bins"] == 5
    assert slider.step == pytest.approx((prediction.max() - prediction.min()) / 6)
    agrees(5, asked=0.5)
    # A slider position is a grid point: the study is asked for it, and the caption says no more.
    slider.value = float(cutoffs(5)[1])
    agrees(5)
    # A grid size out of range is said, not clamped, and nothing is computed.
    calls = len(service.named("model_fairness"))
    for wrong in (0, 1, 1001):
        grid.value = wrong
        assert figures.notices(area) == [("Grid Size should be from 2 to 1000.", "error")]
    assert len(service.named("model_fairness")) == calls
    grid.value = 5
    assert "SMD" not in metrics.options
    metrics.value = "Recall Ratio"
    slider.value = 0.7
    assert service.named("model_fairness")[-1][1]["metric"] == "Recall"
    agrees(5, asked=0.7)


def test_thresholding_page_shows_a_note_beside_its_table(figures, service, monkeypatch):
    service.add_reference(column="sex", reference="F")
    service.add_protected(column="sex", protected="M")
    study = service._inner.thresholding

    def noted(**kwargs):  # as when a ratio is undefined at the chosen cut-off
        result = study(**kwargs)
        result.msg, result.msg_type = "AIR is undefined (NaN) for group 0 at the cut-off 0.9", "info"
        return result

    monkeypatch.setattr(service._inner, "thresholding", noted)
    page = FairnessPanel(service).cutoff_panel()
    area = page.children[1].children[0]
    assert kinds(figures.items(area)) == ["figure", "notice", "table"]


def test_thresholding_slider_starts_inside_the_prediction_range(figures, service):
    service.set_favorable(favorable_threshold=5.0)
    slider = find(FairnessPanel(service).cutoff_panel(), widgets.FloatSlider)[0]
    assert slider.value == slider.max


# ---------------------------------------------------------------- binning page
class Binning:
    def __init__(self, page, panel):
        grid = SimpleNamespace(children=tuple(form_columns(page.children[0])))
        self.metrics, self.feature = grid.children[1].children
        self.performance, self.method = grid.children[4].children
        self.label = grid.children[6].children[1]
        self.slider = grid.children[7].children[1]
        summary = page.children[2]
        self.add, self.clear = (col.children[0] for col in summary.children[0].children)
        self.table = panel.table
        self.cap_out = summary.children[3]
        self.highlight, self.original = summary.children[5].children[0].children
        self.result_out = summary.children[5].children[1]


def test_binning_page_records_studies_and_clears(figures, service, monkeypatch):
    panel = FairnessPanel(service)
    page = Binning(panel.feature_rebinning_panel(), panel)
    assert page.feature.options == ("Select Attribute", "age", "income", "w_ref", "w_pro")
    assert (page.label.value, page.slider.min, page.slider.max, page.slider.value, page.slider.step) == (
        "n_bins Range: ", 1, 10, (1, 5), 1)
    assert figures.items(page.table) == [] and figures.items(page.result_out) == []

    page.add.click()
    assert figures.notices(page.cap_out) == [("Choose a feature to re-bin first.", "error")]
    assert service.binning_dict == {}

    service.add_reference(column="sex", reference="F")
    service.add_protected(column="sex", protected="M")
    service.set_favorable(favorable_class=1, favorable_threshold=0.4)
    page.feature.value = "age"
    page.highlight.value = "3"            # no study yet: nothing happens
    assert figures.items(page.result_out) == []
    page.add.click()
    calls = len(service.named("model_fairness"))
    assert service.binning_dict == {"age": {"type": "quantile", "value": [1, 5]}}
    assert tables(figures.items(page.table))[0]["Range"].tolist() == ["n_bins: {1, 2, 3, 4, 5}"]
    # The highlight reset does not run a second search.
    assert page.highlight.value == "" and calls == 1
    # The first figure after ADD shows the original configuration, as the ticked box says.
    assert service.named("model_fairness")[-1][1] == {
        "show": "binning", "performance_metric": page.performance.value, "metric": "AIR",
        "binning_dict": service.binning_dict, "binning_highlight": None, "binning_original": True,
        "figsize": (5.4, 2.7), "favorable_class": 1, "favorable_threshold": 0.4}
    assert kinds(figures.items(page.result_out)) == ["figure", "table"]
    assert_drawn_for_the_page(figures.items(page.result_out))
    page.slider.value = (2.0, 3.0)
    page.add.click()
    assert figures.notices(page.cap_out) == [("Binning Applied", "info")]
    study = figures.items(page.result_out)[-1].data
    n = len(service.binning_settings)
    assert study["ID"].tolist() == list(range(n)) and study["Configuration"][0] == "Original"

    ids = f"the IDs are 0 to {n - 1}"
    for text, rows, notice in [("0", [0], None), (str(n - 1), [n - 1], None), (" 2 ", [2], None),
                               (str(n), list(range(n)), f"No configuration has the ID {n}: {ids}."),
                               ("-1", list(range(n)), f"No configuration has the ID -1: {ids}."),
                               ("", list(range(n)), None)]:
        page.highlight.value = text
        assert tables(figures.items(page.result_out))[-1]["ID"].tolist() == rows, text
        errors = [n for n in figures.notices(page.cap_out) if n[1] == "error"]
        assert errors == ([(notice, "error")] if notice else []), text
    assert service.named("model_fairness")[-1][1]["binning_highlight"] is None
    before = figures.items(page.result_out)
    for text in ("abc", "1.5"):
        page.highlight.value = text
        assert figures.items(page.result_out) == before
        assert figures.notices(page.cap_out) == [(f'"{text}" is not a configuration id.', "error")]
    page.highlight.value = ""
    page.original.value = False
    assert service.named("model_fairness")[-1][1]["binning_original"] is False

    # A refused study (too many configurations) shows its message and no table.
    monkeypatch.setattr(_binning, "MAX_BINNING_CONFIGURATIONS", 10)
    page.method.value = "Uniform"
    page.feature.value = "income"
    page.slider.value = (1.0, 10.0)
    page.add.click()
    assert kinds(figures.items(page.result_out)) == ["notice"]
    assert "Too many binning configurations" in figures.notices(page.result_out)[0][0]

    old = service.binning_dict
    page.clear.click()
    assert service.binning_dict == {} and service.binning_dict is not old and service.binning_result is None
    assert figures.items(page.table) == figures.items(page.result_out) == []
    assert figures.notices(page.cap_out) == [("All binnings cleared.", "info")]
    # Nothing is recorded any more: touching the view runs no study of the original configuration alone.
    calls = len(service.named("model_fairness"))
    page.highlight.value = "0"
    page.original.value = True
    assert len(service.named("model_fairness")) == calls and figures.items(page.result_out) == []


def test_binning_study_follows_its_metric_choosers(figures, service):
    # The shown study scores the metrics the choosers beside it name, also when they change after ADD.
    service.add_reference(column="sex", reference="F")
    service.add_protected(column="sex", protected="M")
    panel = FairnessPanel(service)
    page = Binning(panel.feature_rebinning_panel(), panel)
    page.feature.value = "age"
    page.add.click()
    page.highlight.value = "1"
    page.metrics.value = "Recall Ratio"
    page.performance.value = "AUC"
    asked = service.named("model_fairness")[-1][1]
    assert (asked["metric"], asked["performance_metric"], asked["binning_highlight"]) == ("Recall", "AUC", 1)
    shown = tables(figures.items(page.result_out))[-1]
    assert shown.columns.tolist() == ["ID", "Configuration", "sex | Recall", "AUC"] and shown["ID"].tolist() == [1]


def test_binning_range_slider_modes(figures, service, monkeypatch):
    panel = FairnessPanel(service)
    page = Binning(panel.feature_rebinning_panel(), panel)
    page.method.value = "Custom"
    assert (page.label.value, page.slider.readout_format) == ("Custom Range: ", ".2f")
    assert (page.slider.min, page.slider.max, page.slider.value, page.slider.step) == (0, 1, (0, 1), 0.01)
    # The custom range is in the data's own units: the feature's training range, not the model's 0..1.
    page.feature.value = "age"
    train_age = service.pipeline.dataset.data["age"].iloc[service.pipeline.dataset.train_idx]
    low, high = page.slider.value
    assert low <= train_age.min() < low + page.slider.step and high - page.slider.step < train_age.max() <= high
    page.add.click()
    # Recorded in model units, as the study reads them.
    xt = service.pipeline.dataset.xt
    assert service.binning_dict["age"]["value"] == pytest.approx(
        tuple(xt.transform_feature("age", np.array([low, high], dtype=float))))
    # The page's table writes the range in the data's own units, as the slider does.
    (styled,) = figures.items(page.table)
    (text,) = styled.data["Range"].tolist()
    assert text.startswith("Custom: (") and text.endswith(")")
    ends = [float(v) for v in text[len("Custom: ("):-1].split(", ")]
    assert ends == pytest.approx([low, high], rel=1e-13)
    page.feature.value = "Select Attribute"
    # The slider's limits and step, with units that equal the model's.
    codec = service.pipeline.dataset.xt
    monkeypatch.setattr(codec, "inverse_transform_feature", lambda feature, values: values)
    monkeypatch.setattr(codec, "transform_feature", lambda feature, values: values)
    # A round step, from limits on its grid that take in the training range (the preselected range).
    for bounds, limits, step in [((0.5, 3.0), (0.5, 3.0), 0.02), ((0.00001, 1.0), (0.0, 1.0), 0.005),
                                 ((25.12345, 80.0), (25.0, 80.0), 0.5)]:
        monkeypatch.setattr(service._inner, "get_binning_bound", lambda feature, b=bounds: b)
        page.feature.value = "income" if page.feature.value != "income" else "age"
        assert (page.slider.min, page.slider.max) == limits and page.slider.value == limits
        assert page.slider.step == pytest.approx(step)
    page.method.value = "Uniform"
    assert (page.label.value, page.slider.readout_format, page.slider.value) == ("n_bins Range: ", ".0f", (1, 5))
    page.method.value = "Custom"
    page.slider.value = (30.0, 50.0)
    page.feature.value = "age"
    page.add.click()
    assert service.binning_dict["age"] == {"type": "custom", "value": (25.0, 80.0)}
    # A range of zero width merges nothing: refused, and nothing recorded.
    page.slider.value = (40.0, 40.0)
    page.add.click()
    assert figures.notices(page.cap_out) == [('The custom range of "age" is empty (40.0 to 40.0): its lower bound '
                                              "should be below its upper bound, as the values between them are "
                                              "merged into one bin.", "error")]
    assert service.binning_dict["age"] == {"type": "custom", "value": (25.0, 80.0)}
    # The step is in place before the value: a browser's slider would put the value on the old step.
    order = []
    page.method.value = "Uniform"
    page.slider.observe(lambda change: order.append(change["name"]), names=["step", "value"])
    page.method.value = "Custom"
    assert order == ["step", "value"] and page.slider.value == (25.0, 80.0)


# ---------------------------------------------------------------- distance page and facade
def test_distance_page(figures, service):
    panel = FairnessPanel(service)
    page = panel.data_comparing_panel()
    area = page.children[1].children[0]
    assert figures.notices(area) == [("No group selected.", "error")]
    service.add_reference(column="sex", reference="F")
    service.add_protected(column="sex", protected="M")
    metric = find(page, widgets.Dropdown)[0]
    metric.value = "WD1"
    # The note says what a category's WD1 is.
    assert kinds(figures.items(area)) == ["figure", "notice"]
    ((said, kind),) = figures.notices(area)
    assert kind == "info" and "its WD1 is the total variation distance" in said
    assert service.named("model_fairness")[-1][1] == {"show": "data_comparing", "distance_metric": "WD1"}
    # The distances read no favourable response: a setting made in code is neither sent nor replaced.
    service.set_favorable(favorable_class=0, favorable_threshold=0.3)
    panel.data_comparing_panel()
    assert service.named("model_fairness")[-1][1] == {"show": "data_comparing", "distance_metric": "PSI"}
    assert (service.favorable_class, service.favorable_threshold) == (0, 0.3)

    solas = SolasLike(service)
    solas_page = FairnessPanel(solas, use_solas=True).data_comparing_panel()
    assert figures.notices(solas_page.children[1].children[0]) == [
        ("The distance comparison needs the FairnessAPI service.", "info")]
    assert solas.calls == []


def test_facade_opens_the_fairness_card(figures, monkeypatch):
    shown = []
    monkeypatch.setattr(utils, "is_jupyter_notebook", lambda: True)
    monkeypatch.setattr(experiment, "_show", shown.append)
    exp, _ = trained_pipeline(credit_frame("classification", n=120), "classification")
    assert exp.model_fairness() is None
    card = shown[-1]
    assert card.children[0].options[0] == "Setting" and "card-with-tab" in card._dom_classes
    assert exp.model_fairness(use_solas=True).msg == 'Please "pip install solas-ai" first.'
    # With arguments the call stays an ordinary service call over the same service.
    assert exp.model_fairness(model="m", show="metrics").msg == "No group selected."
    assert len(shown) == 1


def test_regression_response_chosen_on_the_setting_page_reaches_the_metrics(figures, reg_service):
    panel = FairnessPanel(reg_service)
    setting = Setting(panel.pair_panel())
    setting.favorable_class.value = "lower"
    setting.choose(figures, "sex", "F", "M")
    page = panel.metric_panel()
    call = reg_service.named("model_fairness")[-1][1]
    assert (call["metric"], call["metric_threshold"], call["favorable_class"]) == ("SMD", 30, 0)
    assert call["favorable_threshold"] == setting.threshold.value
    figure = [item for item in figures.items(page.children[1].children[0]) if isinstance(item, FIGURE)][0]
    lines = [line.get_ydata()[0] for ax in figure.axes for line in ax.lines]
    # The SMD is seen from the favourable side: its limit stays below zero.
    assert -30 in lines and 30 not in lines


def test_binning_page_links_only_a_chosen_icon_stylesheet(figures, service):
    panel = FairnessPanel(service)
    panel.feature_rebinning_panel()
    assert utils.stylesheet_link() == "" and figures.top == []
    try:
        utils.set_stylesheet("https://127.0.0.1:8443/fa.css?a=1&b=\"2\"")
        panel.feature_rebinning_panel()
        link = figures.top[-1].value
        assert link.startswith('<link rel="stylesheet" href="https://127.0.0.1:8443/fa.css?a=1&amp;b=&quot;2&quot;"')
    finally:
        utils.set_stylesheet()


def test_refused_delete_is_a_message_under_the_table(figures, service):
    # No pair left: the refusal is a message in the page (never a traceback) and nothing changed.
    panel = FairnessPanel(service)
    setting = Setting(panel.pair_panel())
    setting.delete._click_handlers.callbacks[0](setting.delete)
    assert panel.group_changed is False
    assert kinds(figures.items(setting.air_output)) == ["table", "notice"]
    assert figures.notices(setting.air_output) == [("This protected group does not exist.", "error")]


def test_first_column_with_missing_categories_still_builds_the_page(figures):
    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"grade": gen.choice(["b", "a", None, "c"], 150), "x": gen.normal(size=150)})
    frame["y"] = (frame.x + gen.normal(size=150) > 0).astype(int)
    _, pipeline = trained_pipeline(frame, "classification")
    setting = Setting(FairnessPanel(FairnessAPI(pipeline, original_scale=True)).pair_panel())
    setting.column.value = "grade"
    row = setting.chooser(figures)
    assert row.children[1].children[0].options == row.children[4].children[0].options == ("a", "b", "c")


def test_weighted_pairs_take_two_different_numerical_columns(figures, service):
    setting = Setting(FairnessPanel(service).pair_panel())
    setting.column.value = "By Weights"
    row = setting.chooser(figures)
    reference, protected = row.children[3].children[0], row.children[6].children[0]
    # Text columns ("sex", "race") are no weights.
    assert reference.options == protected.options == ("age", "income", "w_ref", "w_pro")
    setting.choose(figures, "By Weights", ("w_ref", ""), "w_ref")
    assert figures.notices(setting.air_output) == [
        ("The reference and protected weights should be two different columns.", "error")]
    assert service.named("add_weighted_pair") == [] and len(service.get_group_df()) == 0
    setting.choose(figures, "By Weights", ("w_ref", ""), "w_pro")
    assert service.named("add_weighted_pair")[-1][0] == ("w_ref", "w_pro", "By Weights")


def test_a_weighted_pair_alone_is_said_as_a_note_in_the_comparison(figures, service):
    setting = Setting(FairnessPanel(service).pair_panel())
    setting.choose(figures, "By Weights", ("w_ref", "W"), "w_pro")
    assert figures.notices(setting.compare_output) == [
        ("Weighted pairs have no distance view, and every pair is weighted: group 0 (W).", "info")]
    assert figures.errors(setting.compare_output) == []
    # A pair with groups of rows is drawn again, beside the weighted one, which the page names as undrawn.
    setting.choose(figures, "sex", "F", "M")
    assert kinds(figures.items(setting.compare_output)) == ["figure", "notice"]
    assert figures.notices(setting.compare_output) == [
        ("Weighted pairs have no distance view: group 0 (W) is not drawn.", "info")]


def test_range_reaching_the_largest_value_includes_it_and_reads_as_stored(figures):
    frame = credit_frame("classification", n=120)
    frame["years"] = np.arange(120) % 70 + 18                  # whole years, 18 to 87
    _, pipeline = trained_pipeline(frame, "classification")
    svc = FairnessAPI(pipeline, original_scale=True)
    setting = Setting(FairnessPanel(svc).pair_panel())
    setting.column.value = "years"
    row = setting.chooser(figures)
    ref, pro = row.children[1].children[0], row.children[4].children[0]
    years = svc.get_df()["years"]
    top = float(years.max())
    ref.value = (40.5, top)
    assert row.children[1].children[1].value.endswith(f">40.5 - {top:.1f}</p>")
    pro.value = (18.0, 40.5)
    setting.add.click()
    (label,) = svc.fairness.reference_groups
    assert label == f"40.5<=years<={top:.1f}"  # the label reads as the rows are held
    members = svc.get_df()[label].to_numpy() == 1
    assert np.array_equal(members, (years >= 40.5).to_numpy()) and members[years.to_numpy() == top].all()


def test_a_range_picked_on_the_sliders_reads_as_the_slider_shows_it(figures):
    frame = credit_frame("classification", n=120)
    frame["age"] = np.round(np.linspace(18.0, 80.0, 120), 1)   # one decimal
    _, pipeline = trained_pipeline(frame, "classification")
    svc = FairnessAPI(pipeline, original_scale=True)
    setting = Setting(FairnessPanel(svc).pair_panel())
    setting.column.value = "age"
    row = setting.chooser(figures)
    ref, pro = row.children[1].children[0], row.children[4].children[0]
    ages = svc.get_df()["age"].to_numpy(dtype=float)
    # Slider positions are min + k * step: float noise past the read-out's decimals.
    low, high = 36.1 - 7e-15, 52.5
    ref.value, pro.value = (low, high), (18.0, 30.0)
    assert row.children[1].children[1].value.endswith(">36.1 - 52.5</p>")
    setting.add.click()
    (label,) = svc.fairness.reference_groups
    assert label == "36.1<=age<52.5"
    # The rows are those the slider's own value holds.
    assert np.array_equal(svc.get_df()[label].to_numpy() == 1, (ages >= low) & (ages < high))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(-5000, 5000), min_size=2, max_size=30, unique=True), st.integers(4, 12))
def test_a_column_in_small_units_gets_a_slider_a_hundredth_of_its_range(units, places):
    # A rate in millionths spans 5e-6: a step of 1 over 0 .. 1 gave a slider that groups no row apart.
    values = np.asarray(units, dtype=float) * 10.0 ** -places
    # The column's resolution: the decimals its numbers carry, by their trailing zeros.
    zeros = min(len(str(abs(u))) - len(str(abs(u)).rstrip("0")) for u in units if u != 0)
    resolution = 10.0 ** -(places - zeros)
    step = equity_board._round_step(values.min(), values.max(), values)
    assert step == pytest.approx(resolution, rel=1e-9) or \
        resolution * (1 - 1e-9) <= step <= (values.max() - values.min()) / 100 * (1 + 1e-9)
    low, high = equity_board._on_step_grid(values.min(), values.max(), step)
    assert low <= values.min() < low + step and high - step < values.max() <= high


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(-5000, 5000), min_size=1, max_size=30), st.integers(-6000, 6000),
       st.floats(-1e-9, 1e-9), st.integers(0, 3))
def test_a_shown_bound_keeps_every_row_on_its_side(units, at, noise, decimals):
    values = np.asarray(units, dtype=float) / 100      # two decimals
    bound = at / 100 + noise
    shown = equity_board._shown_bound(bound, decimals, values)
    read_out = float(equity_board._readout(bound, decimals))
    if abs(read_out - bound) <= 1e-9 * max(1.0, abs(bound)):
        assert shown == read_out  # float noise: the bound is the value read out
    else:
        # A coarser read-out: the rows stay on their side, with no more decimals than the column's own.
        assert np.array_equal(values >= shown, values >= bound) and np.array_equal(values < shown, values < bound)
        if not np.any(np.abs(values - bound) < 1e-6):
            assert round(shown, max(decimals, 2)) == shown


def test_segmented_pages_offer_only_the_columns_the_services_segment_by(figures):
    from kelvra.dashboard.equity_board import FairnessComparePanel
    from kelvra.workflow.equity_service.equity_contrast_service import FairnessCompareAPI

    frame = credit_frame("classification", n=160)
    frame.insert(0, "id", np.arange(160))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(feature_exclude=["id"], silent=True)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    for name, model in (("a", LogisticRegression()), ("b", LogisticRegression(C=0.1))):
        assert exp.model_train(model=model, name=name).msg is None
    pipelines = {name: exp.model_api.custom_model_dict[name] for name in ("a", "b")}
    single = FairnessAPI(pipelines["a"], original_scale=True)
    compare = FairnessCompareAPI(pipelines)
    for svc in (single, compare):
        svc.add_reference(column="sex", reference="F")
        svc.add_protected(column="sex", protected="M")
    accepted = exp.dataset.feature_names + ["y"]
    for page in (FairnessPanel(single).segment_panel(), FairnessComparePanel(compare).segment_panel()):
        feature = find(page, widgets.Dropdown)[1]
        assert list(feature.options) == accepted and feature.value == "age"
        assert all(kind != "error" for _, kind in figures.notices(page.children[1].children[0]))
    # The comparison refuses the excluded column as the single-model study does.
    for result in (single.model_fairness(show="segmented", segment_feature="id"),
                   compare.compare_fairness(show="segmented", segment_feature="id")):
        assert result.msg.startswith("Unsupported value of segment_feature")


def test_one_category_as_both_groups_is_refused_for_what_it_is(figures, service):
    setting = Setting(FairnessPanel(service).pair_panel())
    setting.choose(figures, "race", "B", "B")
    assert figures.notices(setting.air_output) == [("Protected group cannot be same as reference group.", "error")]
    assert service.named("add_reference") == [] and service.fairness.reference_dict == {}


@pytest.mark.parametrize("n_features, name_length, n_pairs", [
    (3, 2, 1), (6, 6, 2), (10, 3, 2), (10, 3, 3), (31, 23, 1), (31, 23, 3), (80, 12, 2), (12, 40, 1), (1, 1, 1)])
def test_variable_impact_figure_keeps_every_name_legible(figures, n_features, name_length, n_pairs):
    from kelvra.diagnoser.fairness import views

    gen = np.random.default_rng(n_features)
    names = [f"f{i}_".ljust(name_length, "x")[:max(name_length, len(f"f{i}"))] for i in range(n_features)]
    result = {"value": {"distance_title": "PSI", "vi": pd.DataFrame({"Feature Name": names,
                                                                      "Importance": gen.uniform(size=n_features)}),
                        "distance_value": [(names, gen.uniform(0, 10, n_features)) for _ in range(n_pairs)]}}
    drawn = SimpleNamespace(group_categories=[f"column_{k}" for k in range(n_pairs)], weighted_group=[])
    size = equity_board._distance_figsize(n_pairs, names)
    views.plot_marginal_distance(drawn, result, figsize=size)
    (figure,) = [item for item in figures.top if isinstance(item, FIGURE)]
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(figure)  # shown figures are closed: drawn again off screen
    canvas.draw()
    renderer = canvas.get_renderer()
    panels = [ax for ax in figure.axes if ax.get_title().startswith("Protected vs. Reference")]
    assert len(panels) == n_pairs
    # The notebook shows the figure cropped to what is drawn: an unused cell adds no width.
    drawn_right = max(ax.get_tightbbox(renderer).x1 for ax in figure.axes if ax.axison)
    assert figure.get_tightbbox(renderer).transformed(figure.dpi_scale_trans).x1 <= drawn_right + 1
    # Panels that fit the page's width at a legible size are drawn for it, one a row when two do not fit:
    # the figure, caption included, stays inside the output area.
    if views.distance_panel_width(names) <= equity_board._PAGE_FIGURE_WIDTH:
        assert size[0] == equity_board._PAGE_FIGURE_WIDTH
        assert figure.get_tightbbox(renderer).width <= equity_board._PAGE_FIGURE_WIDTH + 0.05
    for ax in panels:
        box = ax.get_window_extent(renderer)
        ticks = ax.transData.transform([(x, 0) for x in ax.get_xticks()])[:, 0]
        labels = ax.get_xticklabels()
        # Names turned 45 degrees lie apart by the tick gap across their slant: at least a text line.
        text_line = labels[0].get_fontsize() * figure.dpi / 72
        if len(ticks) > 1:
            assert np.diff(ticks).min() * np.sqrt(0.5) >= text_line, (ax.get_title(), np.diff(ticks).min())
        # A plot area a reader can read values from, and every name inside the figure.
        assert box.height >= 1.5 * figure.dpi and box.width >= 1.2 * figure.dpi
        for label in labels:
            extent = label.get_window_extent(renderer)
            assert extent.y0 >= 0 and extent.x0 >= 0 and extent.x1 <= figure.bbox.width
        # The legend stays off the title.
        legend, title = ax.get_legend().get_window_extent(renderer), ax.title.get_window_extent(renderer)
        assert not legend.overlaps(title)


def test_deleting_the_last_pair_leaves_words_on_every_tab_and_in_code(figures, shown):
    exp, _ = trained_pipeline(credit_frame("classification", n=200), "classification")
    groups = dict(group_category=["race"], reference_group=["A"], protected_group=["B"])
    assert exp.model_fairness(model="m", show="metrics", **groups).msg is None
    assert exp.model_fairness() is None
    card = shown[-1]
    tabs, area = card.children
    setting = Setting(figures.items(area)[-1])
    setting.choose(figures, "sex", "F", "M")
    # Each study stores the arguments the pages send, which they send again once the pairs are gone.
    for label in tabs.options[1:]:
        tabs.value = label
    tabs.value = "Setting"
    for _ in range(2):
        setting.remove_index.value = 0
        setting.delete.click()
    assert len(exp._services[("fairness", "m")][1].get_group_df()) == 0
    setting.delete.click()  # again, on no pair: refused in words under the table
    assert figures.notices(setting.air_output)[-1][1] == "error"
    for label in tabs.options[1:]:
        tabs.value = label
        page = figures.items(area)[-1]
        if label == "Binning":
            # With no binning recorded there is no study to show: a binning added says why there is none.
            binning = Binning(page, SimpleNamespace(table=None))
            binning.feature.value = "age"
            binning.add.click()
        items = [item for output in walk(page) if isinstance(output, widgets.Output)
                 for item in figures.items(output)]
        assert not [item for item in items if isinstance(item, BaseException)], label
        assert ("No group selected.", "error") in [notice_of(item) for item in items], label
    views = {"metrics": {}, "segmented": {"segment_feature": "age"}, "thresholding": {},
             "binning": {"binning_dict": {"age": {"type": "quantile", "value": (2, 3)}}}, "data_comparing": {}}
    for show, options in views.items():
        # The distances read no favourable response.
        for favourable in ({}, {} if show == "data_comparing" else {"favorable_class": 1, "favorable_threshold": 0.5}):
            assert exp.model_fairness(model="m", show=show, **options, **favourable).msg == "No group selected.", show
    # Pairs given again in code are studied as before.
    assert exp.model_fairness(model="m", show="metrics", **groups).msg is None


def test_the_variable_impact_of_weighted_data_says_the_weights_are_not_applied(figures):
    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame("classification", n=200))
    exp.data_prepare(target="y", task_type="classification", sample_weight="w_pro", silent=True)
    assert exp.model_train(model=LogisticRegression(), name="m").msg is None
    svc = FairnessAPI(exp.model_api.custom_model_dict["m"], original_scale=True)
    setting = Setting(FairnessPanel(svc).pair_panel())
    setting.choose(figures, "sex", "F", "M")
    assert kinds(figures.items(setting.compare_output)) == ["figure", "notice"]
    (note,) = figures.notices(setting.compare_output)
    assert note == ('The sample weights "w_pro" are not applied: every fairness number here counts each test row '
                    "once (a weighted pair's rows by their group weight), unlike accuracy and the other "
                    "diagnostics.", "info")
