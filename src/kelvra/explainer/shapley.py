"""SHAP values: each feature's share of a prediction, the shares adding up to
the prediction minus a base value.

Each model family is explained the exact and fast way its form allows; all
but XGB2 give the interventional values of the same game (the score with the
features outside a coalition taken from background rows), and all give
values that add up to the explained score:

- XGB2 (regressor or classifier): xgboost's own exact tree contributions
  (``pred_contribs``), path-dependent, on the model's margin: the prediction of
  a regressor, the log-odds of a classifier.
- XGB1: the model is a sum of one step function per feature, whose exact SHAP
  value is that feature's step at the row minus its mean over the sample: the
  prediction of a regressor, the log-odds of a classifier.
- Linear models (the GLM, scikit-learn linear models, also behind such a
  column transformer): each feature's term (a category's one-hot columns
  summed) minus its mean over the sample,
  on the prediction of a regressor and the decision function of a classifier
  (the log-odds of a logistic model).
- EBM: its main-effect and pair tables, exact against the sample, on the
  prediction of a regressor and the log-odds of a classifier.
- Tree models (scikit-learn's decision trees, random forests, extra trees,
  gradient boosting and histogram gradient boosting, xgboost's tree boosters,
  FIGS; alone or at the end of a pipeline whose columns pass through one to
  one, or behind one-hot encoders, binning, scalers, imputers, functions
  declared column by column and pass-through, alone or in column
  transformers and pipelines nested to any depth, each feature's columns
  then one player taken together from the row or from the background): the
  package's own interventional tree SHAP engine, exact against the sample (a
  seeded draw of 1,000 of its rows beyond that, fewer where the engine's
  tables would pass its memory bound), every row compared as the
  model compares it (in single precision for scikit-learn's trees and
  xgboost, double for histogram boosting; missing values the way each split
  sends them; a sparse matrix's absent entries as missing for xgboost, as
  zeros for scikit-learn's trees), on the scale the trees add up on: a
  regressor's prediction, a tree or forest classifier's class-1
  probability, a boosted classifier's (and FIGS classifier's) log-odds. A tree model whose trees the engine does
  not read (categorical splits, one tree per class, the dart booster, ...) or
  behind a step that mixes features (PCA, polynomial features) goes the
  permutation way and says why, naming the step and the column
  transformer's block that holds it; a classifier's result names the class and
  scale it explains.
- Any other model: the permutation explainer of the ``shap`` library, on the
  same score as the other explainers (a regressor's prediction, a
  classifier's class-1 probability), with the whole sample (up to
  ``sample_size`` rows, 500 by default) as the background and one
  forward-and-reverse permutation per explained row, i.e. 2p + 1 model calls
  on sample-sized batches per row for p features. One such pair of
  permutations is exact for models whose interactions are at most pairwise;
  beyond that the values are a sampled estimate.

``fit`` draws at most ``sample_size`` rows (seed 0); they are both the
background and the rows explained by ``global_explain_data``. Rows holding
infinity, and models of several outputs, are refused. Every record
names the way its values were computed (``value["method"]``, drawn as the
figures' subtitle, and a sentence in ``value["message"]``): exact for the
model's family, or the permutation explainer with its background size and
number of permutations, which are then an estimate.
"""

import contextlib
import textwrap

import numpy as np

from ..utils.figures import fixed_ticks, leading_bars, new_figure, show_figure
from ..exceptions import KelvraError
from ..models import get_model_name
from ..plots import scale_plot_ticks
from ..utils import TestDataResult
from ..utils.original_units import original_value
from ..utils.progress import Progress, busy
from ..utils.row_sources import note_rows
from ._shap_additive import AdditiveContributions
from ._shap_inputs import model_inputs, untraced_columns_note
from ._shap_linear import LinearContributions, linear_terms
from ._shap_trees import TreeContributions, tree_contributions
from ._response import (
    check_positive_int,
    feature_matrix,
    feature_position,
    is_regressor_like,
    matrix_and_names,
    model_score,
    numbers_of,
)

_SEED = 0
# The library's masker helpers (numba functions) that the permutation way runs: compiled on their first call in
# every process (about six seconds), so kept compiled on disk between processes (see kelvra._numba_cache). The
# inner helper comes first: the outer one's compilation then calls the kept one. The helper that builds the
# averaged outputs takes the link function as an argument, which numba's cache cannot key: it stays as it is.
_NUMBA_HELPERS = (("shap.maskers._tabular", "_single_delta_mask"), ("shap.maskers._tabular", "_delta_masking"))
# Forward-and-reverse permutations per explained row on the library path.
_PERMUTATIONS = 1
# Rows explained between two steps of the progress bar (the library explains row by row).
_ROWS_PER_STEP = 25
# Features drawn one by one in the waterfall; the rest share one bar.
_WATERFALL_SHOWN = 10
_POSITIVE, _NEGATIVE = "#ff0051", "#008bfb"
# Characters per line of the subtitle that names the method.
_SUBTITLE_WIDTH = 80
# A figure of one line per feature takes about a second to lay out per 200 features (its tick labels are
# measured one by one): wider ones show a bar while they are drawn.
_DRAWN_QUIETLY = 200


def _read_only(array):
    # A read-only view: the arrays are the explainer's own (never the caller's), so nothing is copied.
    array = np.asarray(array, dtype=float).view()
    array.setflags(write=False)
    return array


class ShapValues:
    """SHAP values beside the feature values they explain (read-only arrays).

    ``values`` and ``data`` have the same shape: rows by features for a
    global record, one entry per feature for a local one.
    """

    def __init__(self, values, data, base_values, feature_names):
        self.values = _read_only(values)
        self.data = _read_only(data)
        self.base_values = _read_only(base_values)
        self.feature_names = list(feature_names)

    @property
    def shape(self):
        return self.values.shape


# ------------------------------------------------------------------ value engines

class _TreeContributions:
    """XGB2: xgboost's exact contributions on the margin, the base value last."""

    def __init__(self, estimator):
        self._model = estimator.estimator_
        self.output = "log-odds" if hasattr(estimator, "predict_proba") else "prediction"

    def explain(self, X):
        import xgboost as xgb

        from ..models.xgb2.interpret import threads_for_prediction

        with threads_for_prediction(self._model, len(X)) as model:
            contribs = np.asarray(model.get_booster().predict(xgb.DMatrix(X), pred_contribs=True), dtype=float)
        return contribs[:, :-1], contribs[:, -1]


class _StepContributions:
    """XGB1: one step function per feature, exact against the sample's mean step."""

    def __init__(self, estimator, background):
        self._estimator = estimator
        # The steps add up to a classifier's log-odds.
        self.output = "log-odds" if hasattr(estimator, "predict_proba") else "prediction"
        self._effects = [item["fidx"][0] for item in estimator.effects_["1D"].values()]
        self._means = {j: float(np.mean(estimator.partial_dependence((j,), background))) for j in self._effects}
        # The base is the mean raw score: a classifier's log-odds, never its predicted labels.
        raw = estimator.decision_function if self.output == "log-odds" else estimator.predict
        self._base = float(np.mean(raw(background)))

    def explain(self, X):
        values = np.zeros(X.shape)
        for j in self._effects:
            values[:, j] = self._estimator.partial_dependence((j,), X) - self._means[j]
        return values, np.full(len(X), self._base)


@contextlib.contextmanager
def _seeded_global_generator(seed):
    """Seed numpy's global generator for the library's draws and give the caller's state back after."""
    state = np.random.get_state()
    np.random.seed(seed)
    try:
        yield
    finally:
        np.random.set_state(state)


def _keep_helpers_compiled():
    """Keep the library's masker helpers compiled on disk; a library whose helpers moved runs its own."""
    import importlib

    from .. import _numba_cache

    for module, name in _NUMBA_HELPERS:
        try:
            _numba_cache.keep_compiled(importlib.import_module(module), name)
        except ImportError:
            return


class _PermutationContributions:
    """Any other model: the shap library's permutation explainer over the background.

    The library draws its permutations from numpy's global generator (and
    seeds it when built): each call runs on a seeded generator and hands the
    caller's state back, so results repeat and nobody else's draws move.

    A model that reads the user's rows as loaded (the outside-model adapter) is
    explained on row numbers instead of values: the library only copies cells
    between the explained row and the background rows, so each cell it hands
    back names the row it came from, and the rows it builds are scored with
    that origin noted. On values alone a filled missing number and an equal
    number would be one cell to the model, and the library would take two
    background cells within its closeness tolerance for one.
    """

    def __init__(self, estimator, background, feature_names, note=None):
        # Why a model the fast families might read goes this way (None: nothing to say).
        self.note = note
        try:
            import shap
        except ImportError:
            raise KelvraError('Please "pip install shap" first.') from None
        _keep_helpers_compiled()
        if is_regressor_like(estimator):
            self.output = "prediction"
        else:
            self.output = "probability" if hasattr(estimator, "predict_proba") else "decision function"
        score = model_score(estimator)
        self._background = background
        self._table = None
        self._numbers = hasattr(estimator, "original_frame")
        if self._numbers:
            masked = np.repeat(np.arange(len(background), dtype=float)[:, None], background.shape[1], axis=1)
            score = self._numbered(score)
        else:
            masked = background
        masker = shap.maskers.Independent(masked, max_samples=len(background))
        with _seeded_global_generator(_SEED):
            self._explainer = shap.explainers.Permutation(score, masker, feature_names=list(feature_names))
        self._max_evals = _PERMUTATIONS * (2 * background.shape[1] + 1)
        self.background_rows = len(background)

    def _numbered(self, score):
        """The score of rows whose cells are row numbers of the table of background and explained rows."""
        def numbered_score(numbers):
            cells = np.asarray(numbers, dtype=np.int64)
            width = cells.shape[1]
            rows = note_rows(self._table[cells, np.arange(width)], self._table, cells[:, 0],
                             cells={j: cells[:, j] for j in range(1, width)})
            return score(rows)
        return numbered_score

    def _explained(self, X):
        """The rows handed to the library: X itself, or the numbers of its rows in the table of background and
        explained rows (background rows keep their own numbers)."""
        if not self._numbers:
            return X
        background = self._background
        if X is background:
            self._table = background
            return np.repeat(np.arange(len(X), dtype=float)[:, None], X.shape[1], axis=1)
        # X's rows keep what is known of them (a row of the caller's own array is found as that row).
        self._table = note_rows(np.vstack([background, X]), [background, X], np.arange(len(background) + len(X)))
        numbers = np.arange(len(background), len(self._table), dtype=float)
        return np.repeat(numbers[:, None], X.shape[1], axis=1)

    def explain(self, X):
        X = self._explained(X)
        # The library explains one row at a time: chunks of rows move the bar.
        chunks = _chunks(len(X))
        progress = Progress(len(chunks), "SHAP")
        values, base = np.empty(X.shape), np.empty(len(X))
        try:
            for step, rows in enumerate(chunks):
                with _seeded_global_generator(_SEED + step):
                    explanation = self._explainer(X[rows], max_evals=self._max_evals, silent=True)
                values[rows] = np.asarray(explanation.values, dtype=float).reshape(len(rows), X.shape[1])
                base[rows] = np.asarray(explanation.base_values, dtype=float).reshape(len(rows))
                progress.step()
        finally:
            progress.close()
        return values, base

    def explain_one_of(self, X, row):
        """The values of row ``row`` of X as ``explain(X)`` gives them: the permutations drawn for a row follow
        from its place among the rows explained in one call, so the draws of its chunk are replayed up to it."""
        X = self._explained(X)
        step, rows = next((step, rows) for step, rows in enumerate(_chunks(len(X))) if rows[-1] >= row)
        with _seeded_global_generator(_SEED + step):
            explanation = self._explainer(X[rows[0]:row + 1], max_evals=self._max_evals, silent=True)
        values = np.asarray(explanation.values, dtype=float).reshape(-1, X.shape[1])[-1:]
        base = np.asarray(explanation.base_values, dtype=float).reshape(-1)[-1:]
        return values, base


def _chunks(n_rows):
    """The positions of the rows the library explains per call (and per step of the progress bar)."""
    return np.array_split(np.arange(n_rows), -(-n_rows // _ROWS_PER_STEP))


# ------------------------------------------------------------------ how the values were computed

def _final_model(estimator):
    """The model that is explained: inside the outside-model adapter, a pipeline's last step."""
    model = estimator
    if hasattr(model, "estimator") and (hasattr(model, "original_frame")
                                        or getattr(model, "_proba_columns", None) is not None):
        model = model.estimator
    steps = getattr(model, "steps", None)
    if isinstance(steps, list) and steps:
        model = steps[-1][1]
    return model


def _rows(count):
    return f"{count:,} background row{'' if count == 1 else 's'}"


def _method(engine, estimator, n_background, class_label=None):
    """(label, message): the way the engine computes the values, short for a subtitle and as a sentence."""
    model = _final_model(estimator)
    name = type(model).__name__
    exact_against = {
        _StepContributions: "its step functions",
        AdditiveContributions: "its effect tables",
        LinearContributions: "its linear terms",
        TreeContributions: "interventional tree SHAP",
    }
    notes = []
    if isinstance(engine, _PermutationContributions):
        pairs = f"{_PERMUTATIONS} forward-and-reverse permutation{'' if _PERMUTATIONS == 1 else 's'} per row"
        label = f"permutation for {name}: {_rows(engine.background_rows)}, {pairs}"
        notes.append("The values are a sampled estimate, exact only for models whose interactions are at most "
                     "pairwise.")
        if engine.note is not None:
            notes.append(engine.note)
    elif isinstance(engine, _TreeContributions):
        label = f"exact for {name}: xgboost's tree contributions (path-dependent)"
    else:
        background = engine.background_rows if isinstance(engine, TreeContributions) else n_background
        label = f"exact for {name}: {exact_against[type(engine)]} against {_rows(background)}"
        if getattr(engine, "memory_note", None) is not None:
            notes.append(engine.memory_note)
    inputs = getattr(engine, "inputs", None)
    if inputs is not None and inputs.grouped:
        columns = len(inputs.owners)
        if isinstance(engine, TreeContributions):
            label += f"; final step on {columns} transformed columns, each feature's columns played together"
            notes.append(f"The pipeline's final model reads {columns} transformed columns; the columns made from "
                         "one feature (such as its one-hot block) are one player, taken together from the "
                         "explained row or from the background row.")
        else:
            label += f"; final step on {columns} transformed columns, grouped per feature"
            notes.append(f"The values come from the pipeline's final model on its {columns} transformed columns, "
                         "grouped per feature (the columns made from one feature, such as its one-hot block, "
                         "summed).")
    scale = _scale_note(engine, estimator, class_label)
    if scale is not None:
        notes.append(scale)
    message = " ".join([f"SHAP values: {label}."] + notes)
    return label, message


def class_text(label):
    """A class as its target holds it: a number as written, a text quoted."""
    label = label.item() if hasattr(label, "item") else label
    return f'"{label}"' if isinstance(label, str) else str(label)


def _scale_note(engine, estimator, class_label=None):
    """The class and scale a classifier's values explain, and why that scale; None for a regressor.

    ``class_label``: the explained class as the target holds it (the model's
    own ``classes_`` hold its code).
    """
    if engine.output == "prediction":
        return None
    classes = getattr(estimator, "classes_", None)
    if class_label is None and (classes is None or len(classes) == 0):
        explained = f"the {engine.output}"
    else:
        label = class_label
        if label is None:
            # The model's own code of the class: a whole number as one (a 0/1 target is coded 0.0/1.0).
            label = classes[-1].item() if hasattr(classes[-1], "item") else classes[-1]
            label = int(label) if isinstance(label, float) and label.is_integer() else label
        explained = f"the {engine.output} of class {class_text(label)}"
    if isinstance(engine, TreeContributions):
        return f"The values explain {explained}, the scale the model's trees add up on."
    if isinstance(engine, _PermutationContributions):
        return f"The values explain {explained}."
    return f"The values explain {explained}, the scale the model's terms add up on."


# ------------------------------------------------------------------ what is refused

def _refuse_infinity(x, names):
    """No model scores an infinite value (a missing one, NaN, goes where the model sends it)."""
    infinite = np.isinf(x).any(axis=0)
    if infinite.any():
        raise KelvraError(f"Feature {names[int(np.argmax(infinite))]} holds infinity.")


def _refuse_several_outputs(estimator, rows):
    """SHAP values explain one score per row: a model of several outputs (or targets) is refused in words.
    ``rows``: a couple of rows, scored to count a regressor's outputs."""
    outputs = getattr(_final_model(estimator), "n_outputs_", 1)
    if isinstance(outputs, int) and outputs > 1:
        raise KelvraError(f"SHAP explains one output per row; this model predicts {outputs}.")
    if is_regressor_like(estimator):
        try:
            shape = np.shape(estimator.predict(rows))
        except Exception:
            # Rows the model refuses are for its explainer to report, as for any other model.
            return
        if len(shape) > 1 and int(np.prod(shape[1:])) > 1:
            raise KelvraError(f"SHAP explains one output per row; this model predicts {int(np.prod(shape[1:]))}.")


# ------------------------------------------------------------------ the explainer

def kept_rows(n_rows, sample_size):
    """The positions, sorted, of the rows ``SHAP.fit`` keeps of ``n_rows`` rows (None: every row)."""
    if n_rows <= sample_size:
        return None
    return np.sort(np.random.default_rng(_SEED).choice(n_rows, sample_size, replace=False))


class SHAP:
    """SHAP values of a fitted estimator.

    Parameters
    ----------
    estimator : fitted regressor or binary classifier
    feature_names : list of str, optional
        One per column of the data; "X0", "X1", ... when not given.
    sample_size : int, default 500
        The most rows ``fit`` keeps: the background and the explained rows.
    class_label : optional
        A classifier's explained class as the target holds it, for the
        message; default the last of the estimator's ``classes_``.
    """

    def __init__(self, estimator=None, feature_names=None, sample_size=500, class_label=None):
        self.estimator = estimator
        self.feature_names = feature_names
        self.sample_size = sample_size
        self.class_label = class_label
        self.shap_val = None
        self._engine = None
        self._sample = None

    def _contributions(self, background):
        kind = get_model_name(self.estimator)
        if kind == "xgb2":
            return _TreeContributions(self.estimator)
        if kind == "xgb1":
            return _StepContributions(self.estimator, background)
        if kind == "ebm":
            return AdditiveContributions(self.estimator, background)
        inputs = model_inputs(self.estimator, background)
        terms = linear_terms(self.estimator, inputs, background)
        if terms is not None:
            return LinearContributions(terms, background)
        trees, note = tree_contributions(self.estimator, inputs, background, _SEED)
        if trees is not None:
            return trees
        if inputs is None:
            note = untraced_columns_note(self.estimator, background)
        return _PermutationContributions(self.estimator, background, self.feature_names, note)

    def fit(self, X):
        """Keep at most ``sample_size`` rows of X (seed 0, ``kept_rows``) and prepare the value engine; returns
        self."""
        size = check_positive_int(self.sample_size, "sample_size")
        x, names = matrix_and_names(X, self.feature_names)
        _refuse_infinity(x, names)
        _refuse_several_outputs(self.estimator, x[:2])
        rows = kept_rows(len(x), size)
        if rows is not None:
            x = note_rows(x[rows], x, rows)
        elif x is X or not x.flags.owndata:
            # The held values show the sample: never the caller's own array.
            x = note_rows(x.copy(), x, np.arange(len(x)))
        return self._fitted(x, names)

    def fit_kept(self, sample, first_rows):
        """``fit`` of rows of which only those it keeps are given: ``sample``, the rows at ``kept_rows`` (an
        array of its own, that the explainer keeps), and ``first_rows``, the first two of all the rows, which
        ``fit`` scores to count the model's outputs. For a caller that puts only the kept rows of a large
        table on the model scale; returns self."""
        check_positive_int(self.sample_size, "sample_size")
        x, names = matrix_and_names(sample, self.feature_names)
        _refuse_infinity(x, names)
        _refuse_several_outputs(self.estimator, first_rows)
        return self._fitted(x, names)

    def _fitted(self, x, names):
        self.feature_names = names
        self.shap_val = None
        self._engine = self._contributions(x)
        self._method = _method(self._engine, self.estimator, len(x), self.class_label)
        self._sample = x
        return self

    def _require_fit(self):
        if self._engine is None:
            raise KelvraError("Call fit before asking for SHAP values.")

    def _record(self, feature):
        if feature is not None:
            feature_position(self.feature_names, feature)
        return TestDataResult(key="shap", value={
            "feature_names": list(self.feature_names),
            "shap_values": self.shap_val,
            "feature": feature,
            "output": self._engine.output,
            "method": self._method[0],
            "message": self._method[1],
        })

    def global_explain_data(self, feature=None):
        """SHAP values of every kept row; all features, ``feature`` marking the one a plot shows."""
        self._require_fit()
        if feature is not None:
            feature_position(self.feature_names, feature)
        values, base = self._engine.explain(self._sample)
        self.shap_val = ShapValues(values, self._sample, base, self.feature_names)
        return self._record(feature)

    def get_explain_data(self, feature=None):
        """The global record from the values already computed."""
        self._require_fit()
        if self.shap_val is None:
            raise KelvraError("Call global_explain_data first.")
        return self._record(feature)

    def local_explain_data(self, x, kept=None):
        """SHAP values of one row, with the base value and the explained output. ``kept``: the row's place among
        the rows the explainer keeps, when the caller knows it (a row may equal another kept row)."""
        self._require_fit()
        row = feature_matrix(np.reshape(numbers_of(x), (1, -1)), len(self.feature_names))
        _refuse_infinity(row, self.feature_names)
        values, base = self._local_values(row, kept)
        return TestDataResult(key="shap_local", value={
            "feature_names": list(self.feature_names),
            "feature_values": row[0].copy(),
            "shap_values": ShapValues(values[0], row[0].copy(), base[0], self.feature_names),
            "base_value": float(base[0]),
            "prediction": float(base[0] + values[0].sum()),
            "output": self._engine.output,
            "method": self._method[0],
            "message": self._method[1],
        })

    def _local_values(self, row, kept=None):
        """(values, base) of one row (a matrix of one row). A sampled estimate of a row the explainer keeps is
        the one its global values give that row: the row's permutations are those drawn for it there, not
        those of a row explained first."""
        if isinstance(self._engine, _PermutationContributions):
            sample = self._sample
            same = ((sample == row) | (np.isnan(sample) & np.isnan(row))).all(axis=1)
            places = np.flatnonzero(same)
            if kept is not None and 0 <= kept < len(sample) and same[kept]:
                places = np.array([kept])
            if places.size:
                k = int(places[0])
                if self.shap_val is not None:
                    return self.shap_val.values[k:k + 1], self.shap_val.base_values[k:k + 1]
                return self._engine.explain_one_of(sample, k)
        return self._engine.explain(row)

    # ------------------------------------------------------------------ plots
    @staticmethod
    def plot_shap(explain_result, plot_type="bar", scaler=None, figsize=(8, 6)):
        """Draw a SHAP record: "bar", "beeswarm", "scatter" (of the record's feature) or "waterfall"."""
        drawers = {"bar": _plot_bar, "beeswarm": _plot_beeswarm, "scatter": _plot_scatter,
                   "waterfall": _plot_waterfall}
        if plot_type not in drawers:
            raise KelvraError("plot_type should be one of bar, beeswarm, scatter and waterfall.")
        # The bar chart draws its leading features only; the beeswarm a line per feature.
        wide = plot_type == "beeswarm" and len(explain_result.value["feature_names"]) > _DRAWN_QUIETLY
        with busy("Drawing the SHAP figure") if wide else contextlib.nullcontext():
            fig = drawers[plot_type](explain_result.value, scaler, figsize)
            fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


def _set_titles(ax, title, value):
    """The figure's title, and under it the way the values were computed."""
    method = value.get("method")
    if not method:
        ax.set_title(title, fontsize=15)
        return
    subtitle = textwrap.fill(method[0].upper() + method[1:], _SUBTITLE_WIDTH)
    ax.set_title(title, fontsize=15, pad=8 + 11 * (subtitle.count("\n") + 1))
    ax.text(0.5, 1.01, subtitle, transform=ax.transAxes, ha="center", va="bottom", fontsize=9, color="#555555")


def _axis_label(value):
    return f"SHAP value ({value.get('output', 'prediction')})"


def _importance_order(values):
    """Feature positions by ascending mean absolute SHAP value (the largest drawn on top)."""
    return np.argsort(np.abs(values).mean(axis=0), kind="stable")


def _plot_bar(value, scaler, figsize):
    shap_values = value["shap_values"]
    importance = np.abs(shap_values.values).mean(axis=0)
    order, left_out = leading_bars(_importance_order(shap_values.values))
    fig, ax = new_figure(figsize)
    ax.barh(np.arange(len(order)), importance[order], color=_POSITIVE)
    fixed_ticks(ax.yaxis, np.arange(len(order)), [value["feature_names"][j] for j in order])
    ax.set_xlabel(f"mean(|{_axis_label(value)}|)", fontsize=12)
    if left_out:
        ax.set_ylabel(left_out, fontsize=12)
    _set_titles(ax, "SHAP Feature Importance", value)
    return fig


def _colour_scale(column):
    """Feature values mapped to [0, 1] between their 5th and 95th percentiles."""
    low, high = np.nanpercentile(column, [5, 95])
    if high <= low:
        low, high = np.nanmin(column), np.nanmax(column)
    if high <= low:
        return np.full(len(column), 0.5)
    return np.clip((column - low) / (high - low), 0, 1)


def _plot_beeswarm(value, scaler, figsize):
    shap_values = value["shap_values"]
    order = _importance_order(shap_values.values)
    jitter = np.random.default_rng(_SEED).uniform(-0.3, 0.3, size=shap_values.values.shape[0])
    fig, ax = new_figure(figsize)
    points = None
    if len(order):
        # One collection, feature after feature in drawing order: a wide table is one call, not one per feature.
        rows = np.arange(len(order))
        colours = np.column_stack([_colour_scale(shap_values.data[:, j]) for j in order])
        points = ax.scatter(shap_values.values[:, order].T.ravel(), (rows[:, None] + jitter[None, :]).ravel(),
                            c=colours.T.ravel(), cmap="coolwarm", vmin=0, vmax=1, s=10, alpha=0.8)
    ax.axvline(0, color="#999999", linewidth=0.8)
    fixed_ticks(ax.yaxis, np.arange(len(order)), [value["feature_names"][j] for j in order])
    ax.set_xlabel(_axis_label(value), fontsize=12)
    _set_titles(ax, "SHAP Summary", value)
    if points is not None:
        bar = fig.colorbar(points, ax=ax, ticks=[0, 1], aspect=40)
        bar.ax.set_yticklabels(["Low", "High"])
        bar.set_label("Feature value", fontsize=12)
    return fig


def _plot_scatter(value, scaler, figsize):
    feature = value.get("feature")
    if feature is None:
        raise KelvraError("The scatter plot needs a record of one feature.")
    j = feature_position(value["feature_names"], feature)
    shap_values = value["shap_values"]
    fig, ax = new_figure(figsize)
    ax.scatter(shap_values.data[:, j], shap_values.values[:, j], s=12, color=_NEGATIVE, alpha=0.8)
    ax.axhline(0, color="#999999", linewidth=0.8)
    # Rows the record gives no value of the feature (NaN) have no place on the axis: counted in its label.
    not_drawn = value.get("not_drawn")
    ax.set_xlabel(feature if not not_drawn else f"{feature} ({not_drawn})", fontsize=12)
    ax.set_ylabel(_axis_label(value), fontsize=12)
    _set_titles(ax, f"SHAP Dependence of {feature}", value)
    if scaler is not None:
        scale_plot_ticks(ax=ax, feature=feature, scaler=scaler, axis=0)
    return fig


def _value_text(name, data, scaler):
    """A row's feature value as the waterfall names it: in the data's units when a scaler is given."""
    if scaler is None:
        return f"{data:.4g}"
    shown = original_value(scaler, name, data)
    return shown if isinstance(shown, str) else f"{shown:.4g}"


def _plot_waterfall(value, scaler, figsize):
    shap_values = value["shap_values"]
    effects = np.asarray(shap_values.values, dtype=float).ravel()
    names = [f"{name} = {_value_text(name, data, scaler)}" for name, data in zip(value["feature_names"],
                                                                             shap_values.data)]
    order = list(np.argsort(np.abs(effects), kind="stable"))
    if len(order) > _WATERFALL_SHOWN:
        rest = order[:len(order) - _WATERFALL_SHOWN + 1]
        order = order[len(order) - _WATERFALL_SHOWN + 1:]
        bars = [(f"{len(rest)} other features", effects[rest].sum())]
    else:
        bars = []
    bars += [(names[j], effects[j]) for j in order]
    base = float(value["base_value"])
    # Drawn from the base at the bottom to the prediction at the top.
    starts = base + np.concatenate([[0.0], np.cumsum([effect for _, effect in bars])[:-1]])
    fig, ax = new_figure(figsize)
    for row, ((label, effect), start) in enumerate(zip(bars, starts)):
        ax.barh(row, effect, left=start, color=_POSITIVE if effect >= 0 else _NEGATIVE)
        ax.text(start + effect, row, f" {effect:+.4g} ", va="center", ha="left" if effect >= 0 else "right",
                fontsize=9)
    ends = np.concatenate([starts, starts + [effect for _, effect in bars], [base]])
    # Room on both sides for the value labels at the bar ends.
    pad = 0.15 * max(float(ends.max() - ends.min()), 1e-12)
    ax.set_xlim(ends.min() - pad, ends.max() + pad)
    fixed_ticks(ax.yaxis, np.arange(len(bars)), [label for label, _ in bars])
    ax.axvline(base, color="#999999", linestyle="--", linewidth=0.8)
    # f(x) is the base plus the row's contributions: a sum that meets an output of exactly 0 (a pure
    # leaf's probability) only within its rounding, which would print as a tiny, even negative, output.
    prediction = float(value["prediction"])
    if abs(prediction) <= (effects.size + 1) * np.finfo(float).eps * (abs(base) + np.abs(effects).sum()):
        prediction = 0.0
    ax.axvline(prediction, color="#555555", linestyle=":", linewidth=0.8)
    ax.set_xlabel(f"E[f(X)] = {base:.4g}    f(x) = {prediction:.4g}    ({value['output']})", fontsize=12)
    _set_titles(ax, "SHAP Waterfall", value)
    return fig
