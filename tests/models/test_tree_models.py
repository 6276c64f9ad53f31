"""Decision-tree models: registry, scikit-learn checks, and the tree interpreter's views."""

import numpy as np
import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from kelvra.exceptions import KelvraError
from kelvra.models import KVCLASSIFIER, KVREGRESSOR, get_model_name
from kelvra.models.tree import TreeClassifier, TreeInterpreter, TreeRegressor

LEAF_COUNTS = ("min_samples_leaf (5 by default) counts rows, so a doubled weight and a repeated row "
               "give other leaves")


def _expected(estimator):
    return {"check_sample_weight_equivalence_on_dense_data": LEAF_COUNTS,
            "check_sample_weight_equivalence_on_sparse_data": LEAF_COUNTS}


@pytest.mark.filterwarnings("ignore")
@parametrize_with_checks([TreeRegressor(), TreeClassifier()], expected_failed_checks=_expected, xfail_strict=True)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def test_registry_and_names(reg_data):
    assert KVREGRESSOR["tree"] is TreeRegressor and KVCLASSIFIER["tree"] is TreeClassifier
    model = TreeRegressor(feature_names=reg_data.names, feature_types=reg_data.types).fit(reg_data.X, reg_data.y)
    assert get_model_name(model) == "tree" and get_model_name(TreeClassifier()) == "tree"
    assert model.feature_names_ == reg_data.names and model.get_params()["max_depth"] == 5
    unp = model.parse_model()
    assert isinstance(unp, TreeInterpreter) and unp.sklearn_trees_ == [model] and unp is not model.parse_model()
    with pytest.raises(ValueError, match="feature_names has 2 entries"):
        TreeRegressor(feature_names=["a", "b"]).fit(reg_data.X, reg_data.y)


def test_global_and_local_tree_views(reg_data):
    model = TreeRegressor(max_depth=4, feature_names=reg_data.names).fit(reg_data.X, reg_data.y)
    unp = model.parse_model().global_interpret(X=reg_data.X, y=reg_data.y)
    assert unp.tree_importance_.tolist() == [1.0]
    structure = model.tree_
    value = unp.get_global_tree(2, 1, 0).value
    left, right = structure.children_left[1], structure.children_right[1]
    assert value["nodes"] == [1, left, right] and value["sklearn_trees"][0] is model
    assert unp.plot_global_tree(unp.get_global_tree(3, 0, 0), scaler=None, figsize=None) is not None

    row = reg_data.X[[7]]
    local = unp.get_local_tree(row, tree_idx=0).value
    path = model.decision_path(row).indices.tolist()
    assert local["node_index"] == [path]
    children = {int(c) for n in path for c in (structure.children_left[n], structure.children_right[n]) if c != -1}
    assert set(local["node_related"][0]) == set(path) | children
    fig = unp.plot_local_tree(unp.get_local_tree(row, tree_idx=0), scaler=lambda f, v: (v, "numerical"),
                              figsize=(20, 5))
    assert tuple(fig.get_size_inches()) == (20, 5)

    for call, message in [(lambda: unp.get_global_tree(3, 0, 1), "tree_idx should be an integer from 0 to 0."),
                          (lambda: unp.get_global_tree(3, structure.node_count, 0), "root should be"),
                          (lambda: unp.get_global_tree(0, 0, 0), "depth should be"),
                          (lambda: unp.get_local_tree(reg_data.X[:2], tree_idx=0), "X should hold one row")]:
        with pytest.raises(KelvraError, match=message):
            call()


@pytest.mark.parametrize("max_depth, root, depth, drawn", [
    (0, 0, 3, 1),   # a tree of a few rows that found no split is one leaf: it was titled "3 levels"
    (2, 0, 5, 3),   # a shallower tree than asked draws the levels it has
    (2, 0, 2, 2),
    (4, 1, 1, 1),
    (2, 1, 4, 2),   # below node 1 of a tree of depth 2: node 1 and its leaves
])
def test_a_tree_diagram_is_titled_with_the_levels_it_draws(reg_data, max_depth, root, depth, drawn):
    model = TreeRegressor(max_depth=max_depth or None, min_samples_leaf=len(reg_data.y) if not max_depth else 1,
                          feature_names=reg_data.names).fit(reg_data.X, reg_data.y)
    unp = model.parse_model().global_interpret(X=reg_data.X, y=reg_data.y)
    # An independent count of the levels under the root, from scikit-learn's own node depths.
    structure = model.tree_
    depths = {0: 1}
    for node in range(structure.node_count):
        for child in (structure.children_left[node], structure.children_right[node]):
            if child != -1:
                depths[int(child)] = depths[node] + 1
    nodes = unp.get_global_tree(depth, root, 0).value["nodes"]
    assert max(depths[n] for n in nodes) - depths[root] + 1 == drawn
    fig = unp.plot_global_tree(unp.get_global_tree(depth, root, 0), scaler=None, figsize=None)
    assert fig.axes[0].get_title() == f"Tree 0 from node {root}, {drawn} level{'s' if drawn > 1 else ''}"


def _box_extents(fig):
    """Window extents of the drawn node boxes, and the root's centre."""
    fig.canvas.draw()
    ax = fig.axes[0]
    boxes = [t for t in ax.texts if t.get_bbox_patch() is not None]
    root = next(t for t in boxes if t.get_text().startswith("#0\n"))
    return [t.get_bbox_patch().get_window_extent() for t in boxes], ax.transData.transform(root.get_position())


@pytest.mark.parametrize("view", ["global 3", "global 5", "local"])
def test_unsized_diagram_is_as_wide_as_its_boxes_need(view):
    from sklearn.datasets import load_breast_cancer

    data = load_breast_cancer()
    model = TreeClassifier(max_depth=6, feature_names=list(data.feature_names)).fit(data.data, data.target)
    unp = model.parse_model().global_interpret(X=data.data, y=data.target)
    if view == "local":
        fig = unp.plot_local_tree(unp.get_local_tree(data.data[[3]], tree_idx=0), scaler=None, figsize=None)
    else:
        fig = unp.plot_global_tree(unp.get_global_tree(int(view[-1]), 0, 0), scaler=None, figsize=None)
    extents, root = _box_extents(fig)
    # Boxes side by side on one level never overlap, however long the feature names.
    for level in {round(e.y0) for e in extents}:
        row = sorted((e for e in extents if round(e.y0) == level), key=lambda e: e.x0)
        assert all(a.x1 <= b.x0 for a, b in zip(row, row[1:]))
    if view == "global 3":
        # The depth the page opens with: the root lies in the first 540 px the output area shows.
        assert root[0] < 540
    assert fig.get_size_inches()[0] * fig.dpi <= 5000


from hypothesis import given, settings, strategies as st  # noqa: E402


def _drawn_splits(figure):
    """(node, feature name, written bound) of every "name <= bound" box of a tree figure."""
    for text in figure.axes[0].texts:
        lines = text.get_text().splitlines()
        if lines and lines[0].startswith("#") and len(lines) > 1 and " <= " in lines[1]:
            name, bound = lines[1].split(" <= ")
            yield int(lines[0][1:]), name, float(bound)


@settings(max_examples=30, deadline=None)
@given(centre=st.floats(1.0, 1e6), spacing=st.floats(1e-5, 1e-2), rows=st.integers(30, 120),
       step=st.floats(0.1, 0.9), in_units=st.booleans(), local=st.booleans())
def test_drawn_thresholds_send_the_rows_where_the_tree_does(centre, spacing, rows, step, in_units, local):
    import matplotlib.pyplot as plt

    # Values a few ten-thousandths apart: four significant digits of a cut between two of them can fall
    # on the far side of one.
    values = centre + spacing * np.arange(rows)
    low, width = values.min() - spacing, values.max() - values.min() + 2 * spacing
    X = ((values - low) / width).reshape(-1, 1)
    y = (np.arange(rows) >= int(step * rows)).astype(float) + 0.01 * np.arange(rows)
    model = TreeRegressor(max_depth=2, min_samples_leaf=1, feature_names=["x"]).fit(X, y)
    unp = model.parse_model().global_interpret(X=X, y=y)
    scaler = (lambda name, v: (low + np.asarray(v, dtype=float) * width, "numerical")) if in_units else None
    if local:
        figure = unp.plot_local_tree(unp.get_local_tree(X[[0]]), scaler=scaler)
    else:
        figure = unp.plot_global_tree(unp.get_global_tree(3, 0, 0), scaler=scaler)
    shown = values if in_units else X[:, 0]
    paths = model.decision_path(X).toarray().astype(bool)
    splits = list(_drawn_splits(figure))
    plt.close(figure)
    assert splits
    for node, name, bound in splits:
        reached = paths[:, node]
        went_left = paths[reached, model.tree_.children_left[node]]
        assert name == "x" and ((shown[reached] <= bound) == went_left).all()


@pytest.fixture(scope="module")
def figs_sum():
    from kelvra.models.figs import FIGSRegressor

    gen = np.random.default_rng(1)
    X = gen.normal(size=(200, 3))
    model = FIGSRegressor(max_depth=2, max_iter=10).fit(X, X @ [1.0, 2.0, 3.0] + np.maximum(X[:, 0], 0))
    assert len(model.sklearn_trees_) > 1
    return model, X


@settings(max_examples=40, deadline=None)
@given(row=st.integers(0, 199), weights=st.lists(st.floats(1e-3, 1e3), min_size=2, max_size=6),
       zeros=st.integers(0, 3))
def test_trees_equal_on_every_weighted_row_share_importance_evenly(figs_sum, row, weights, zeros):
    # Copies of one row (beside rows of weight 0) reach the same leaves: no tree varies more than another,
    # however the weighted mean of their outputs rounds.
    model, X = figs_sum
    rows = np.vstack([np.repeat(X[[row]], len(weights), axis=0), X[:zeros] + 1.0])
    unp = model.parse_model().global_interpret(rows, sample_weight=weights + [0.0] * zeros)
    trees = len(model.sklearn_trees_)
    np.testing.assert_array_equal(unp.tree_importance_, np.full(trees, 1.0 / trees))


@settings(max_examples=10, deadline=None)
@given(seed=st.integers(0, 10_000), offset=st.sampled_from([1e9, -1.7e9, 2.0 ** 40]), weighted=st.booleans())
def test_a_regression_target_far_from_zero_grows_the_tree_of_the_target_near_it(seed, offset, weighted):
    # The builder's squared error sums squares of the target: near 1e9 they swamp a spread of 30, and the tree
    # (a time stamp in seconds, say) grew other splits and predicted up to 12 off.
    gen = np.random.default_rng(seed)
    X = gen.uniform(size=(300, 2))
    y = 20 * X[:, 0] + 5 * np.sin(6 * X[:, 1]) + gen.normal(size=300)
    w = gen.integers(0, 4, 300).astype(float) if weighted else None
    near = TreeRegressor(max_depth=4).fit(X, y, sample_weight=w)
    far = TreeRegressor(max_depth=4).fit(X, y + offset, sample_weight=w)
    np.testing.assert_array_equal(far.tree_.feature, near.tree_.feature)
    np.testing.assert_array_equal(far.tree_.threshold, near.tree_.threshold)
    np.testing.assert_allclose(far.predict(X) - offset, near.predict(X), rtol=0, atol=1e-9 * abs(offset))
    # The target's own rounding near the offset (2.4e-4 at 2^40) is all that parts the impurities.
    np.testing.assert_allclose(far.tree_.impurity, near.tree_.impurity, rtol=1e-15 * abs(offset), atol=1e-9)
