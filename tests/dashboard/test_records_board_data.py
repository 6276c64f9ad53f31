"""The data summary page and the data preparation page, over a real data service."""

import re
import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.preprocessing import StandardScaler

from kelvra.dashboard.records_board import DataPanel
from kelvra.dashboard.component import form_columns
from kelvra.data.sample_divider import kmeans_cluster_labels
from kelvra.workflow.records_service import DataAPI

from .conftest import find, html_texts


@pytest.mark.parametrize("platform, sizes", [("colab", ("38%", "18%")), ("Colab", ("45%", "1%")),
                                             ("", ("45%", "1%")), ("jupyter", ("45%", "1%"))])
def test_panel_frame(platform, sizes):
    panel = DataPanel(None, platform)
    assert (panel.widget_size, panel.space_size) == sizes
    bare, other = DataPanel(), DataPanel()
    assert bare.records_service is None and (bare.widget_size, bare.space_size) == ("45%", "1%")
    assert bare.exclude_lis is not other.exclude_lis and bare.config_info is None and bare.slider_wid is None


def _summary(data_api, recorder):
    panel = DataPanel(data_api)
    page = panel.data_summary_panel()
    shape, tab, _, change_box, _, exclude_box, cap_out = page.children
    rows = {
        "change_feature": change_box.children[1], "change_type": change_box.children[2],
        "change_ok": change_box.children[3].children[0], "revert_types": change_box.children[3].children[2],
        "exclude_feature": exclude_box.children[1], "exclude_ok": exclude_box.children[2].children[0],
        "revert_exclusions": exclude_box.children[2].children[2],
    }
    return panel, page, tab, cap_out, rows


def _table_html(recorder, area):
    (table,) = recorder.items(area)
    return table.value


def test_summary_page_tree(data_api, recorder):
    panel, page, tab, cap_out, rows = _summary(data_api, recorder)
    # No stylesheet is fetched unless one is set (the front end ships the icon font).
    assert not any("stylesheet" in getattr(item, "value", "") for item in recorder.top)
    assert page.children[0].value == "Data Shape:(60, 5)"
    assert [tab.get_title(0), tab.get_title(1)] == ["Numerical Attributes", "Categorical Attributes"]
    assert "data-summary-tab" in tab._dom_classes
    assert rows["change_feature"].options == ("Select", "a", "b", "c", "colour", "y")
    assert rows["change_type"].options == ("Type", "categorical", "numerical")
    for key in ("revert_types", "revert_exclusions"):
        button = rows[key]
        assert button.icon == "history" and button.description == "" and button.tooltip
        assert "pbtn" in button._dom_classes
    numerical = _table_html(recorder, tab.children[0])
    assert "kv-flagged" not in numerical and "colour" in _table_html(recorder, tab.children[1])


def test_type_change_exclusion_and_reverts(data_api, recorder):
    panel, page, tab, cap_out, rows = _summary(data_api, recorder)
    rows["change_feature"].value, rows["change_type"].value = "a", "categorical"
    rows["change_ok"].click()
    assert recorder.notices(cap_out) == [("Change type Done", "info")]
    assert ">a<" in _table_html(recorder, tab.children[1]) and ">a<" not in _table_html(recorder, tab.children[0])
    rows["exclude_feature"].value = "b"
    rows["exclude_ok"].click()
    assert recorder.notices(cap_out) == [('Excluded attribute "b"', "info")]
    assert panel.exclude_lis == ["b"] and data_api.dataset.excluded_feature == ["b"]
    assert "kv-flagged" in _table_html(recorder, tab.children[0])
    # A second type change keeps both the first one and the exclusion.
    rows["change_feature"].value, rows["change_type"].value = "c", "categorical"
    rows["change_ok"].click()
    assert data_api.dataset.meta_info["a"] == "categorical" == data_api.dataset.meta_info["c"]
    assert data_api.dataset.excluded_feature == ["b"] and not data_api.data_prepared
    rows["revert_types"].click()
    assert recorder.notices(cap_out) == [("Revert Done", "info")]
    assert data_api.dataset.meta_info["a"] == "numerical" and data_api.dataset.excluded_feature == ["b"]
    rows["exclude_ok"].click()  # the same name twice is passed on
    assert panel.exclude_lis == ["b", "b"]
    rows["revert_exclusions"].click()
    assert panel.exclude_lis == [] and data_api.dataset.excluded_feature == []
    assert "kv-flagged" not in _table_html(recorder, tab.children[0])
    assert rows["exclude_feature"].value == "b" and rows["change_feature"].value == "c"


def test_refused_actions_show_errors_and_keep_the_state(data_api, recorder):
    panel, page, tab, cap_out, rows = _summary(data_api, recorder)
    held = panel.summary_result
    # Nothing chosen yet: said in the page's words, never as the column "Select".
    for feature, kind in (("Select", "Type"), ("a", "Type"), ("Select", "categorical")):
        rows["change_feature"].value, rows["change_type"].value = feature, kind
        rows["change_ok"].click()
        assert recorder.notices(cap_out) == [("Choose an attribute and a type first.", "error")]
    assert panel.summary_result is held and data_api.dataset.meta_info["a"] == "numerical"
    rows["exclude_ok"].click()
    assert recorder.notices(cap_out) == [("Choose an attribute first.", "error")] and panel.exclude_lis == []
    rows["exclude_feature"].value = "c"
    rows["exclude_ok"].click()
    assert panel.exclude_lis == ["c"] and data_api.dataset.excluded_feature == ["c"]
    # A type the data cannot take: the service reports it, the tables stay.
    data_api.dataset.data["colour"] = data_api.dataset.data["colour"]
    rows["change_feature"].value, rows["change_type"].value = "colour", "numerical"
    before = _table_html(recorder, tab.children[0])
    rows["change_ok"].click()
    assert recorder.notices(cap_out)[0][1] == "error" and _table_html(recorder, tab.children[0]) == before


def test_rebuilt_summary_keeps_the_types_exclusions_and_preparation(data_api, recorder):
    panel, page, tab, cap_out, rows = _summary(data_api, recorder)
    rows["change_feature"].value, rows["change_type"].value = "a", "categorical"
    rows["change_ok"].click()
    rows["exclude_feature"].value = "b"
    rows["exclude_ok"].click()
    data_api.prepare_data(target="y", silent=True)
    split = data_api.dataset.train_idx
    # Opening the page again changes nothing, and it starts from the data's exclusions.
    panel.data_summary_panel()
    assert data_api.dataset.excluded_feature == ["b"] and panel.exclude_lis == ["b"]
    assert data_api.dataset.meta_info["a"] == "categorical"
    assert np.array_equal(data_api.dataset.train_idx, split)
    assert "kv-flagged" in _table_html(recorder, panel.data_summary_panel().children[1].children[0])
    rows["exclude_feature"].value = "c"
    rows["exclude_ok"].click()
    assert data_api.dataset.excluded_feature == ["b", "c"] and data_api.dataset.train_idx is None


def test_failed_summary_returns_a_page_with_the_message(data_api, recorder, monkeypatch):
    from kelvra.exceptions import KelvraError

    def refuse():
        raise KelvraError("No summary.")

    monkeypatch.setattr(data_api, "get_summary", refuse)
    page = DataPanel(data_api).data_summary_panel()
    (cap_out,) = page.children
    assert recorder.notices(cap_out) == [("No summary.", "error")]


def _prepare(api, recorder):
    panel = DataPanel(api)
    page = panel.data_prepare_panel()
    forms, related_box, _, config_box, cap_out = page.children
    cols = form_columns(forms)
    controls = {
        "target": cols[1].children[0], "split": cols[1].children[1], "task": cols[4].children[0],
        "seed": cols[4].children[1], "weight": cols[7].children[0], "ratio": cols[7].children[1],
        "update": cols[-1].children[1].children[0],
    }
    return panel, page, controls, related_box.children[0], config_box.children[0], cap_out


def _config(recorder, config_out):
    (shown,) = recorder.items(config_out)
    return shown.data


def test_preparation_page_prepares_with_the_defaults(data_api, recorder):
    panel, page, c, related, config_out, cap_out = _prepare(data_api, recorder)
    assert "card" in page._dom_classes and "form" in page.children[0]._dom_classes
    assert [len(col.children) if isinstance(col, widgets.VBox) else 0 for col in form_columns(page.children[0])] == \
        [2, 2, 0, 2, 2, 0, 2, 2, 2]
    # UPDATE comes after every field, on a line of its own however the form wraps.
    last = page.children[0].children[-1]
    assert last.layout.width == "100%" and c["update"] is last.children[1].children[0]
    assert c["target"].value == "y" and c["weight"].options[0] == "None" and c["task"].value == "regression"
    assert recorder.notices(cap_out) == [("Default Data Preparation Done", "info")]
    assert data_api.data_prepared and data_api.dataset.target_name == "y"
    html = _config(recorder, config_out)
    assert "<thead" not in html and "Target variable" in html and "Random state" in html
    assert len(panel.slider_wid) == 4
    label = panel.slider_wid[0].children[0].value
    assert label.startswith("Cluster 0(") and label.endswith(") Test Ratio:")
    assert recorder.items(related) == []


def test_preparation_page_says_which_missing_values_it_filled(small_frame, recorder):
    small_frame.loc[[4, 40], "b"] = np.nan
    api = DataAPI()
    api.ingest(data=small_frame)
    panel, page, c, related, config_out, cap_out = _prepare(api, recorder)
    note = f'Missing feature values: "b" 2 filled with the column median {small_frame["b"].median():.6g}.'
    assert recorder.notices(cap_out) == [("Default Data Preparation Done", "info"), (note, "info")]
    c["seed"].value = 3
    c["update"].click()
    assert recorder.notices(cap_out) == [("Update Data Preparation Done", "info"), (note, "info")]


def test_preview_clusters_are_the_split_clusters(data_api):
    numbers = data_api.dataset.get_numeric_data()
    for n, seed in [(4, 0), (3, 7)]:
        labels = kmeans_cluster_labels(numbers, n, seed)
        reference = KMeans(n_clusters=n, n_init=10, random_state=seed).fit(
            StandardScaler().fit_transform(numbers)).labels_
        assert np.array_equal(labels, reference)
        sizes = data_api.cluster_preview(n, random_state=seed).data
        assert sizes.tolist() == np.bincount(reference, minlength=n).tolist()
    # Ratio 1 for cluster 0 alone puts exactly cluster 0's rows into the test part.
    labels = kmeans_cluster_labels(numbers, 3, 0)
    res = data_api.prepare_data(target="y", split_method="kmeans", test_ratio=[1.0, 0.0, 0.0], silent=True)
    assert res.msg is None
    assert sorted(data_api.dataset.test_idx.tolist()) == np.flatnonzero(labels == 0).tolist()


def test_kmeans_update_builds_one_cluster_area(data_api, recorder, recording):
    service = recording(data_api)
    panel, page, c, related, config_out, cap_out = _prepare(service, recorder)
    assert service.named("prepare_data")[-1][1]["sample_weight"] is None
    c["weight"].value = "colour"
    c["update"].click()
    assert service.named("prepare_data")[-1][1]["sample_weight"] == "colour"
    assert recorder.notices(cap_out)[0][1] == "error"
    c["weight"].value = "None"
    c["split"].value = "kmeans"
    c["update"].click()
    (args, kwargs), = service.named("prepare_data")[-1:]
    assert kwargs["sample_weight"] is None and kwargs["test_ratio"] == [0.2] * 4 and kwargs["silent"] is True
    assert recorder.notices(cap_out) == [("Update Data Preparation Done", "info")] and c["ratio"].disabled
    (area,) = recorder.items(related)
    count = find(area, widgets.BoundedIntText)[0]
    sliders_out = find(area, widgets.Output)[0]
    assert "<p>n_Clusters:</p>" in html_texts(find(area, widgets.HTML))
    (kmeans_area,) = recorder.items(sliders_out)
    assert len(panel.slider_wid) == 4 and kmeans_area.children[0].children == tuple(panel.slider_wid)
    assert panel.slider_wid[0].children[1].readout_format == ".2f"
    previews = len(service.named("cluster_preview"))
    c["update"].click()
    c["update"].click()
    count.value = 3  # one clustering per count change, however often UPDATE was pressed
    assert len(service.named("cluster_preview")) == previews + 3 and len(panel.slider_wid) == 3
    assert recorder.items(related) == [area]
    panel.slider_wid[2].children[1].value = 1.0
    ok = find(recorder.items(sliders_out)[0], widgets.Button, description="OK")[0]
    ok.click()
    assert service.named("prepare_data")[-1][1]["test_ratio"] == [0.2, 0.2, 1.0]
    assert recorder.notices(cap_out) == [("Update Data Preparation Done", "info")]
    assert "kmeans" in _config(recorder, config_out)
    # Back to random: the cluster area goes, the single ratio is enabled again.
    c["split"].value = "random"
    c["update"].click()
    assert recorder.items(related) == [] and not c["ratio"].disabled


@pytest.mark.parametrize("ratios, seed", [([0.1, 0.3, 0.2, 0.4], 3), ([0.5, 0.0, 1.0], 0)])
def test_a_kmeans_preparation_opens_as_it_was_made(data_api, recorder, recording, ratios, seed):
    # Prepared in code with a k-means split: the page shows that split, and UPDATE keeps it.
    assert data_api.prepare_data(target="y", split_method="kmeans", test_ratio=ratios, random_state=seed,
                                 silent=True).msg is None
    split = data_api.dataset.test_idx.copy()
    service = recording(data_api)
    panel, page, c, related, config_out, cap_out = _prepare(service, recorder)
    assert recorder.notices(cap_out) == [("Current Data Preparation Kept", "info")]
    assert (c["split"].value, c["seed"].value, c["ratio"].disabled) == ("kmeans", seed, True)
    (area,) = recorder.items(related)
    assert find(area, widgets.BoundedIntText)[0].value == len(ratios)
    assert [row.children[1].value for row in panel.slider_wid] == ratios
    c["update"].click()
    kwargs = service.named("prepare_data")[-1][1]
    assert (kwargs["split_method"], kwargs["test_ratio"], kwargs["random_state"]) == ("kmeans", ratios, seed)
    assert np.array_equal(data_api.dataset.test_idx, split)
    # Each cluster keeps its share of test rows (cluster i of the split's own clustering at that seed).
    labels = KMeans(n_clusters=len(ratios), n_init=10, random_state=seed).fit(
        StandardScaler().fit_transform(data_api.dataset.get_numeric_data())).labels_
    for cluster, ratio in enumerate(ratios):
        rows = np.flatnonzero(labels == cluster)
        share = np.isin(rows, split).mean()
        assert abs(share - ratio) <= 1 / len(rows), (cluster, share, ratio)


@pytest.mark.parametrize("held", ["weight", "target"])
def test_an_excluded_weight_or_target_held_stays_on_the_form(small_frame, recorder, recording, held):
    # The preparation takes an excluded column as the weight or the target; the page opened on it
    # shows it, where "None" (or the last included column) would prepare without it at UPDATE.
    small_frame["w"] = np.linspace(0.5, 2.0, len(small_frame))
    api = DataAPI()
    api.ingest(data=small_frame)
    excluded, asked = (["w"], {"target": "y", "sample_weight": "w"}) if held == "weight" else \
        (["y"], {"target": "y"})
    assert api.data_summary(feature_exclude=excluded, silent=True).msg is None
    assert api.prepare_data(**asked, silent=True).msg is None
    service = recording(api)
    panel, page, c, related, config_out, cap_out = _prepare(service, recorder)
    assert recorder.notices(cap_out) == [("Current Data Preparation Kept", "info")]
    assert (c["target"].value, c["weight"].value) == ("y", "w" if held == "weight" else "None")
    c["update"].click()
    kwargs = service.named("prepare_data")[-1][1]
    assert (kwargs["target"], kwargs["sample_weight"]) == ("y", asked.get("sample_weight"))
    assert (api.dataset.target_name, api.dataset.sample_weight_name) == ("y", asked.get("sample_weight"))
    assert "y" not in api.dataset.feature_names and ("w" in api.dataset.feature_names) == (held == "target")


def test_cluster_sliders_follow_the_seed_on_the_form(data_api, recorder):
    panel, page, c, related, config_out, cap_out = _prepare(data_api, recorder)
    c["split"].value = "kmeans"
    # Seed 5 numbers the four clusters of these rows otherwise than seed 0.
    c["seed"].value = 5
    reference = KMeans(n_clusters=4, n_init=10, random_state=5).fit(
        StandardScaler().fit_transform(data_api.dataset.get_numeric_data())).labels_
    sizes = np.bincount(reference, minlength=4)
    assert [row.children[0].value for row in panel.slider_wid] == [
        f"Cluster {i}({size}) Test Ratio:" for i, size in enumerate(sizes)]
    # The cluster a slider names is the one whose rows its ratio sends to the test part.
    for i, row in enumerate(panel.slider_wid):
        row.children[1].value = 1.0 if i == 0 else 0.0
    (sliders_out,) = find(recorder.items(related)[0], widgets.Output)
    find(recorder.items(sliders_out)[0], widgets.Button, description="OK")[0].click()
    assert recorder.notices(cap_out) == [("Update Data Preparation Done", "info")]
    assert sorted(data_api.dataset.test_idx.tolist()) == np.flatnonzero(reference == 0).tolist()


@pytest.mark.parametrize("typed", [1.0, 1.5, -0.2])
def test_failed_update_changes_nothing_on_the_page(data_api, recorder, typed):
    panel, page, c, related, config_out, cap_out = _prepare(data_api, recorder)
    before = _config(recorder, config_out)
    c["ratio"].value = typed
    c["update"].click()
    # The box shows the ratio that was refused, not one it made up.
    assert c["ratio"].value == typed
    assert recorder.notices(cap_out) == [("test_ratio should be float (0 to 1).", "error")]
    assert _config(recorder, config_out) == before and not c["ratio"].disabled


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"u": list("abcabcabcabc"), "t": list("xyxyxyxyxyxy")}),
    pd.DataFrame({"p": [1.0, 2.0, 3.0], "q": [0.5, 0.1, 0.2], "t": [1.0, 0.0, 1.0]}),
], ids=["categorical-only", "three-rows"])
def test_page_opens_when_the_data_cannot_be_clustered(recorder, frame):
    api = DataAPI()
    api.ingest(data=frame)
    panel, page, c, related, config_out, cap_out = _prepare(api, recorder)
    assert panel.slider_wid == []
    c["split"].value = "kmeans"
    c["update"].click()
    ((text, kind),) = recorder.notices(cap_out)
    assert kind == "error" and "kmeans split" in text


def test_split_method_choice_shows_the_controls_update_reads(data_api, recorder, recording):
    service = recording(data_api)
    panel, page, c, related, config_out, cap_out = _prepare(service, recorder)
    c["ratio"].value = 0.3
    c["split"].value = "kmeans"
    # The cluster ratios UPDATE will send are on screen before UPDATE; the single ratio is not read.
    assert c["ratio"].disabled and len(recorder.items(related)) == 1 and len(panel.slider_wid) == 4
    c["update"].click()
    assert service.named("prepare_data")[-1][1]["test_ratio"] == [0.2] * 4
    c["split"].value = "random"
    assert not c["ratio"].disabled and recorder.items(related) == []
    c["update"].click()
    assert service.named("prepare_data")[-1][1]["test_ratio"] == 0.3


def test_the_summary_writes_each_column_in_one_format(recorder):
    # A mean of about -2.5e-19 and a std of 2.178 beside numbers of four decimals.
    frame = pd.DataFrame({"a": np.r_[np.full(20, -1.089), np.full(20, 1.089)] - 2.5e-19,
                          "b": np.linspace(0.1234, 9.8771, 40), "y": np.arange(40.0)})
    data_api = DataAPI()
    assert data_api.ingest(data=frame) is None
    panel, page, tab, cap_out, rows = _summary(data_api, recorder)
    html = _table_html(recorder, tab.children[0])
    header = re.findall(r"<th[^>]*>([^<]*)</th>", html)
    body = [re.findall(r"<td[^>]*>([^<]*)</td>", row) for row in re.findall(r"<tr[^>]*>(.*?)</tr>", html)[1:]]
    cells = pd.DataFrame(body, columns=header)
    summary = data_api.data_summary(silent=True).data["Numerical"]
    for name in ("mean", "std", "min", "median", "max"):
        texts = cells[name].tolist()
        decimals = {len(text.split(".")[1]) if "." in text else 0 for text in texts}
        assert len(decimals) == 1, (name, texts)
        # Each text is the summary's number to those decimals (a pandas recount), never "-0".
        assert [float(text) for text in texts] == pytest.approx(summary[name].round(decimals.pop()).tolist(), abs=0)
        assert not any(text.startswith("-0") and float(text) == 0 for text in texts)
    row = cells.set_index("name").loc["a"]
    assert (row["mean"], row["std"]) == ("0.0000", f"{frame['a'].std():.4f}")


def test_an_open_preparation_page_says_when_a_type_change_reset_its_preparation(data_api, recorder):
    from kelvra.dashboard.records_board import PREPARATION_RESET

    data_api.prepare_data(target="y", silent=True)
    panel, page, c, related, config_out, cap_out = _prepare(data_api, recorder)
    assert recorder.notices(cap_out) == [("Current Data Preparation Kept", "info")]
    # Asking for the types the data has keeps the preparation, and the page's words.
    data_api.data_summary(feature_type=dict(data_api.dataset.meta_info), silent=True)
    assert recorder.notices(cap_out) == [("Current Data Preparation Kept", "info")]
    # A type change in code resets it: the open page says so, and shows no configuration of it.
    data_api.data_summary(feature_type={"a": "categorical"}, silent=True)
    assert data_api.dataset.train_idx is None
    assert recorder.notices(cap_out) == [(PREPARATION_RESET, "warn")] and recorder.items(config_out) == []
    c["update"].click()
    assert recorder.notices(cap_out)[0] == ("Update Data Preparation Done", "info")
    assert data_api.dataset.train_idx is not None
    # Once prepared again from the page, an exclusion on the summary page resets it again, said again.
    _, _, _, _, rows = _summary(data_api, recorder)
    rows["exclude_feature"].value = "b"
    rows["exclude_ok"].click()
    assert recorder.notices(cap_out) == [(PREPARATION_RESET, "warn")]
    # A closed page is left alone.
    page.close()
    cap_out.close()
    data_api.prepare_data(target="y", silent=True)
    data_api.data_summary(feature_type={"a": "numerical"}, silent=True)
    assert data_api._reset_listeners == []
