"""Result objects: the forms they are built in and how each kind of data is shown."""

import base64

import ipywidgets as widgets
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import kelvra.utils.results as results_module
from kelvra.exceptions import KelvraError, KelvraInfo, KelvraWarning
from kelvra.utils import TestDataResult, TestResult


@pytest.fixture
def shown(monkeypatch):
    """Everything passed to IPython's display by the result object."""
    items = []
    monkeypatch.setattr(results_module, "display", items.append)
    return items


@pytest.fixture
def frame():
    return pd.DataFrame({"feature": ["age", "<i>x</i>"], "score": [0.123456789, 2.5]})


class LibraryResult:
    """Stands in for a third-party result object that is no table."""

    def __repr__(self):
        return "LibraryResult<AIR>"


def test_forms_and_defaults():
    fig = plt.figure()
    table = pd.DataFrame({"a": [1]})
    bare = TestResult()
    assert (bare.figure, bare.data, bare.msg, bare.msg_type, bare.exception) == (None,) * 5
    both = TestResult(figure=fig, data=table)
    assert both.figure is fig and both.data is table and both.msg is None
    assert TestResult(figure=fig, data=None).data is None
    assert TestResult(data=table).figure is None
    with pytest.raises(KelvraError):
        TestResult(msg="x", msg_type="fatal")


def test_show_message_is_silent_without_a_message(shown, capsys):
    TestResult(data=pd.DataFrame()).show_message()
    TestResult().show_message(use_widgets=False)
    assert shown == [] and capsys.readouterr().out == ""


def test_show_message_as_widget_and_as_text(shown, capsys):
    res = TestResult(msg="<show> is not a supported key by glm.", msg_type="warn")
    res.show_message()
    (note,) = shown
    assert isinstance(note, widgets.HTML)
    assert "&lt;show&gt; is not a supported key by glm." in note.value and "kv-warn" in note.value
    res.show_message(use_widgets=False)
    assert capsys.readouterr().out == "Warning: <show> is not a supported key by glm.\n"
    # A message built without a type reports a problem.
    TestResult(msg="Bad.").show_message(use_widgets=False)
    assert capsys.readouterr().out == "Error: Bad.\n"


def test_show_figure(shown):
    TestResult(data=pd.DataFrame()).show_figure()
    assert shown == []
    fig = plt.figure()
    TestResult(figure=fig).show_figure()
    assert len(shown) == 1 and shown[0] is fig


def test_show_data_of_a_frame_honours_ndigits(frame, capsys):
    TestResult(data=frame).show_data(ndigits=4)
    out = capsys.readouterr().out
    assert "0.1235" in out and "0.123456789" not in out
    TestResult(data=frame).show_data()
    assert "0.123457" in capsys.readouterr().out  # pandas' own default
    assert frame["score"].iloc[0] == 0.123456789  # the data itself is not rounded
    with pytest.raises(KelvraError):
        TestResult(data=frame).show_data(ndigits=-1)


@settings(max_examples=40, deadline=None)
@given(ndigits=st.integers(0, 6), columns=st.lists(
    st.lists(st.one_of(st.floats(-1e18, 1e18), st.floats(-1e-6, 1e-6), st.just(float("nan"))), min_size=3, max_size=3),
    min_size=1, max_size=3))
@example(ndigits=2, columns=[[0.125, 1.0, 2.0]])  # a tie of the last digit
def test_a_number_column_shown_with_ndigits_has_one_format(ndigits, columns):
    # pandas turned a whole column to scientific notation for one tiny value (1.7494e-01 beside 0.1749).
    table = pd.DataFrame({f"c{i}": values for i, values in enumerate(columns)}, index=["Train", "Test", "Gap"])
    items = []
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(results_module, "display", items.append)
        TestResult(data=table).show_data(ndigits=ndigits)
    (item,) = items
    rows = [line.split() for line in repr(item).splitlines()[1:]]
    wide = set()
    for j, column in enumerate(table.columns):
        texts = [row[j + 1] for row in rows]
        finite = [abs(v) for v in table[column] if v == v]
        scientific = bool(finite) and max(finite) >= 1e15
        if scientific:
            wide.add(column)
        for text, value in zip(texts, table[column]):
            if value != value:
                assert text == "NaN"
                continue
            assert ("e" in text) == scientific, (column, texts)
            mantissa = text.split("e")[0]
            assert len(mantissa.split(".")[1]) == ndigits if ndigits else "." not in mantissa, (column, texts)
            # Half a unit of the last digit: a value at a tie (0.125 to two digits) may round either way,
            # and the printed value parses back a rounding error past the half.
            half = 0.5 * 10.0 ** -ndigits * (1 + 1e-9)
            assert float(text) == pytest.approx(value, rel=10.0 ** -ndigits, abs=half)
    if not wide:  # the notebook's table shows the same texts
        assert "e-0" not in item._repr_html_() and "e+" not in item._repr_html_()


def test_show_data_of_a_styler_escapes_a_copy(frame, shown, capsys):
    styler = frame.style.format(precision=2, subset=["score"])
    TestResult(data=styler).show_data(ndigits=4)
    (item,) = shown
    html_text = item._repr_html_()
    assert "&lt;i&gt;x&lt;/i&gt;" in html_text and "<i>x</i>" not in html_text
    assert "0.12" in html_text and "0.1235" not in html_text  # the Styler's own format is kept
    assert "<i>x</i>" in repr(item)  # the plain form outside a notebook
    assert styler.data["feature"].iloc[1] == "<i>x</i>"  # the caller's Styler is untouched
    assert "<i>x</i>" in styler.to_html()


def test_show_data_of_a_mapping_with_a_shape(frame, shown):
    data = {"Numerical": frame, "Categorical": frame.iloc[:0], "Shape": (np.int64(400), 6)}
    TestResult(data=data).show_data(ndigits=4)
    texts = [repr(item) for item in shown]
    assert texts[0] == "Numerical" and texts[1] == frame.to_string(formatters={"score": "{:.4f}".format})
    assert texts[2] == "Categorical"
    assert texts[-1] == "Shape: (400, 6)"
    assert len(shown) == 5


@pytest.mark.parametrize("data", ["frame", "styler"])
def test_tables_scroll_sideways_with_their_first_column_in_view(frame, shown, data):
    wide = pd.concat([frame] * 8, axis=1, ignore_index=True)
    table = wide if data == "frame" else wide.style
    result = TestResult(data=table)
    result.show_data(ndigits=4)
    for html_text in (shown[0]._repr_html_(), result._repr_html_()):
        assert '<div class="kv-wide-table">' in html_text
        assert "overflow-x:auto" in html_text and "position:sticky;left:0" in html_text
        assert "&lt;i&gt;x&lt;/i&gt;" in html_text and "<i>x</i>" not in html_text



def test_a_page_table_drawn_again_is_the_same_html(frame):
    # A page's tab shown anew draws its table again: the same rules under the same id,
    # while another table of the page keeps an id of its own.
    from kelvra.utils._html import wide_table_styler

    first, again, other = (wide_table_styler(table.style).to_html() for table in (frame, frame.copy(), frame.iloc[1:]))
    assert first == again and "position: sticky" in first
    assert first.split("{")[0] != other.split("{")[0]


def test_show_data_of_other_objects(shown):
    TestResult().show_data()
    assert shown == []
    library = LibraryResult()
    TestResult(data=library).show_data(ndigits=4)
    assert shown == [library]


def test_repr_html_escapes_message_and_cells(frame):
    res = TestResult(msg="<b>bad</b> & worse", msg_type="error")
    html_text = res._repr_html_()
    assert "&lt;b&gt;bad&lt;/b&gt; &amp; worse" in html_text and "<b>bad" not in html_text
    table_html = TestResult(data=frame)._repr_html_()
    assert "&lt;i&gt;x&lt;/i&gt;" in table_html and "<i>x</i>" not in table_html
    styled = TestResult(data=frame.style)._repr_html_()
    assert "&lt;i&gt;x&lt;/i&gt;" in styled and "<i>x</i>" not in styled
    mapping = TestResult(data={"<k>": frame, "Shape": (2, 2)})._repr_html_()
    assert "&lt;k&gt;" in mapping and "Shape: (2, 2)" in mapping and "<i>x</i>" not in mapping
    other = TestResult(data=LibraryResult())._repr_html_()
    assert "LibraryResult&lt;AIR&gt;" in other


def test_repr_html_embeds_the_figure_and_is_empty_for_a_bare_result():
    fig, ax = plt.subplots(figsize=(2, 2))
    ax.plot([0, 1], [0, 1])
    html_text = TestResult(figure=fig, data=pd.DataFrame({"a": [1]}))._repr_html_()
    assert html_text.index("<table") < html_text.index("<img")
    payload = html_text.split("data:image/png;base64,")[1].split('"')[0]
    assert base64.b64decode(payload).startswith(b"\x89PNG")
    assert TestResult()._repr_html_() is None
    assert repr(TestResult()) == "TestResult()"


@pytest.mark.parametrize("msg_type, exc_type", [(None, KelvraError), ("error", KelvraError),
                                                ("warn", KelvraWarning), ("info", KelvraInfo)])
def test_raise_for_msg_without_a_carried_exception(msg_type, exc_type):
    TestResult(data=1).raise_for_msg()
    with pytest.raises(exc_type, match="^Nothing found.$"):
        TestResult(msg="Nothing found.", msg_type=msg_type).raise_for_msg()
    # An answer with an "info" note beside it succeeded: scripted use goes on; a warning or an error is raised.
    for answer in ({"data": pd.DataFrame({"a": [1]})}, {"figure": object()}):
        noted = TestResult(msg="Model \"glm\", the first of two.", msg_type=msg_type, **answer)
        if exc_type is KelvraInfo:
            noted.raise_for_msg()
        else:
            with pytest.raises(exc_type):
                noted.raise_for_msg()


def test_test_data_result_keeps_the_very_dict():
    x = np.arange(3)
    value_a, value_b = {"x": x, "y": [1]}, {"x": x}
    first = TestDataResult(key="marginal", value=value_a)
    second = TestDataResult(key="marginal", value=value_b)
    assert first.value is value_a and first.key == "marginal"
    assert first.value["x"] is second.value["x"]
    assert first is not second
    assert repr(first) == "TestDataResult(key='marginal', value={x, y})"


def test_repr_html_leaves_out_what_the_same_cell_already_shows(monkeypatch):
    import matplotlib
    from matplotlib.figure import Figure

    cell = {"number": 7}
    monkeypatch.setattr(results_module, "_cell_number", lambda: cell["number"])
    monkeypatch.setattr(matplotlib, "get_backend", lambda: "module://matplotlib_inline.backend_inline")
    table = pd.DataFrame({"a": [1]})
    drawn = plt.figure()  # a pyplot figure: the notebook backend shows it when drawn
    results_module.mark_shown(table)
    res = TestResult(figure=drawn, data=table)
    assert res._repr_html_() == ""  # both are in this cell's output already
    # The caller's copy of a shown table is shown already too.
    assert results_module.handed_out(res)._repr_html_() == ""
    other = TestResult(figure=drawn, data=pd.DataFrame({"a": [1]}))
    assert "<table" in other._repr_html_() and "<img" not in other._repr_html_()
    off_pyplot = TestResult(figure=Figure())  # nothing shows it but the result itself
    assert "<img" in off_pyplot._repr_html_()
    cell["number"] = 8  # the result shown again from a later cell shows everything
    assert "<table" in res._repr_html_() and "<img" in res._repr_html_()
    cell["number"] = 7
    monkeypatch.setattr(matplotlib, "get_backend", lambda: "agg")  # a headless kernel shows no figure itself
    assert "<img" in TestResult(figure=drawn)._repr_html_()


def test_a_result_holds_its_figure_without_pyplot_where_no_backend_shows_it(monkeypatch):
    import matplotlib

    drawn = plt.figure()
    held = TestResult(figure=drawn)
    assert not plt.fignum_exists(drawn.number) and held.figure is drawn
    assert "<img" in held._repr_html_()  # it still draws for the notebook
    # A notebook's backend shows the figure when the cell ends, and closes it itself.
    monkeypatch.setattr(matplotlib, "get_backend", lambda: "module://matplotlib_inline.backend_inline")
    shown_by_backend = plt.figure()
    TestResult(figure=shown_by_backend)
    assert plt.fignum_exists(shown_by_backend.number)


def test_repeated_views_leave_no_pyplot_figure(friedman_frame):
    import kelvra

    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", silent=True)
    exp.model_train(model="glm")
    plt.close("all")
    for _ in range(5):
        for options in ({"show": "pfi"}, {"show": "pdp", "uni_feature": "X0"}):
            assert exp.model_explain(model="glm", **options).figure is not None
        assert exp.model_interpret(model="glm", show="global_fi").figure is not None
    assert plt.get_fignums() == []


def _failure(exc):
    from kelvra.utils import safe_execute

    @safe_execute
    def refused():
        raise exc

    return refused()


@pytest.mark.parametrize("result, ok", [
    (TestResult(data=pd.DataFrame({"a": [1]})), True),
    (TestResult(data=pd.DataFrame({"a": [1]}), msg="A score is undefined.", msg_type="info"), True),
    # A call that warns and still answers (its warning is carried for scripts).
    (TestResult(data=pd.DataFrame({"a": [1]}), msg="Slow.", msg_type="warn", exception=KelvraWarning("Slow.")),
     True),
    (TestResult(figure=plt.figure(), msg="Drawn.", msg_type="info"), True),
    (_failure(KelvraError("No.")), False),
    (_failure(KelvraInfo("Nothing to show.")), False),
    (_failure(KelvraWarning("Refused.")), False),
    (None, False),
])
def test_a_result_with_a_note_is_a_success_and_a_reported_failure_is_not(result, ok):
    assert results_module.succeeded(result) is ok


@pytest.mark.parametrize("msg, msg_type, notes, joined, joined_type", [
    (None, None, ("First.", None, "Second."), "First. Second.", "info"),
    (None, None, (None, ""), None, None),
    ("Undefined.", "info", ("Replaced.",), "Undefined. Replaced.", "info"),
    ("Few rows.", "warn", ("Replaced.",), "Few rows. Replaced.", "warn"),
    ("Few rows.", "warn", (None,), "Few rows.", "warn"),
])
def test_notes_follow_the_results_own_message(msg, msg_type, notes, joined, joined_type):
    result = TestResult(data=pd.DataFrame({"a": [1]}), msg=msg, msg_type=msg_type)
    results_module.add_notes(result, *notes)
    assert (result.msg, result.msg_type) == (joined, joined_type)


@pytest.mark.parametrize("exception", [KelvraError("No group selected."), KelvraWarning("Few rows.")])
def test_notes_on_a_reported_failure_are_raised_with_it(exception):
    result = _failure(exception)
    results_module.add_notes(result, "The rows changed.")
    assert (result.msg, result.msg_type) == (f"{exception} The rows changed.", exception.msg_type)
    with pytest.raises(type(exception), match=r"^" + str(exception) + " The rows changed.$") as raised:
        result.raise_for_msg()
    assert raised.value.__cause__ is exception
