"""Widget helpers: static members, new widgets per call, escaping and flagged rows."""

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

from kelvra.exceptions import KelvraError
from kelvra.utils import KvWidget


def test_members_are_static_and_spacers_are_one_widget_per_size():
    # Panels pass the spacer builder uncalled and recognise it by identity.
    assert KvWidget.margin_right is KvWidget.margin_right
    assert KvWidget.__dict__["margin_right"].__class__ is staticmethod
    for build, other in ((lambda: KvWidget.margin_right("10px"), lambda: KvWidget.margin_right("11px")),
                         (lambda: KvWidget.margin_top("5px"), lambda: KvWidget.margin_top("6px")),
                         (KvWidget.divider, lambda: KvWidget.margin_top("5px"))):
        first = build()
        assert isinstance(first, widgets.Widget) and build() is first and other() is not first
        # A closed spacer is on no page any more: the next one is new and open.
        first.close()
        again = build()
        assert again is not first and again.comm is not None
    note = lambda: KvWidget.notification(text="x", signal_type="info")  # noqa: E731
    assert note() is not note()
    assert KvWidget.margin_right("30px").layout.width == "30px"
    assert KvWidget.margin_top("40px").layout.height == "40px"
    # Boxes can hold them.
    widgets.VBox([KvWidget.margin_top("5px"), KvWidget.divider(), widgets.HBox([KvWidget.margin_right("1px")])])


@pytest.mark.parametrize("signal_type", ["info", "warn", "error"])
def test_notification_escapes_and_follows_the_signal(signal_type):
    note = KvWidget.notification(text='Excluded attribute <img src=x onerror="a()">', signal_type=signal_type)
    assert isinstance(note, widgets.HTML)
    assert "<img" not in note.value
    assert "&lt;img src=x onerror=&quot;a()&quot;&gt;" in note.value
    assert f"kv-{signal_type}" in note.value


def test_notification_forms():
    by_position = KvWidget.notification("Register <m> Done", "info")
    assert "Register &lt;m&gt; Done" in by_position.value
    looks = {KvWidget.notification(text="t", signal_type=s).value for s in ("info", "warn", "error")}
    assert len(looks) == 3
    compact = KvWidget.notification(text="No group selected", signal_type="info", highcode_mode=True)
    assert "No group selected" in compact.value and compact.value != by_position.value
    with pytest.raises(KelvraError, match=r"^Unsupported value of signal_type\.$"):
        KvWidget.notification(text="t", signal_type="success")


def test_displayed_notification_is_plain_html_output():
    # Shown in an output area, a message must be plain HTML (which Voila keeps
    # across a tab round trip), not a reference to a widget model.
    note = KvWidget.notification(text="Setting done. <b>x</b>", signal_type="info")
    bundle = note._repr_mimebundle_()
    assert set(bundle) == {"text/plain", "text/html"}
    assert bundle["text/html"] == note.value and bundle["text/plain"] == "Setting done. <b>x</b>"
    # A spacer sets no width: in a row it takes no room from the labels beside it.
    assert KvWidget.margin_top("10px").layout.width is None


def test_table_escapes_and_sets_flagged_rows_apart():
    frame = pd.DataFrame(
        {"<b>name</b>": ["age", "<script>x</script>", "income"], "mean": [np.float64(41.5), np.nan, 3.25]}
    )
    html_value = KvWidget.table(frame, exclude_list=[False, True, False]).value
    assert "<script>" not in html_value and "<b>name" not in html_value
    assert "&lt;script&gt;x&lt;/script&gt;" in html_value and "&lt;b&gt;name&lt;/b&gt;" in html_value
    assert "np.float64" not in html_value and "41.5" in html_value and "NaN" in html_value
    rows = html_value.split("<tbody>")[1].split("</tr>")[:-1]
    assert ["kv-flagged" in row for row in rows] == [False, True, False]
    # A wide table scrolls in its own box with its first column kept in view,
    # and that kept cell shows its row's grey too.
    assert '<div class="kv-wide-table">' in html_value and "position:sticky;left:0" in html_value
    assert ["background-color:#e0e0e0" in row.split("</td>")[0] for row in rows] == [False, True, False]
    unflagged = KvWidget.table(frame).value
    assert "kv-flagged" not in unflagged


def test_table_of_nothing_and_bad_flags():
    empty = KvWidget.table(None)
    assert isinstance(empty, widgets.HTML) and "No table to show." in empty.value
    frame = pd.DataFrame({"Model": ["glm"]})
    with pytest.raises(KelvraError):
        KvWidget.table(frame, exclude_list=[True, False])
    with pytest.raises(KelvraError):
        KvWidget.table([1, 2])


def test_table_shows_a_meaningful_index():
    frame = pd.DataFrame({"v": [1, 2]}, index=pd.Index(["a<1", "b"], name="feature"))
    html_value = KvWidget.table(frame).value
    assert "a&lt;1" in html_value and "feature" in html_value
    assert "feature" not in KvWidget.table(frame.reset_index(drop=True)).value
