"""Importance charts of wide tables: the leading features are drawn, the others are counted, the record keeps all."""

import matplotlib.pyplot as plt
import numpy as np
import pytest
from sklearn.linear_model import Ridge

from kelvra.explainer import PFI, SHAP
from kelvra.models import _interpret_plots

# Coefficients whose order is known: feature j weighs 1.4 ** j, so the largest importances are the last features.
N_ROWS, N_FEATURES = 80, 26
NAMES = [f"f{j}" for j in range(N_FEATURES)]


@pytest.fixture(scope="module")
def wide_ridge():
    X = np.random.default_rng(3).normal(size=(N_ROWS, N_FEATURES))
    return X


def _shap_chart(X, y, model, features):
    explainer = SHAP(estimator=model, feature_names=NAMES[:features], sample_size=N_ROWS).fit(X)
    record = explainer.global_explain_data(None)
    return explainer.plot_shap(record, plot_type="bar"), record.value["feature_names"]


def _pfi_chart(X, y, model, features):
    explainer = PFI(model, feature_names=NAMES[:features]).fit(X, y)
    record = explainer.pfi()
    assert record.value["feature_names"][-3:] == NAMES[features - 3:features]  # the order the coefficients give
    return explainer.plot_fi(record), record.value["feature_names"]


def _interpreter_chart(X, y, model, features):
    shares = np.arange(1.0, features + 1)[::-1] / 100  # given in reverse: the first names lead
    return _interpret_plots.importance_bars(NAMES[:features], shares, "Feature Importance", None), NAMES[:features]


@pytest.mark.parametrize("chart", [_shap_chart, _pfi_chart, _interpreter_chart], ids=["shap", "pfi", "interpret"])
@pytest.mark.parametrize("features", [N_FEATURES, 20, 3])
def test_a_wide_chart_draws_the_leading_twenty_and_says_how_many_it_leaves_out(wide_ridge, chart, features):
    X = wide_ridge[:, :features]
    y = X @ 1.4 ** np.arange(features)
    fig, record_names = chart(X, y, Ridge(alpha=1e-6).fit(X, y), features)
    ax = fig.axes[0]
    drawn = [t.get_text() for t in ax.get_yticklabels()]
    bars = list(ax.patches)
    assert len(record_names) == features  # the record keeps every feature
    assert len(drawn) == len(bars) == min(features, 20)
    # The strongest feature on top, the twenty strongest drawn, in ascending order.
    strongest = NAMES[:features] if chart is _interpreter_chart else NAMES[:features][::-1]
    assert drawn == strongest[:min(features, 20)][::-1]
    note = ax.get_title() if chart is _interpreter_chart else ax.get_ylabel()
    if features > 20:
        assert f"top 20 of {features} features" in note
    else:
        assert "top" not in note
    plt.close(fig)
