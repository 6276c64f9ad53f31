"""The exploratory-analysis card over a recording service."""

from types import SimpleNamespace

import ipywidgets as widgets
import pytest

# Imported before the recorder patches the output helpers: the card's output areas import it on first use,
# which would leave its clear_output printing terminal codes into the areas when this file runs alone.
import kelvra.utils.page_output  # noqa: F401
from kelvra.dashboard import explore_board
from kelvra.dashboard.explore_board import EdaPanel
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult, safe_execute


class FakeEdaAPI:
    """Records every ``eda`` call; "draws" a figure token into the current output."""

    def __init__(self, features, display):
        self.dataset = SimpleNamespace(included_feature=features)
        self.calls, self._display = [], display

    @safe_execute
    def eda(self, **kwargs):
        self.calls.append(kwargs)
        if kwargs.get("show") == "bivariate" and len(set(kwargs["bi_features"])) != 2:
            raise KelvraError("bi_features is expected to have two different feature names.")
        figure = ("figure", kwargs["show"], kwargs.get("uni_feature") or kwargs.get("bi_features")
                  or kwargs.get("multi_type"))
        self._display(figure)
        return TestResult(figure=figure)


@pytest.fixture
def service(recorder):
    return FakeEdaAPI(["a", "b", "c"], recorder.display)


@pytest.mark.parametrize("platform, space", [("colab", "30px"), ("Colab", "5px"), ("jupyter", "5px"), (None, "5px")])
def test_constructor(monkeypatch, platform, space):
    seen = []
    monkeypatch.setattr(explore_board, "expand_colab_cell_height", seen.append)
    panel = EdaPanel(None, platform)
    assert panel.eda_name_space == space and seen == [platform]
    with pytest.raises(KelvraError):
        panel.explore_board()


def test_card_tree_and_first_views(service, recorder):
    card = EdaPanel(service).explore_board()
    assert card._dom_classes == ("fix-img", "card")
    uni, bi, mul = card.children[0].children
    assert [w.layout.width for w in (uni, bi, mul)] == ["30%"] * 3
    assert uni.children[0].value == "<h4>Univariate:</h4>"
    assert isinstance(uni.children[2], widgets.Box) and uni.children[2].layout.height == "5px"
    assert bi.children[1].children[1].value == "b" and mul.children[1].description == "Plot Type:"
    size = explore_board.EDA_FIGSIZE  # smaller than the service's own, for a third of the page
    assert size == (4, 4)
    assert service.calls == [
        {"show": "univariate", "uni_feature": "a", "figsize": size},
        {"show": "bivariate", "bi_features": ["a", "b"], "figsize": size},
        {"show": "multivariate", "multi_features": None, "multi_type": "correlation_heatmap", "figsize": size},
    ]
    assert [recorder.items(section.children[3]) for section in (uni, bi, mul)] == [
        [("figure", "univariate", "a")], [("figure", "bivariate", ["a", "b"])],
        [("figure", "multivariate", "correlation_heatmap")]]


def test_each_change_redraws_only_its_section(service, recorder):
    card = EdaPanel(service).explore_board()
    uni, bi, mul = card.children[0].children
    fea1, fea2 = bi.children[1].children
    before_uni = recorder.items(uni.children[3])
    fea2.value = "c"
    assert service.calls[-1] == {"show": "bivariate", "bi_features": ["a", "c"], "figsize": (4, 4)}
    fea1.value = "c"  # one feature twice: the page asks in its own words and calls nothing
    assert recorder.notices(bi.children[3]) == [("Choose two different features.", "info")]
    mul.children[1].value = "Correlation Graph"
    assert service.calls[-1]["multi_type"] == "correlation_graph"
    assert recorder.items(uni.children[3]) == before_uni and len(service.calls) == 5
    other = EdaPanel(service).explore_board()
    assert other.children[0].children[1].children[1].children[0].value == "a"


def test_one_or_no_feature(recorder):
    single = FakeEdaAPI(["only"], recorder.display)
    card = EdaPanel(single).explore_board()
    bi = card.children[0].children[1]
    assert recorder.notices(bi.children[3]) == [("Choose two different features.", "info")]
    empty = EdaPanel(FakeEdaAPI([], recorder.display)).explore_board()
    assert "card" in empty._dom_classes and empty.children[0].value.count("no included feature") == 1
