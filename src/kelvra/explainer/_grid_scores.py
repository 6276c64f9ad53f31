"""Scores of the sample with some features set to grid values, on the innermost model's own inputs.

A registered model reaches the dependence explainers wrapped: the rows go
back to the original columns (the outside-model adapter), then through the
pipeline's transformers, before its last step scores them. Every grid copy of
the sample would repeat that round trip, although a copy differs from the
sample only in the features set to a grid value. When the model's inputs are
traced to the features (``model_inputs``: each input column made from one
feature), the sample is transformed once, each grid point once, and the grid
copies are filled and scored on the model's inputs directly; a pair's grid point
reads each feature's inputs from its value transformed alone, where the
feature was asked alone before. The same scores:
the way is taken only after it has reproduced the estimator's own score on
the first rows of the sample. A sample no one can write (the rows the
explanation service draws and shares between the views of a side) is traced,
checked and transformed once for the estimator where the caller keeps the
traces (``traces``): the next view of it starts from its model inputs.
"""

import weakref

import numpy as np

from .. import config
from ..data.model_cache import unchangeable
from ..threads import limited_call
from ..utils.row_sources import note_rows
from ._response import is_regressor_like, model_score, predict_in_batches
from ._shap_inputs import model_inputs, scoring_model

# Sample rows on which the columns are traced and the scores compared.
_TRACED_ROWS = 500
_CHECKED_ROWS = 20


def _inner_score(inputs, regressor, response_method):
    """The innermost model's score of its own input columns, or None when it cannot be read so."""
    model = scoring_model(inputs.model)
    if regressor:
        return lambda Z: np.asarray(limited_call(model.predict, Z), dtype=float).reshape(len(Z))
    classes = getattr(model, "classes_", None)
    if classes is None or len(classes) != 2 or inputs.positive is None:
        return None
    positive = inputs.positive
    if response_method in ("auto", "predict_proba") and hasattr(model, "predict_proba"):
        return lambda Z: np.asarray(limited_call(model.predict_proba, Z), dtype=float)[:, positive]
    if hasattr(model, "decision_function"):
        # The decision function favours the last class.
        sign = 1.0 if positive == 1 else -1.0
        return lambda Z: sign * np.asarray(limited_call(model.decision_function, Z), dtype=float).reshape(len(Z))
    return None


# The largest model inputs of one feature's grid values kept for the pairs asked later.
_HELD_PROBE_BYTES = 2 ** 20
# The largest model inputs of a sample kept with its trace.
_HELD_INPUTS_BYTES = 32 * 2 ** 20


def _held_trace(traces, estimator, x, response_method):
    """(inputs, inner score, a copy of the sample's model inputs) of a sample traced before; None otherwise."""
    entry = None if traces is None else traces.get(id(x))
    if entry is None or entry[0]() is not x or entry[1] is not estimator or entry[2] != response_method:
        return None
    return entry[3], entry[4], entry[5].copy()


def _hold_trace(traces, estimator, x, response_method, inputs, inner, z):
    if traces is None or not unchangeable(x) or z.nbytes > _HELD_INPUTS_BYTES:
        return
    for key in [key for key, entry in traces.items() if entry[0]() is None]:
        del traces[key]  # samples that have died
    traces[id(x)] = (weakref.ref(x), estimator, response_method, inputs, inner, np.array(z, dtype=float, order="C"))


class GridScores:
    """Scores the sample ``x`` with the columns ``cols`` set to each row of a grid: shape (G, n)."""

    def __init__(self, estimator, x, response_method, predict_on_grid, traces=None):
        """``traces``: a dict in which the traces of samples no one can write are kept for the next scores of
        the same sample (None: nothing is kept)."""
        self._x = x
        self._score = model_score(estimator, response_method)
        self._predict_on_grid = predict_on_grid
        self._inputs = None
        # feature: (the sorted bits of its grid values asked alone, their model inputs in its own columns).
        self._probed = {}
        held = _held_trace(traces, estimator, x, response_method)
        if held is not None:
            self._inputs, self._inner, self._z = held
        else:
            inputs = self._traced_inputs(estimator, x, response_method)
            if inputs is not None:
                self._inputs, self._inner = inputs
                self._z = self._inputs.transform(x)
                _hold_trace(traces, estimator, x, response_method, self._inputs, self._inner, self._z)
        if self._inputs is not None:
            owners = self._inputs.owners
            self._owners = np.arange(x.shape[1]) if owners is None else owners
            # Stacked copies as large in memory as copies of the rows themselves: a wide one-hot
            # encoding gets fewer rows per batch.
            width = max(self._z.shape[1], 1)
            self._max_rows = max(1, int(config.EXPLAIN_MAX_BATCH_ROWS) * x.shape[1] // width)

    def _traced_inputs(self, estimator, x, response_method):
        try:
            inputs = model_inputs(estimator, x[:_TRACED_ROWS])
        except Exception:
            return None
        if inputs is None or not inputs.wrapped:
            return None
        inner = _inner_score(inputs, is_regressor_like(estimator), response_method)
        if inner is None:
            return None
        rows = x[:_CHECKED_ROWS]
        try:
            same = np.allclose(inner(inputs.transform(rows)), self._score(rows), rtol=1e-9, atol=1e-12)
        except Exception:
            return None
        return (inputs, inner) if same else None

    def __call__(self, cols, grid_rows, categorical=False):
        """``categorical``: every feature of ``cols`` holds category codes (a grid of the codes the sample
        holds), whose model inputs may be read from the sample's own."""
        if self._inputs is None:
            return self._predict_on_grid(self._score, self._x, cols, grid_rows)
        grid_rows = np.asarray(grid_rows, dtype=float).reshape(len(grid_rows), len(cols))
        owned = np.flatnonzero(np.isin(self._owners, cols))
        if owned.size == 0:
            # The model reads nothing of these features: every grid point scores the sample as it is.
            return np.tile(predict_in_batches(self._inner, self._z), (len(grid_rows), 1))
        grid_inputs = self._sample_inputs(cols, grid_rows, owned) if categorical else None
        if grid_inputs is None:
            grid_inputs = self._probed_inputs(cols, grid_rows, owned)
        if grid_inputs is None:
            # Each grid point on the model's inputs: a sample row with the grid values, transformed.
            # Said to copy the sample's first row but for the grid values, so that a registered model's adapter
            # builds the probe's rows from the table by position instead of finding them by value.
            probe = np.repeat(self._x[:1], len(grid_rows), axis=0)
            probe[:, cols] = grid_rows
            note_rows(probe, self._x, np.zeros(len(probe), dtype=np.int64), made=np.atleast_1d(cols).tolist())
            grid_inputs = self._inputs.transform(probe)[:, owned]
        if len(cols) == 1:
            self._keep_probed(cols[0], grid_rows[:, 0], grid_inputs)
        return self._predict_on_grid(self._inner, self._z, owned, grid_inputs, max_rows=self._max_rows)

    def _keep_probed(self, col, values, inputs):
        """Keep the model inputs of one feature's grid values (``inputs``: its own input columns, a row per value)
        for the pairs asked later: each of their grid points is made of values asked alone before."""
        if inputs.nbytes > _HELD_PROBE_BYTES:
            return
        bits = np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)
        distinct, first = np.unique(bits, return_index=True)
        self._probed[int(col)] = (distinct, np.array(inputs[first], dtype=np.float64))

    def _probed_inputs(self, cols, grid_rows, owned):
        """The model's input columns ``owned`` at each grid row of several features, read from each feature's
        grid values asked alone before (``_keep_probed``); None when some value was not.

        Each of those columns is made from one feature alone (the trace checked it on the sample), and a probe
        row's made value of a feature is loaded from that value alone, whatever the other features hold: a
        feature's columns at a pair's grid point are those of its value probed alone, where a probe of the
        pair's grid goes through the adapter and every step of the pipeline again (some ten milliseconds,
        a view of every pair asks dozens of them)."""
        if len(cols) < 2 or any(int(col) not in self._probed for col in cols):
            return None
        grid_inputs = np.empty((len(grid_rows), owned.size), dtype=np.float64)
        for k, col in enumerate(cols):
            distinct, inputs = self._probed[int(col)]
            asked = np.ascontiguousarray(grid_rows[:, k], dtype=np.float64).view(np.uint64)
            place = np.minimum(np.searchsorted(distinct, asked), distinct.size - 1)
            if not np.array_equal(distinct[place], asked):
                return None
            grid_inputs[:, self._owners[owned] == col] = inputs[place]
        return grid_inputs

    def _sample_inputs(self, cols, grid_rows, owned):
        """The model's input columns ``owned`` at each grid row, read from the first sample row that holds the
        grid row in ``cols`` bit for bit; None when some grid row is held by no sample row.

        Those columns are made from the features ``cols`` alone (the trace checked it on the sample), so a
        sample row holding the grid values has the inputs a probe row of them is given: the sample's
        inputs are at hand, where a probe goes through the adapter and every step of the pipeline (a few
        milliseconds for a handful of rows). Only for category codes: a code is one category as loaded,
        where a number the model scale does not tell from another (a missing value and the median filling
        it) may be loaded otherwise in a probe than in the sample row."""
        cols = np.atleast_1d(np.asarray(cols, dtype=np.int64))
        held = np.ascontiguousarray(self._x[:, cols], dtype=np.float64).view(np.uint64)
        asked = np.ascontiguousarray(grid_rows, dtype=np.float64).view(np.uint64)
        # Each row's values in cols as one whole number: its place among each column's distinct values.
        held_code = np.zeros(len(held), dtype=np.int64)
        asked_code = np.zeros(len(asked), dtype=np.int64)
        for k in range(len(cols)):
            distinct, inverse = np.unique(held[:, k], return_inverse=True)
            place = np.minimum(np.searchsorted(distinct, asked[:, k]), distinct.size - 1)
            if not np.array_equal(distinct[place], asked[:, k]):
                return None
            held_code = held_code * distinct.size + inverse.ravel()
            asked_code = asked_code * distinct.size + place
        codes, first = np.unique(held_code, return_index=True)
        place = np.minimum(np.searchsorted(codes, asked_code), codes.size - 1)
        if not np.array_equal(codes[place], asked_code):
            return None
        return np.ascontiguousarray(self._z[np.ix_(first[place], owned)])
