"""Robustness diagnostics: how a model's test score falls when its inputs are perturbed.

The test inputs of the chosen features are perturbed at five growing noise
levels (0 to 4 steps of a step size), ``n_repeats`` times per level with the
repeat index as seed, and the model is scored on all test rows and on the
worst fractions of them (the rows of largest absolute residual). Numerical
features get Gaussian noise scaled by their training spread ("raw") or move to
nearby ranks of their own values ("quantile"); categorical features are
redrawn, row by row with a growing probability, from their training
frequencies.

The levels run in a joblib thread pool, falling back to one after another
when the pool fails; with the built-in schemes the pool runs the repeats
instead, each perturbing its four noisy levels in turn, so that the normals
of its seed (the same at every level) are drawn once. The random draws are
numpy's (a generator per scheme call, seeded by the repeat), so threads
cannot change the numbers. The rank
and category transforms and the worst-fraction scoring run in the native
engine ``kelvra._core.robustness``, without the GIL.

A model's own thread safety is not assumed: predictions of one estimator are
serialised by a lock, except for the system's models whose prediction is
known to be safe to run concurrently. Perturbation and scoring of the other
levels go on meanwhile.
"""

import functools
import math
import threading
import warnings
import weakref
from contextlib import contextmanager, nullcontext
from types import SimpleNamespace

import numpy as np
import pandas as pd
from joblib import Parallel, delayed

from .base import BaseDiagnoser
from .utils import get_scoring_metric
from ._slicing import weightless
from ._worst_scoring import engine_metric_id, worst_count, worst_fraction_scores
from ._model_features import naming_the_model, of_model
from ..utils import TestDataResult
from ..utils.figures import labels_set_after, new_figure, show_figure
from ..exceptions import KelvraError
from .._core import robustness as _engine
from ..threads import get_num_threads, limited_call, limited_threads
from ..data.model_cache import read_only, rows_of, unchangeable
from ..utils.progress import tracked
from ..utils.row_sources import note_rows

N_LEVELS = 5
DEFAULT_ALPHAS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
# Half the box width of the comparison plots: with two models per position
# their boxes are centred this far left and right of it.
MEDIAN_OFFSET = 0.125


# ---------------------------------------------------------------------------- concurrent prediction

_LOCKS = weakref.WeakKeyDictionary()
_LOCKS_GUARD = threading.Lock()


def _concurrent_prediction_is_safe(estimator):
    """True for the system's own models whose prediction only reads the fitted state.

    The linear models predict with numpy on their coefficients, the XGB2
    models through xgboost's thread-safe prediction. Anything else (user
    models, wrapped prediction functions, other libraries) is serialised.
    """
    try:
        from ..models.glm import BaseKvLinear, GLMRegressor
        from ..models.xgb2.xgboost import XGB2Base
    except ImportError:  # pragma: no cover - the models need optional libraries
        return False
    return isinstance(estimator, (BaseKvLinear, GLMRegressor, XGB2Base))


def _prediction_lock(estimator):
    """A lock shared by every caller predicting with this estimator, or a no-op when that is safe.

    An estimator that cannot be a dictionary key gets a new lock, which
    serialises the predictions of the run that keeps it.
    """
    if _concurrent_prediction_is_safe(estimator):
        return nullcontext()
    with _LOCKS_GUARD:
        try:
            lock = _LOCKS.get(estimator)
            if lock is None:
                lock = _LOCKS[estimator] = threading.Lock()
            return lock
        except TypeError:  # neither weakly referable nor hashable
            return threading.Lock()


# ---------------------------------------------------------------------------- texts and data


# The worst-sample ratios the services offer: the default ones and 1.0.
WORST_RATIOS = (*DEFAULT_ALPHAS, 1.0)


def _finite_number(value):
    """``value`` as a float when it is a finite number (a bool is not), else NaN.

    Python integers past 2**64 are no numpy numbers, and past about 1e308 no floats."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        return math.nan
    try:
        number = float(value)
    except OverflowError:
        return math.nan
    return number if math.isfinite(number) else math.nan


def check_worst_ratio(alpha, name="alpha"):
    """The offered worst-sample ratio that ``alpha`` stands for; anything else is refused with the choices."""
    value = _finite_number(alpha)
    if math.isfinite(value):
        for ratio in WORST_RATIOS:
            if np.isclose(ratio, value):
                return ratio
    raise KelvraError(f"{name} should be one of 0.1, 0.2, ..., 0.9 and 1.0.")


def _percent_text(ratio):
    """The percent of a worst-sample ratio as titles print it: 10 for 0.1, 7.000000000000001 for 0.07."""
    if not math.isfinite(_finite_number(ratio) * 100):
        raise KelvraError("Unsupported value of worst_ratio.")
    product = ratio * 100
    truncated = int(product)
    return str(truncated) if truncated - product == 0 else str(float(product))


def _perf_title(perturb_features, n_features, every=None):
    """``every``: whether each model's features are all among those perturbed (a comparison of models of other
    features); None reads it from the count of features."""
    if perturb_features is None:  # no names known: every feature is perturbed
        return "Model Performance: Perturb on All Features"
    named = list(dict.fromkeys(perturb_features))  # a feature listed twice is perturbed once
    if len(named) == 1:
        return "Model Performance: Perturb on " + str(named[0])
    if (len(named) < n_features) if every is None else not every:
        return "Model Performance: Perturb on " + str(len(named)) + " Features"
    return "Model Performance: Perturb on All Features"


@functools.cache
def _bxp_orientation():
    """The argument that makes matplotlib's ``bxp`` draw upright boxes: ``orientation`` where it takes one (its
    ``vert`` is deprecated there), else ``vert``."""
    import inspect

    from matplotlib.axes import Axes

    return {"orientation": "vertical"} if "orientation" in inspect.signature(Axes.bxp).parameters else {"vert": True}


@contextmanager
def _quiet_boxplot():
    """Silences seaborn's use of an argument that current matplotlib deprecates (nothing a user can act on)."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="vert: bool was deprecated")
        yield


def _writable(test_x, by_column=False):
    """A float64 C-ordered array the engine may write: test_x itself when it is one (or, ``by_column``, when it
    is laid out by column: the engine writes either), else a copy."""
    if (isinstance(test_x, np.ndarray) and test_x.dtype == np.float64 and test_x.flags.writeable
            and test_x.ndim == 2 and (test_x.flags.c_contiguous or (by_column and test_x.flags.f_contiguous))):
        return test_x
    return np.array(test_x, dtype=np.float64, order="C")


def _lacking_put_in(work, lacking):
    """``work`` (a new float64 copy of the test rows) with NaN in the cells ``lacking`` names (``_lacking_numbers``:
    the number cells the loaded rows lack), in place; ``work`` as it is for None."""
    if lacking is not None:
        work[lacking[1]] = np.nan
    return work


def _write_back(test_x, work, cols):
    if work is not test_x:
        test_x[:, cols] = work[:, cols]
    return test_x


def _training_spread(train_x, cols):
    """Standard deviations (ddof 1) of the training columns, missing cells left out.

    One missing training cell would otherwise make the spread, and so every
    perturbed value of the column, NaN.
    """
    values = np.asarray(train_x[:, cols], dtype=np.float64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a column without two known cells: NaN spread
        return np.nanstd(values, 0, ddof=1)


# Bytes of training columns gathered at once for their spreads (at least one column).
_SPREAD_GATHER_BYTES = 256 << 20
# Training rows read at once while their columns are gathered: a block of rows stays in cache.
_SPREAD_ROW_BLOCK = 4096


def _training_spread_by_column(x, train_idx, cols):
    """``_training_spread`` of the training rows of ``cols``, each column by itself.

    numpy reduces each column of a gather of several columns by itself (the
    gather is column-major), as it reduces a lone column: the same bits. The
    columns are gathered a group at a time (as many as fit in
    ``_SPREAD_GATHER_BYTES``), a block of training rows read whole for all of
    the group's columns: gathered alone, a column reads a cache line of a row
    for each of its cells, and so again for every column.
    """
    cols = [int(col) for col in cols]
    if not isinstance(x, np.ndarray) or x.ndim != 2:
        return np.array([_training_spread(x[train_idx, col].reshape(-1, 1), [0])[0] for col in cols])
    train_idx = np.asarray(train_idx)
    n = len(train_idx)
    width = max(1, _SPREAD_GATHER_BYTES // max(1, 8 * n))
    spreads = []
    for start in range(0, len(cols), width):
        group = cols[start:start + width]
        if x.dtype == np.float64:
            # The engine reads each block of training rows once for all the group's columns, with no copy of the
            # rows or of their columns between.
            block = _engine.gather_columns(x, np.asarray(train_idx, dtype=np.int64), group)
        else:
            block = np.empty((len(group), n), dtype=np.float64)
            for low in range(0, n, _SPREAD_ROW_BLOCK):
                block[:, low:low + _SPREAD_ROW_BLOCK] = \
                    x.take(train_idx[low:low + _SPREAD_ROW_BLOCK], axis=0)[:, group].T
        spreads += [_training_spread(block[k].reshape(-1, 1), [0])[0] for k in range(len(group))]
    return np.array(spreads, dtype=np.float64)


# What the built-in schemes read of the training rows (each perturbed column's spread and categories), kept
# per matrix while the matrix lives and its training rows stay those they were read from: a new diagnoser
# of the same data (a new service, other settings) reads them instead of going over the training rows again.
# Only a matrix that cannot change is kept (``unchangeable``: a dataset's cached rows); its training rows are
# compared by value, so rows left out, put back or split anew are read anew.
_HELD_TRAINING = {}
# Reentrant: a matrix may be freed, and its entry forgotten, by a collection run while the lock is held.
_HELD_TRAINING_LOCK = threading.RLock()


def _held_training(x, train_idx):
    """The training tables kept for ``x`` and these training rows (empty when they are new to it, the ones of
    other rows dropped), or None when ``x`` may change."""
    if not isinstance(x, np.ndarray) or not unchangeable(x):
        return None
    rows = np.asarray(train_idx)
    key = id(x)
    with _HELD_TRAINING_LOCK:
        entry = _HELD_TRAINING.get(key)
        if entry is not None and entry[0]() is x and entry[1].shape == rows.shape and \
                entry[1].dtype == rows.dtype and np.array_equal(entry[1], rows):
            return entry[2]

        def forget(ref, key=key):
            with _HELD_TRAINING_LOCK:
                if _HELD_TRAINING.get(key, (None,))[0] is ref:
                    del _HELD_TRAINING[key]

        tables = {}
        _HELD_TRAINING[key] = (weakref.ref(x, forget), read_only(np.array(rows)), tables)
        return tables


def _training_spreads(x, train_idx, cols, held):
    """``_training_spread_by_column``, each column's spread read from ``held`` (``_held_training`` of ``x`` and
    these rows, or None) where it is kept there: a column's spread is its own whatever columns are read with
    it, the same bits."""
    if held is None:
        return _training_spread_by_column(x, train_idx, cols)
    cols = [int(col) for col in cols]
    new = [col for col in dict.fromkeys(cols) if ("spread", col) not in held]
    if new:
        for col, spread in zip(new, _training_spread_by_column(x, train_idx, new)):
            held[("spread", col)] = spread
    return np.array([held[("spread", col)] for col in cols], dtype=np.float64)


# Probabilities up to which a uniform's place among them is counted rather than searched.
_COUNTED_PLACES = 16


def _choice_index(p, uniforms):
    """``Generator.choice(len(p), len(uniforms), p=p)`` from the uniforms it draws (``random(size)``): each
    one's place among the probabilities cumulated, as the generator places it."""
    cdf = np.asarray(p, dtype=np.float64).cumsum()
    cdf /= cdf[-1]
    if cdf.size > _COUNTED_PLACES:
        return np.asarray(cdf.searchsorted(uniforms, side="right"), dtype=np.int64)
    # A few probabilities (whether a cell is redrawn, a handful of categories): each uniform's place is the
    # count of the cumulated ones not above it, a comparison per probability rather than a search per uniform.
    place = np.zeros(len(uniforms), dtype=np.int64)
    for bound in cdf:
        place += uniforms >= bound
    return place


def _move_column(work, col, shuffled, uniform, scale):
    """The quantile move of one column of ``work``, in place; missing cells stay missing and rank nowhere.

    The column's known cells move among their own ranks: the shuffle visits
    them in its order and each takes the uniform draw of its shuffled position,
    so a column without missing cells moves exactly as in the joint move.
    """
    known = ~np.isnan(work[:, col])
    if known.all():
        _engine.quantile_perturb(work, _engine.prepare_quantile_columns(work, [col]), shuffled,
                                 uniform.reshape(1, -1), scale)
        return
    rows = np.flatnonzero(known)
    if rows.size == 0:
        return
    column = np.ascontiguousarray(work[rows, col], dtype=np.float64).reshape(-1, 1)
    visited = known[shuffled]
    position = np.full(work.shape[0], -1, dtype=np.int64)
    position[rows] = np.arange(rows.size)
    order = np.ascontiguousarray(position[shuffled[visited]])
    _engine.quantile_perturb(column, _engine.prepare_quantile_columns(column, [0]), order,
                             np.ascontiguousarray(uniform[visited]).reshape(1, -1), scale)
    work[rows, col] = column[:, 0]


def _residual_orders(y, preds):
    """Per prediction row, its rows in ascending absolute residual, equal residuals by position (numpy's
    default sort orders them by the CPU's sorting kernel): numpy's stable argsort of ``abs(y - pred)``.

    The engine ranks the rows by a radix sort, for float64 targets and predictions whose float64 values are
    those numpy subtracts (floats up to float64, integers, booleans); other targets keep numpy's arithmetic."""
    exact = preds.dtype.kind in "iub" or preds.dtype in (np.float16, np.float32, np.float64)
    if y.dtype == np.float64 and exact and preds.ndim == 2 and preds.shape[1] == y.shape[0]:
        return _engine.residual_orders(y, preds)
    return np.vstack([np.argsort(np.abs(y - pred), kind="stable") for pred in preds])


def _level_labels(noise_step):
    """The noise levels 0 to N_LEVELS - 1 times ``noise_step`` as the table writes them: to four decimals,
    or to four significant digits where a step below the fourth decimal would write different levels alike
    (their scores would then be read as those of one level)."""
    levels = np.arange(N_LEVELS) * noise_step
    labels = np.round(levels, 4)
    if len(np.unique(labels)) < len(np.unique(levels)):
        labels = np.array([float(f"{level:.4g}") for level in levels])
    return labels


class Robustness(BaseDiagnoser):
    """Robustness Test

    Parameters
    ----------
    estimator : object or None
        The fitted model (``predict``, and ``predict_proba`` for metrics on
        probabilities); None when scored perturbed data are given to ``fit``.
    task_type : {"regression", "classification"} or None
        None lets the diagnoser base settle it on ``fit``.
    method : {"raw", "quantile"}, default "raw"
        Perturbation of numerical features: Gaussian noise of ``noise_step``
        times the level times the training standard deviation ("raw"), or a
        move of up to half ``noise_step`` times the level in rank fraction
        among the column's own values ("quantile").
    perturb_features : list or tuple of str, or None
        Features to perturb; None perturbs all.
    n_repeats : int, default 10
        Repeats per noise level (seeds 0 to n_repeats - 1).
    proba_step : float, default 0.1
        Per-level step of the probability that a categorical cell is redrawn.
    noise_step : float, default 0.1
        Per-level step of the noise of numerical features.
    resilience_alpha_list : iterable of float
        Worst-sample ratios at which the score is also taken (1.0 is added).
    metric : str, dict or None
        The metric (see ``get_scoring_metric``); None selects its default.
    random_state : int, default 0
        Kept by the base; the draws are seeded by the repeat index.
    """

    def __init__(self, estimator, task_type=None, method="raw", perturb_features=None, n_repeats=10,
                 proba_step=0.1, noise_step=0.1, resilience_alpha_list=DEFAULT_ALPHAS, metric=None, random_state=0):
        super().__init__(estimator, task_type, random_state)
        self.method = method
        self.n_repeats = n_repeats
        self.noise_step = noise_step
        self.proba_step = proba_step
        self.perturb_features = perturb_features
        self.resilience_alpha_list = resilience_alpha_list
        self.metric = metric
        self.perturbed_y = None
        self.perturbed_prediction = None
        self.n_features = None
        self.n_change_cols_idx = None
        self.c_change_cols_idx = None
        self.score_name = None
        self.c_perturbation_func = None
        self.n_perturbation_func = None
        self.perturb_result = None
        self._weightless_worst = None

    # ------------------------------------------------------------------ perturbation schemes

    @staticmethod
    def _raw_normals(n_rows, n_cols, seed):
        """The standard normals the raw scheme draws for ``seed``: one per row and perturbed column."""
        return np.random.default_rng(seed).standard_normal(size=(n_rows, n_cols))

    def _raw_perturbation(self, train_x, test_x, change_cols_idx, n_noise, seed=0, _spread=None, _normals=None,
                          _fresh=False):
        """Adds normal noise of sd noise_step * n_noise * (training sd) to the chosen columns, in place.

        ``_spread`` (the training standard deviations of these very columns) spares computing them;
        ``_normals`` (``_raw_normals`` of these rows, columns and seed, only read) spares drawing them.
        ``_fresh``: ``test_x`` (float64, 2-D) is only read, and the perturbed rows are a new array, copied
        and perturbed in one pass over the rows; laid out by column when ``test_x`` is.
        """
        if len(change_cols_idx) == 0:
            return np.array(test_x, dtype=np.float64, order="C") if _fresh else test_x
        spread = _spread if _spread is not None else _training_spread(train_x, change_cols_idx)
        scale = np.asarray(self.noise_step * n_noise * spread, dtype=np.float64)
        # The generator's normal(0, scale) draws are its standard normals times the scale. Every level of a
        # repeat draws the same normals (one seed): they are drawn once and scaled as they are added.
        normals = _normals if _normals is not None else self._raw_normals(test_x.shape[0], len(change_cols_idx),
                                                                          seed)
        cols = [int(i) for i in change_cols_idx]
        if _fresh:
            source = np.asarray(test_x)
            by_column = source.flags.f_contiguous and not source.flags.c_contiguous
            work = np.empty(source.shape, dtype=np.float64, order="F" if by_column else "C")
            _engine.add_to_columns(work, cols, normals.reshape(-1, len(cols)), np.broadcast_to(scale, len(cols)),
                                   source=source)
            return work
        work = _writable(test_x)
        _engine.add_to_columns(work, cols, normals.reshape(-1, len(cols)), np.broadcast_to(scale, len(cols)))
        return _write_back(test_x, work, cols)

    def _quantile_perturbation(self, train_x, test_x, change_cols_idx, n_noise, seed=0, _prepared=None):
        """Moves every value of the chosen columns to a nearby rank of the column's own values, in place.

        One shuffled row order serves all columns; each column then draws its
        uniform vector. The value at rank fraction q goes to the value of rank
        round(n * clip(q + noise_step * n_noise * u, 0, (n - 1) / n)). Equal
        values take their ranks in shuffled row order. ``_prepared`` (the
        columns of these very rows, already sorted) spares the sorting.
        """
        if len(change_cols_idx) == 0:
            return test_x
        n_rows = test_x.shape[0]
        idx = np.arange(n_rows)
        rng = np.random.default_rng(seed)
        rng.shuffle(idx)
        # One uniform vector per column, drawn in column order.
        uniform = rng.uniform(-0.5, 0.5, size=(len(change_cols_idx), n_rows))
        scale = self.noise_step * n_noise
        cols = [int(i) for i in change_cols_idx]
        work = _writable(test_x)
        if len(set(cols)) < len(cols) or np.isnan(work[:, cols]).any():
            # A column listed twice moves twice, the second time from its moved
            # values; a column with missing cells moves its other cells only.
            for c, i in enumerate(cols):
                _move_column(work, i, idx, uniform[c], scale)
        else:
            if _prepared is None or list(_prepared.cols) != cols or _prepared.n_rows != n_rows:
                _prepared = _engine.prepare_quantile_columns(work, cols)
            # One thread: the noise levels already run side by side.
            _engine.quantile_perturb(work, _prepared, idx, uniform, scale, n_threads=1)
        return _write_back(test_x, work, cols)

    @staticmethod
    def _category_table(train_column):
        """The training categories ascending and their frequencies."""
        categories, counts = _engine.category_counts(np.asarray(train_column, dtype=np.float64))
        return categories, counts / counts.sum()

    def _categorical_perturbation(self, train_x, test_x, change_cols_idx, n_noise, seed=0, _tables=None,
                                  _draws=None):
        """Redraws each cell of the chosen columns with probability proba_step * n_noise (at most 1), in place.

        A redrawn cell takes a category of the training rows with its training
        frequency (possibly its previous one). ``_tables`` (column to the
        categories and frequencies of these very training rows) spares the counting;
        ``_draws`` (``_category_draws`` of these rows, columns, tables and seed, only read) the drawing.
        """
        if len(change_cols_idx) == 0:
            return test_x
        n_rows = test_x.shape[0]
        rng = np.random.default_rng(seed)
        work = _writable(test_x, by_column=True)
        tables, chosen, draws = [], [], []
        for k, i in enumerate(change_cols_idx):
            change_proba = min(self.proba_step * n_noise, 1.0)
            if _tables is not None and i in _tables:
                categories, frequencies = _tables[i]
            else:
                categories, frequencies = self._category_table(train_x[:, i])
            tables.append(np.asarray(categories, dtype=np.float64))
            if _draws is not None:
                # The uniforms the generator's choice draws, placed among this level's probabilities.
                uniforms, drawn = _draws[k]
                chosen.append(_choice_index([1 - change_proba, change_proba], uniforms))
                draws.append(drawn)
                continue
            chosen.append(rng.choice(2, n_rows, replace=True, p=[1 - change_proba, change_proba]))
            draws.append(rng.choice(len(categories), n_rows, replace=True, p=frequencies))
        # The category's value is written, not its position in the list of
        # categories; all columns in one pass over the rows.
        _engine.assign_category_columns(work, [int(i) for i in change_cols_idx], np.vstack(chosen),
                                        np.vstack(draws), tables)
        return _write_back(test_x, work, change_cols_idx)

    def _category_draws(self, n_rows, seed, tables):
        """What the categorical scheme draws for ``seed`` at any level, per perturbed column (its tables from
        ``tables``): the uniforms its choice of the redrawn cells places among the level's probabilities, and
        the categories drawn (the same at every level). None when a column has no training category."""
        rng = np.random.default_rng(seed)
        out = []
        for i in self.c_change_cols_idx:
            frequencies = tables[i][1]
            if not len(frequencies):
                return None
            uniforms = rng.random(n_rows)  # as the choice of the cells redrawn draws them
            out.append((uniforms, _choice_index(frequencies, rng.random(n_rows))))
        return out

    # ------------------------------------------------------------------ one noise level

    def _predict(self, x):
        lock = getattr(self, "_predict_lock", None) or _prediction_lock(self.estimator)
        with lock:
            if self.needs_proba:
                return np.asarray(limited_call(self.estimator.predict_proba, x))[:, 1]
            return np.ravel(limited_call(self.estimator.predict, x))

    def _worst_scores(self, y, preds, weight):
        """Scores of each prediction row on the worst fractions; equal residuals ranked by position.

        Also, cell by cell, whether the score is NaN because the worst samples
        there all weigh 0 (the samples are ranked by their unweighted residuals,
        so they can). Only the NaN cells are looked at.
        """
        y = np.ravel(y)
        preds = np.asarray(preds)
        orders = _residual_orders(y, preds)
        counts = [worst_count(len(y), alpha) for alpha in self.resilience_alpha_list]
        scores = worst_fraction_scores(self.scoring_func, engine_metric_id(self.metric, self.score_name), y, preds,
                                       orders, counts, weight)
        unweighed = np.zeros(scores.shape, dtype=bool)
        for r, a in zip(*np.nonzero(np.isnan(scores))):
            unweighed[r, a] = weightless(weight, orders[r][::-1][:counts[a]])
        return scores, unweighed

    def _shared_tables(self):
        """What fit prepared once for all level runs, as extra arguments of the built-in schemes.

        Only while fit runs its levels (the level runs then get these very test
        and training rows), and only for the built-in schemes: anything put in
        their place is called with the five documented arguments.
        """
        tables = getattr(self, "_level_tables", None)
        if tables is None:
            return {}, {}
        numerical, categorical = {}, {}
        if self.n_perturbation_func == self._quantile_perturbation and tables.quantiles is not None:
            numerical = {"_prepared": tables.quantiles}
        if self.n_perturbation_func == self._raw_perturbation and tables.spread is not None:
            numerical = {"_spread": tables.spread}
        if self.c_perturbation_func == self._categorical_perturbation:
            categorical = {"_tables": tables.categories}
        return numerical, categorical

    def _run_perturbation(self, train_x, test_x, test_y, n_noise, perturbed_y=None, perturbed_prediction=None,
                          test_sample_weight=None):
        """Scores of one noise level: one row per repeat, one column per worst-sample ratio.

        With ``perturbed_y`` the targets and predictions of every repeat come
        from outside and are only ranked and scored (unweighted). Otherwise each
        repeat perturbs a fresh copy of ``test_x`` with its seed and predicts;
        level 0 changes nothing, so its one prediction stands for every repeat.
        """
        return self._level_scores(train_x, test_x, test_y, n_noise, perturbed_y, perturbed_prediction,
                                  test_sample_weight)[0]

    def _level_scores(self, train_x, test_x, test_y, n_noise, perturbed_y=None, perturbed_prediction=None,
                      test_sample_weight=None):
        """``_run_perturbation``'s scores, and beside them whether the worst samples of each cell all weigh 0."""
        if perturbed_y is not None:
            rows = []
            for seed in range(self.n_repeats):
                target, prediction = np.ravel(perturbed_y[seed]), np.ravel(perturbed_prediction[seed])
                rows.append(self._worst_scores(target, prediction[np.newaxis, :], None)[0])
            scores = np.vstack(rows)
            return scores, np.zeros(scores.shape, dtype=bool)
        if n_noise == 0:
            # No noise: the model is scored on its test rows as they are (a
            # scheme run at level 0 could only add rounding, or NaN where a
            # spread is missing).
            held = getattr(self, "_level_held", None)
            if held is not None and held[0] is test_x:
                preds = [held[1]]  # the model's answers for these rows, held since fit
            else:
                preds = [self._predict(note_rows(np.copy(test_x), test_x, np.arange(len(test_x))))]
        else:
            preds = self._perturbed_predictions(train_x, test_x, n_noise)
        scores, unweighed = self._worst_scores(test_y, np.vstack(preds), test_sample_weight)
        if n_noise == 0:
            scores, unweighed = (np.repeat(cells, self.n_repeats, axis=0) for cells in (scores, unweighed))
        return scores, unweighed

    def _perturbed_predictions(self, train_x, test_x, n_noise):
        """One prediction row per repeat, each on a fresh copy of the test rows perturbed with the repeat's seed."""
        numerical_extra, categorical_extra = self._shared_tables()
        return [self._perturbed_prediction(train_x, test_x, n_noise, seed, numerical_extra, categorical_extra)
                for seed in range(self.n_repeats)]

    def _perturbed_prediction(self, train_x, test_x, n_noise, seed, numerical_extra, categorical_extra):
        """The model's predictions of a fresh copy of the test rows perturbed at level ``n_noise`` with ``seed``."""
        rows = test_x
        lacking = getattr(getattr(self, "_level_tables", None), "lacking", None)
        if lacking is not None and lacking[0] is not test_x:
            lacking = None
        # The number cells the model is given as missing are NaN to the schemes (``_lacking_put_in``).
        if "_normals" in numerical_extra and np.asarray(test_x).dtype == np.float64 and np.ndim(test_x) == 2:
            # The built-in raw scheme with its draws at hand (``_repeat_predictions``): the copy is made as the
            # noise is added, in one pass over the rows; a cell the loaded rows lack is then NaN, as NaN plus
            # the noise is.
            test_x_perturb = _lacking_put_in(self._raw_perturbation(
                train_x, test_x, self.n_change_cols_idx, n_noise, seed, _fresh=True, **numerical_extra), lacking)
        else:
            if lacking is not None or np.asarray(test_x).dtype.kind in "biuf":
                # A float copy, so that noise added to an integer column is not truncated.
                test_x_perturb = _lacking_put_in(np.array(test_x, dtype=np.float64, order="C"), lacking)
            else:
                test_x_perturb = np.copy(test_x)
            test_x_perturb = self.n_perturbation_func(train_x, test_x_perturb, self.n_change_cols_idx, n_noise,
                                                      seed, **numerical_extra)
        test_x_perturb = self.c_perturbation_func(train_x, test_x_perturb, self.c_change_cols_idx, n_noise, seed,
                                                  **categorical_extra)
        # The unperturbed columns still hold the test rows' own cells.
        made = list(self.n_change_cols_idx) + list(self.c_change_cols_idx)
        prediction = self._predict(note_rows(test_x_perturb, rows, np.arange(len(rows)), made=made))
        self._require_scorable(prediction, n_noise)
        return prediction

    def _require_scorable(self, prediction, n_noise):
        """Refuse answers of perturbed rows that no score can be taken of (NaN or infinite), as the model's
        answers of its own rows are refused when it is registered.

        A model meets values here that its own rows never held (a number past the training range, below
        0 for a log step): scored, such answers would leave the level's scores NaN, read as too few or
        one-class worst samples. (A probability outside [0, 1] is the metric's to judge, as elsewhere.)
        """
        try:
            values = np.asarray(prediction, dtype=float).ravel()
        except (TypeError, ValueError):
            return  # labels that are no numbers: the metric reads them as they are
        if np.isfinite(values).all():
            return
        faults = [(int(np.isnan(values).sum()), "NaN"), (int(np.isinf(values).sum()), "infinite")]
        counts = " and ".join(f"{count:,} {'is' if count == 1 else 'are'} {reason}" for count, reason in faults
                              if count)
        what = "probabilities" if self.needs_proba else "predictions"
        level = _level_labels(self.noise_step)[n_noise]
        raise KelvraError(f"The model's {what} of the test rows perturbed at noise level {level:g} cannot be "
                          f"scored: of the {len(values):,} rows, {counts}.")

    def _repeat_predictions(self, test_x, seed):
        """The predictions of repeat ``seed`` at levels 1 to 4, with the built-in schemes and the tables fit
        prepared: the levels of a repeat share its seed and so its draws, and the raw scheme's normals (the
        costly draws) are drawn once for the four of them."""
        numerical_extra, categorical_extra = self._shared_tables()
        if self.n_perturbation_func == self._raw_perturbation and len(self.n_change_cols_idx):
            normals = self._raw_normals(np.shape(test_x)[0], len(self.n_change_cols_idx), seed)
            numerical_extra = {**numerical_extra, "_normals": normals}
        tables = categorical_extra.get("_tables")
        if len(self.c_change_cols_idx) and tables is not None and all(i in tables for i in self.c_change_cols_idx):
            draws = self._category_draws(np.shape(test_x)[0], seed, tables)
            if draws is not None:
                categorical_extra = {**categorical_extra, "_draws": draws}
        return [self._perturbed_prediction(None, test_x, level, seed, numerical_extra, categorical_extra)
                for level in range(1, N_LEVELS)]

    # ------------------------------------------------------------------ fit

    def _check_fit_arguments(self, perturbed_y, perturbed_prediction, train_idx, test_idx):
        if (perturbed_y is None) != (perturbed_prediction is None):
            raise KelvraError("perturbed_y and perturbed_prediction should be given together.")
        if train_idx is None or test_idx is None:
            raise KelvraError("train_idx and test_idx should both be given.")
        if perturbed_y is None and self.estimator is None:
            raise KelvraError("An estimator is needed unless perturbed_y and perturbed_prediction are given.")
        if isinstance(self.n_repeats, bool) or not isinstance(self.n_repeats, (int, np.integer)) \
                or self.n_repeats < 1:
            raise KelvraError("n_repeats should be a positive integer.")
        for name in ("noise_step", "proba_step"):
            step = getattr(self, name)
            if isinstance(step, bool) or not isinstance(step, (int, float, np.integer, np.floating)) \
                    or not 0 <= step < np.inf:
                raise KelvraError(f"{name} should be a finite non-negative number.")
        if perturbed_y is not None:
            if len(perturbed_y) < N_LEVELS or len(perturbed_prediction) < N_LEVELS:
                raise KelvraError("perturbed_y and perturbed_prediction should hold one entry per noise level (5).")
            if any(len(perturbed_y[level]) < self.n_repeats or len(perturbed_prediction[level]) < self.n_repeats
                   for level in range(N_LEVELS)):
                raise KelvraError("Every level of perturbed_y and perturbed_prediction should hold n_repeats "
                                  "entries.")

    def _resolve_features(self):
        """Positions of the numerical and categorical columns to perturb, in feature order."""
        n_feature_list = [name for name, kind in zip(self.feature_names, self.feature_types) if kind == "numerical"]
        c_feature_list = [name for name, kind in zip(self.feature_names, self.feature_types)
                          if kind == "categorical"]
        if self.perturb_features is None:
            n_change_cols, c_change_cols = n_feature_list, c_feature_list
            self.perturb_features = self.feature_names
        elif isinstance(self.perturb_features, (list, tuple)):
            wanted = set(self.perturb_features)
            n_change_cols = list(dict.fromkeys(name for name in n_feature_list if name in wanted))
            c_change_cols = list(dict.fromkeys(name for name in c_feature_list if name in wanted))
        else:
            raise KelvraError("Invalid perturb_features, Robustness not working.")
        if len(self.perturb_features) == 0:
            raise KelvraError("No features is selected for perturbation, Robustness not working.")
        self.n_change_cols_idx = [self.feature_names.index(name) for name in n_change_cols]
        self.c_change_cols_idx = [self.feature_names.index(name) for name in c_change_cols]

    def fit(self, x, y, prediction=None, prediction_proba=None, perturbed_y=None, perturbed_prediction=None,
            train_idx=None, test_idx=None, sample_weight=None, feature_names=None, feature_types=None,
            target_name=None, predict_name=None):
        """Perturb the test rows at five noise levels and score the model; fills ``perturb_result``."""
        self._check_fit_arguments(perturbed_y, perturbed_prediction, train_idx, test_idx)
        super().fit(x, y, prediction, prediction_proba, train_idx, test_idx, sample_weight, feature_names,
                    feature_types, target_name, predict_name)
        self.perturbed_y = perturbed_y
        self.perturbed_prediction = perturbed_prediction
        self.n_features = self.x.shape[1]
        self._resolve_features()
        self.score_name, _, self.scoring_func, self.needs_proba, _ = get_scoring_metric(self.metric, average=True)
        try:
            alphas = np.asarray(list(self.resilience_alpha_list), dtype=float).ravel()
        except (TypeError, ValueError):
            raise KelvraError("resilience_alpha_list should hold fractions.") from None
        if not np.isfinite(alphas).all():
            raise KelvraError("resilience_alpha_list should hold fractions.")
        self.resilience_alpha_list = np.unique(np.append(alphas, 1.0)).tolist()
        self.c_perturbation_func = self._categorical_perturbation
        if self.method == "raw":
            self.n_perturbation_func = self._raw_perturbation
        elif self.method == "quantile":
            self.n_perturbation_func = self._quantile_perturbation
        else:
            raise KelvraError("Not Supported perturb_method")

        test_weight = None if self.sample_weight is None else self.sample_weight[self.test_idx]

        # The level runs only read the test rows (every repeat perturbs a copy of
        # its own), so one read-only gather serves all five levels.
        test_x = read_only(rows_of(self.x, self.test_idx))
        test_y = read_only(self.y[self.test_idx])
        builtin = self._schemes_are_builtin() and perturbed_y is None

        def level_arguments(level):
            if builtin and getattr(self, "_level_tables", None) is not None:
                # The built-in schemes read the training rows only through the
                # tables prepared below (spreads, categories): no rows needed.
                return (None, test_x, test_y, level)
            # A scheme of the caller's own gets fresh training rows at every
            # level, so no two runs share an array it could write.
            return (self.x[self.train_idx], test_x, test_y, level)

        try:
            if perturbed_y is None:
                # One lock for the whole run, so that every level serialises on the same one.
                self._predict_lock = _prediction_lock(self.estimator)
                self._level_tables = self._prepare_level_tables(test_x)
                # Level 0 scores the test rows as they are: the answers held for them serve it.
                held = self.pred_proba if self.needs_proba else self.pred
                if self.model_answers_held() and held is not None:
                    self._level_held = (test_x, np.ravel(held[self.test_idx]))
            # The pools are held here, in the calling thread: OpenBLAS ignores a
            # limit set from the level threads.
            with limited_threads(len(self.test_idx)):
                results_raw = self._run_levels(level_arguments, perturbed_y, perturbed_prediction, test_weight,
                                               by_repeat=builtin and self._level_tables is not None)
        finally:
            # Nothing of the run stays behind: a lock cannot be copied or pickled with the diagnoser.
            self._predict_lock = self._level_tables = self._level_held = None
        self.perturb_result, self._weightless_worst = self._assemble(results_raw)

    def _prepare_level_tables(self, test_rows):
        """The work every level run would repeat: the training spreads and categories, the test columns sorted."""
        numeric = self.x.dtype.kind in "biuf"
        cols = self.n_change_cols_idx
        quantiles = spread = None
        lacking = self._lacking_numbers(test_rows) if numeric else None
        # Columns with missing cells (NaN in the rows, or cells the loaded rows lack) are moved one by one.
        if self.method == "quantile" and cols and numeric and len(set(cols)) == len(cols) and lacking is None:
            test_x = np.asarray(test_rows, dtype=np.float64, order="C")
            if not np.isnan(test_x[:, cols]).any():
                quantiles = _engine.prepare_quantile_columns(test_x, cols)
        # Only the training cells of the perturbed columns are read, column by
        # column: the training part of many columns is the size of the table.
        train_idx = np.asarray(self.train_idx)
        held = _held_training(self.x, train_idx)
        if self.method == "raw" and cols:
            spread = _training_spreads(self.x, train_idx, cols, held)
        categories = {i: self._training_categories(train_idx, i, held) for i in self.c_change_cols_idx}
        # The perturbed rows are made from the test rows as they are held (by row): a copy of them laid out by
        # column, kept for the run, would hold the test rows a second time beside each perturbed copy and its
        # frame.
        return SimpleNamespace(quantiles=quantiles, spread=spread, categories=categories, lacking=lacking)

    def _lacking_numbers(self, test_rows):
        """(test_rows, the rows and the columns of the perturbed number cells the loaded rows lack), or None when
        there is none or the model reads the rows on the model scale. Every copy of the test rows a scheme
        perturbs holds NaN in those cells (``_lacking_put_in``): the cells, not a copy of the rows, are kept.

        A model given the rows as loaded (a registered one) reads such a cell as missing, while the model-scale
        rows hold the preparation's fill there: perturbed, the fill plus noise (or a moved rank) would reach it
        as a number the row never held, and the noisy levels would score it on other rows than level 0. A
        missing cell stays missing at every level, as the schemes keep a NaN cell."""
        cols = self.n_change_cols_idx
        asker = getattr(self.estimator, "missing_numbers", None)
        if not cols or not callable(asker):  # only a model reading the rows as loaded tells
            return None
        mask = asker(test_rows)
        if mask is None:
            return None
        rows, places = np.nonzero(np.asarray(mask, dtype=bool)[:, cols])
        if not rows.size:
            return None
        return test_rows, (read_only(rows), read_only(np.asarray(cols, dtype=np.intp)[places]))

    def _training_categories(self, train_idx, col, held):
        """``_category_table`` of the training cells of column ``col``, read from ``held`` (``_held_training``
        of these rows, or None) where it is kept there."""
        if held is None:
            return self._category_table(self.x[train_idx, col])
        key = ("categories", int(col))
        if key not in held:
            held[key] = tuple(read_only(table) for table in self._category_table(self.x[train_idx, col]))
        return held[key]

    def _schemes_are_builtin(self):
        """Whether both perturbation schemes are this class's own (not replaced by a subclass or a caller)."""
        own = (Robustness._raw_perturbation, Robustness._quantile_perturbation, Robustness._categorical_perturbation)
        return all(getattr(scheme, "__func__", None) in own and getattr(scheme, "__self__", None) is self
                   for scheme in (self.n_perturbation_func, self.c_perturbation_func))

    def _run_levels(self, level_arguments, perturbed_y, perturbed_prediction, test_weight, by_repeat=False):
        """The five level runs (``_level_scores``): in the calling thread for scored data, else in a thread pool
        (of repeats with ``by_repeat``, see ``_run_repeats``)."""
        if perturbed_y is not None:
            return [self._level_scores(*level_arguments(level), perturbed_y=perturbed_y[level],
                                       perturbed_prediction=perturbed_prediction[level],
                                       test_sample_weight=test_weight)
                    for level in range(N_LEVELS)]
        if by_repeat:
            return self._run_repeats(*level_arguments(0)[1:3], test_weight)
        try:
            # Levels come back in order as they finish: the bar moves with them.
            return list(tracked(Parallel(n_jobs=min(N_LEVELS, get_num_threads()), backend="threading",
                                         return_as="generator")(
                delayed(self._level_scores)(*level_arguments(level), test_sample_weight=test_weight)
                for level in range(N_LEVELS)), "Robustness", total=N_LEVELS))
        except Exception:
            # Every repeat draws from its own seed, so running the levels one
            # after another gives the numbers the pool would have.
            return [self._level_scores(*level_arguments(level), test_sample_weight=test_weight)
                    for level in range(N_LEVELS)]

    def _run_repeats(self, test_x, test_y, test_weight):
        """The five level runs of the built-in schemes, repeat by repeat: each repeat perturbs and predicts its
        four noisy levels in turn (one draw of its seed's noise serves them all), the repeats in a thread pool;
        then each level is scored as ``_level_scores`` scores it. Level 0 is the test rows as they are.

        A repeat's predictions are scored as soon as they are made, and let go (``_row_scores``): each row of a
        level's scores is its own prediction row's. Only where a row's scores may depend on the other rows of
        its level (the engine refuses a row, and so the whole level, which the metric's function then scores)
        is the row kept, and the level scored whole, the rows let go predicted again."""
        results = [self._level_scores(None, test_x, test_y, 0, test_sample_weight=test_weight)]

        def repeat(seed):
            return [self._row_scores(test_y, prediction, test_weight)
                    for prediction in self._repeat_predictions(test_x, seed)]
        try:
            # Repeats come back in order as they finish: the bar moves with them. At most as many run at once
            # as levels would (each holds its noise and a copy of the test rows).
            n_jobs = min(self.n_repeats, N_LEVELS, get_num_threads())
            by_repeat = list(tracked(Parallel(n_jobs=n_jobs, backend="threading",
                                              return_as="generator")(
                delayed(repeat)(seed) for seed in range(self.n_repeats)),
                "Robustness", total=self.n_repeats))
        except Exception:
            # Every repeat draws from its own seed: one after another, they give the numbers the pool would have.
            by_repeat = [repeat(seed) for seed in range(self.n_repeats)]
        for level in range(1, N_LEVELS):
            rows = [scored[level - 1] for scored in by_repeat]
            if all(kind == "scores" for kind, _ in rows):
                results.append(tuple(np.vstack([row[1][k] for row in rows]) for k in range(2)))
                continue
            preds = np.vstack([row if kind == "prediction" else self._repeat_predictions(test_x, seed)[level - 1]
                               for seed, (kind, row) in enumerate(rows)])
            results.append(self._worst_scores(test_y, preds, test_weight))
        return results

    def _row_scores(self, y, prediction, weight):
        """("scores", ``_worst_scores`` of one prediction row) where those are the row's own whatever the other
        rows of its level hold, else ("prediction", the row) for its level to be scored whole.

        The metric's function scores each row by itself; the engine refuses a level (its function then scores
        every row) for its targets and weights, the same for every row, or for a row of predictions that are
        no numbers or, for a metric of probabilities, lie outside [0, 1]."""
        values = np.asarray(prediction)
        metric_id = engine_metric_id(self.metric, self.score_name)
        if metric_id is not None:
            if values.ndim != 1 or values.dtype.kind not in "biuf":
                return "prediction", prediction
            if metric_id in ("AUC", "F1", "LogLoss", "Brier") and values.size and \
                    not (values.min() >= 0 and values.max() <= 1):
                return "prediction", prediction
        return "scores", self._worst_scores(y, values[np.newaxis, :], weight)

    def _assemble(self, results_raw):
        """The table of scores (blocks by ratio, then level, then repeat) and, row by row, whether its
        worst samples all weigh 0."""
        scores = np.stack([np.asarray(result, dtype=float) for result, _ in results_raw])  # (levels, repeats, ratios)
        unweighed = np.stack([np.asarray(cells, dtype=bool) for _, cells in results_raw])
        n_repeats = scores.shape[1]
        levels = np.repeat(_level_labels(self.noise_step), n_repeats)
        blocks = [np.column_stack([levels, np.full(N_LEVELS * n_repeats, np.round(alpha, 4)), scores[:, :, i].ravel()])
                  for i, alpha in enumerate(self.resilience_alpha_list)]
        table = pd.DataFrame(np.vstack(blocks), columns=["noise_level", "worst_ratio", self.score_name])
        flags = np.concatenate([unweighed[:, :, i].ravel() for i in range(len(self.resilience_alpha_list))])
        return table, pd.Series(flags, index=table.index)

    # ------------------------------------------------------------------ results

    def _fitted(self):
        if self.perturb_result is None:
            raise KelvraError("Robustness is not fitted; call fit first.")

    def weightless_worst(self, table):
        """Per row of a table taken from ``perturb_result`` (its row labels kept), whether the worst samples
        scored there all weigh 0: then the score is NaN because rows of weight 0 count for nothing."""
        self._fitted()
        if self._weightless_worst is None:  # a table set from outside: its scores came without weights
            return np.zeros(len(table), dtype=bool)
        return self._weightless_worst.loc[table.index].to_numpy(dtype=bool)

    def test_weightless(self):
        """Whether every test row weighs 0 (for every model): then no ratio of worst samples has a score."""
        self._fitted()
        whole = self.perturb_result[self.perturb_result["worst_ratio"] == 1.0]
        flags = self.weightless_worst(whole)
        return bool(len(flags)) and bool(flags.all())

    def diagnose_perf(self):
        """Record "robustness_perf": the score on all test rows at each noise level, one row per repeat."""
        self._fitted()
        # An explicit copy: the record is the caller's to edit, and without
        # copy-on-write (pandas 2) a masked selection warns when written to.
        data = self.perturb_result[self.perturb_result["worst_ratio"] == 1.0].copy()
        return TestDataResult(key="robustness_perf", value={
            "purpose": "diagnose",
            "title": _perf_title(self.perturb_features, self.n_features),
            "y_label": self.score_name,
            "data": data,
        })

    def diagnose_perf_worst(self, noise_level=0.1, worst_ratio=0.1, xaxis="noise_level"):
        """Record "robustness_perf_worst": worst-sample scores across noise levels or across ratios.

        ``xaxis`` "noise_level": the rows of ratio ``worst_ratio``; "worst_ratio":
        the rows of level ``noise_level``. Values are matched exactly; any other
        ``xaxis`` gives None title and data.
        """
        self._fitted()
        title = data = None
        if xaxis == "worst_ratio":
            data = self.perturb_result[self.perturb_result["noise_level"] == noise_level].copy()
            title = "Worst Sample Performance"
        elif xaxis == "noise_level":
            data = self.perturb_result[self.perturb_result["worst_ratio"] == worst_ratio].copy()
            title = _percent_text(worst_ratio) + "%-Worst Sample Performance"
        return TestDataResult(key="robustness_perf_worst", value={
            "purpose": "diagnose",
            "noise_level": noise_level,
            "xaxis": xaxis,
            "alpha": worst_ratio,
            "y_label": self.score_name,
            "title": title,
            "data": data,
        })

    # ------------------------------------------------------------------ plots

    @staticmethod
    def _boxes(fig, x, value, width=0.8):
        """One box per value of column ``x`` of the record's table, shaded light to dark by the value.

        Drawn as seaborn's ``boxplot(x=x, y=..., hue=x, palette="Blues", legend=False)`` draws it, to the pixel:
        the values a categorical axis (their texts as pandas writes them), each box filled with the "Blues"
        colour of its value's place between the least and the greatest (of its rank, when the values are all 0
        or 1) desaturated to 0.75, the lines a grey of 0.6 times the least lightness of those colours; infinite
        and missing scores left out, and a value without a score left without a box. The quartiles of every box
        are taken in one pass and the boxes drawn by one call of matplotlib's ``bxp``, without seaborn's own
        frames of the table and its import on a first figure.
        """
        import colorsys

        import matplotlib as mpl
        from matplotlib import cbook

        ax = fig.gca()
        data = value["data"]
        if data.empty:  # nothing to place: the axes stay as they are
            return
        kinds = pd.api.types
        if not (kinds.is_float_dtype(data[x]) and kinds.is_numeric_dtype(data[value["y_label"]])
                and not kinds.is_bool_dtype(data[value["y_label"]])):
            # A table of other kinds (one made by hand): its values' texts and types are seaborn's to read.
            import seaborn as sns

            # The caller's frame sets both axis labels.
            with _quiet_boxplot(), labels_set_after(ax):
                sns.boxplot(x=x, y=value["y_label"], hue=x, data=data, palette="Blues", legend=False, width=width,
                            ax=ax)
            return
        places = data[x].to_numpy(dtype=np.float64)
        scores = data[value["y_label"]].to_numpy(dtype=np.float64)
        known = ~np.isnan(places)
        levels = np.unique(places[known])
        ax.xaxis.update_units(list(pd.Series(levels).astype(str)))
        scored = known & np.isfinite(scores)
        # The colours of every value, those of values without a box too: they set the shades and the grey.
        blues = mpl.colormaps["Blues"]
        if np.isin(levels, [0, 1]).all():
            # Values all 0 or 1 are categories to seaborn: the palette's colours evenly spaced, ends left out.
            shades = blues(np.linspace(0, 1, len(levels) + 2)[1:-1])[:, :3]
        else:
            norm = mpl.colors.Normalize()
            norm(levels)
            shades = blues(norm(list(levels)))
        lightness = min(colorsys.rgb_to_hls(*rgb)[1] for rgb in np.unique([mpl.colors.to_rgb(c) for c in shades],
                                                                          axis=0))
        grey = (lightness * .6,) * 3
        boxed = [k for k, level in enumerate(levels) if (scored & (places == level)).any()]
        stats = cbook.boxplot_stats([scores[scored & (places == levels[k])] for k in boxed], whis=1.5,
                                    bootstrap=mpl.rcParams["boxplot.bootstrap"])
        artists = ax.bxp(stats, positions=np.array(boxed, dtype=np.float64), widths=[width] * len(boxed),
                         capwidths=[0.5 * width] * len(boxed), patch_artist=True, manage_ticks=False,
                         shownotches=False, boxprops={"edgecolor": grey}, medianprops={"color": grey,
                         "solid_capstyle": "butt"}, whiskerprops={"color": grey, "solid_capstyle": "butt"},
                         flierprops={"markeredgecolor": grey, "markersize": None}, capprops={"color": grey},
                         **_bxp_orientation())
        for box, k in zip(artists["boxes"], boxed):
            rgb = mpl.colors.to_rgb(shades[k])
            hue, light, saturation = colorsys.rgb_to_hls(*rgb)
            box.set_facecolor(colorsys.hls_to_rgb(hue, light, saturation * .75))
        ax.xaxis.grid(False)
        ax.set_xlim(-.5, len(levels) - .5, auto=None)

    @staticmethod
    def _frame(fig, value, x_label):
        ax = fig.gca()
        ax.set_title(value["title"], fontsize=15)
        ax.set_xlabel(x_label, fontsize=12)
        ax.set_ylabel(value["y_label"], fontsize=12)
        fig.set_layout_engine("tight")
        show_figure(fig)

    @staticmethod
    def plot_perf(diagnose_result, figsize=(8, 6)):
        """One box per noise level: the spread of the score over the repeats."""
        value = diagnose_result.value
        fig = new_figure(figsize, axes=False)
        Robustness._boxes(fig, "noise_level", value)
        Robustness._frame(fig, value, "Perturbation Size")
        return fig

    @staticmethod
    def plot_perf_worst(diagnose_result, figsize=(8, 6)):
        """One box per worst-sample ratio or per noise level, as the record's "xaxis" says."""
        value = diagnose_result.value
        fig = new_figure(figsize, axes=False)
        if value["xaxis"] == "worst_ratio":
            Robustness._boxes(fig, "worst_ratio", value, width=0.5)
            Robustness._frame(fig, value, "Worst Sample Ratio")
        elif value["xaxis"] == "noise_level":
            Robustness._boxes(fig, "noise_level", value, width=0.5)
            Robustness._frame(fig, value, "Perturbation Size")
        return fig


class RobustnessComp:
    """Robustness Test of several models under one perturbation setting.

    Parameters
    ----------
    estimators : dict
        Model name to fitted estimator; its order is the order of the models everywhere.
    task_type, method, perturb_features, n_repeats, proba_step, noise_step, resilience_alpha_list, metric,
    random_state
        As for :class:`Robustness`, shared by all models.
    """

    def __init__(self, estimators, task_type=None, method="raw", perturb_features=None, n_repeats=10,
                 proba_step=0.1, noise_step=0.1, resilience_alpha_list=DEFAULT_ALPHAS, metric=None, random_state=0):
        self.estimators = estimators
        self.task_type = task_type
        self.method = method
        self.perturb_features = perturb_features
        self.n_repeats = n_repeats
        self.proba_step = proba_step
        self.noise_step = noise_step
        self.resilience_alpha_list = resilience_alpha_list
        self.metric = metric
        self.random_state = random_state
        self.perturb_result = None
        self.model_names = None
        self.score_name = None
        self.n_features = None
        self._every_feature_perturbed = None
        self._weightless_worst = {}

    def fit(self, x, y, sample_weight=None, train_idx=None, test_idx=None, feature_names=None, feature_types=None,
            target_name=None):
        """Fit one :class:`Robustness` per model and stack their tables with a "Model" column.

        ``x`` a dict keyed by model name gives every model its own data (and
        ``y``, ``sample_weight``, ``train_idx``, ``test_idx`` are dicts too);
        an array gives all models the same data.
        """
        if not isinstance(self.estimators, dict) or not self.estimators:
            raise KelvraError("estimators should be a non-empty dict of model name to estimator.")
        # Models reading features of their own (a dict of names) each perturb all of theirs.
        if self.perturb_features is None and not isinstance(feature_names, dict):
            self.perturb_features = feature_names
        self.perturb_result = []
        self.model_names = []
        self._weightless_worst = {}
        self._every_feature_perturbed = True
        per_model = isinstance(x, dict)
        for model_name, est in self.estimators.items():
            if per_model:
                use_x, use_y = x[model_name], y[model_name]
                use_sample_weight = None if sample_weight is None else sample_weight[model_name]
                use_train_idx = None if train_idx is None else train_idx[model_name]
                use_test_idx = None if test_idx is None else test_idx[model_name]
            else:
                use_x, use_y, use_sample_weight, use_train_idx, use_test_idx = (x, y, sample_weight, train_idx,
                                                                                 test_idx)
            if self.score_name is None:
                self.score_name = get_scoring_metric(self.metric, average=True)[0]
            self.n_features = np.shape(use_x)[1]
            robust = Robustness(estimator=est, method=self.method, task_type=self.task_type,
                                n_repeats=self.n_repeats, proba_step=self.proba_step, noise_step=self.noise_step,
                                perturb_features=self.perturb_features,
                                resilience_alpha_list=self.resilience_alpha_list, metric=self.metric,
                                random_state=self.random_state)
            with naming_the_model(model_name, self.estimators):
                robust.fit(x=use_x, y=use_y, sample_weight=use_sample_weight, train_idx=use_train_idx,
                           test_idx=use_test_idx, feature_names=of_model(feature_names, model_name),
                           feature_types=of_model(feature_types, model_name), target_name=target_name)
            robust.perturb_result["Model"] = model_name
            # The title says "All Features" only where no model keeps a feature of its own unperturbed.
            if self.perturb_features is not None:
                self._every_feature_perturbed &= set(robust.feature_names) <= set(self.perturb_features)
            self.model_names.append(model_name)
            self.perturb_result.append(robust.perturb_result)
            # Only the flags are kept: the diagnoser holds a copy of the model's data.
            self._weightless_worst[model_name] = robust._weightless_worst
        self.perturb_result = pd.concat(self.perturb_result)

    def _fitted(self):
        if not isinstance(self.perturb_result, pd.DataFrame):
            raise KelvraError("RobustnessComp is not fitted; call fit first.")

    def weightless_worst(self, table):
        """Per row of a table taken from ``perturb_result`` (its "Model" column and row labels kept), whether
        that model's worst samples scored there all weigh 0."""
        self._fitted()
        flags = np.zeros(len(table), dtype=bool)
        models = table["Model"].to_numpy()
        for name, held in self._weightless_worst.items():
            mine = models == name
            if mine.any():
                flags[mine] = held.loc[table.index[mine]].to_numpy(dtype=bool)
        return flags

    def test_weightless(self):
        """Whether every test row weighs 0 (for every model): then no ratio of worst samples has a score."""
        self._fitted()
        whole = self.perturb_result[self.perturb_result["worst_ratio"] == 1.0]
        flags = self.weightless_worst(whole)
        return bool(len(flags)) and bool(flags.all())

    def _medians(self, subres, group_column):
        """Median score per group value and model, at the box centres of the comparison plots."""
        result_median = subres.groupby([group_column, "Model"])[self.score_name].median().reset_index()
        result_median[group_column] = result_median[group_column].rank(method="dense") - 1
        first, last = self.model_names[0], self.model_names[-1]
        result_median.loc[result_median["Model"] == first, group_column] -= MEDIAN_OFFSET
        result_median.loc[result_median["Model"] == last, group_column] += MEDIAN_OFFSET
        return result_median

    def compare_perf(self):
        """Record "robustness_perf": every model's score on all test rows at each noise level."""
        self._fitted()
        subres = self.perturb_result[self.perturb_result["worst_ratio"] == 1.0]
        return TestDataResult(key="robustness_perf", value={
            "purpose": "compare",
            "title": _perf_title(self.perturb_features, self.n_features, self._every_feature_perturbed),
            "y_label": self.score_name,
            "order": self.model_names,
            "line": self._medians(subres, "noise_level"),
            "data": subres,
        })

    def compare_perf_worst(self, noise_level=0.1, worst_ratio=0.1, xaxis="noise_level"):
        """Record "robustness_perf_worst": worst-sample scores across noise levels or across ratios."""
        if xaxis not in ("noise_level", "worst_ratio"):
            raise KelvraError("Unsupported value of xaxis.")
        self._fitted()
        if xaxis == "worst_ratio":
            group_column = "worst_ratio"
            subres = self.perturb_result[self.perturb_result["noise_level"] == noise_level]
            title = "Worst Sample Performance"
        else:
            group_column = "noise_level"
            subres = self.perturb_result[self.perturb_result["worst_ratio"] == worst_ratio]
            title = _percent_text(worst_ratio) + "%-Worst Sample Performance"
        return TestDataResult(key="robustness_perf_worst", value={
            "purpose": "compare",
            "alpha": worst_ratio,
            "xaxis": xaxis,
            "noise_level": noise_level,
            "worst_ratio": worst_ratio,
            "y_label": self.score_name,
            "title": title,
            "order": self.model_names,
            "line": self._medians(subres, group_column),
            "data": subres,
        })

    @staticmethod
    def _draw(fig, x, value, data, x_label):
        import seaborn as sns

        # The stacked table repeats each model's row labels; the box plot
        # reindexes on them once it drops undefined scores (a classifier's
        # worst rows under a large perturbation), so it draws from fresh labels.
        with labels_set_after(fig.gca()):
            with _quiet_boxplot():
                sns.boxplot(x=x, y=value["y_label"], hue="Model", data=data.reset_index(drop=True), width=0.5,
                            hue_order=value["order"], ax=fig.gca())
            sns.lineplot(x=x, y=value["y_label"], data=value["line"], hue="Model", legend=False,
                         hue_order=value["order"], ax=fig.gca())
        Robustness._frame(fig, value, x_label)

    @staticmethod
    def plot_perf(diagnose_result, figsize=(8, 6)):
        """Per noise level one box per model, and one line per model through its medians."""
        value = diagnose_result.value
        fig = new_figure(figsize, axes=False)
        RobustnessComp._draw(fig, "noise_level", value, value["data"], "Perturbation Size")
        return fig

    @staticmethod
    def plot_perf_worst(diagnose_result, figsize=(8, 6)):
        """As ``plot_perf``, across worst-sample ratios or noise levels as the record's "xaxis" says."""
        value = diagnose_result.value
        fig = new_figure(figsize, axes=False)
        if value["xaxis"] == "worst_ratio":
            data = value["data"]
            RobustnessComp._draw(fig, "worst_ratio", value, data[data["noise_level"] == value["noise_level"]],
                                 "Worst Sample Ratio")
        elif value["xaxis"] == "noise_level":
            data = value["data"]
            RobustnessComp._draw(fig, "noise_level", value, data[data["worst_ratio"] == value["worst_ratio"]],
                                 "Perturbation Size")
        return fig


__all__ = ["Robustness", "RobustnessComp"]
