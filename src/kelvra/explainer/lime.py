"""Local explanations of one prediction with the tabular LIME method of the lime package.

``LIME`` builds one ``LimeTabularExplainer`` on the data it is fitted with and
reuses it for every explained sample. For one sample it returns each
feature's LIME weight per unit of the feature (the weight divided by the
explainer's scale of that feature) and each feature's effect, the weight times
the sample's deviation from the explainer's mean (or times the sample's value
when not centred), sorted by the size of the effect: the "lime" record.

Categorical features take their own effect formula: weight times the share of
training rows that do not hold the sample's category (or the weight itself
when not centred), so that the effect never depends on the code a category
happens to have.
"""

import numpy as np
from sklearn.preprocessing import StandardScaler

from ..diagnoser.utils import estimator_type
from ..exceptions import KelvraError
from ..plots import PlotHBar
from ..utils import TestDataResult
from ..utils.memory import available_memory, gigabytes_text
from ..utils.progress import busy
from ..utils.row_sources import TableRows, first_row_within, note_rows
from ..utils.validation import check_count
from ._lime_scale import column_scaler
from ._response import checked_list, numbers_of

# Every feature of an ordinary table gets a weight; wider models keep the
# first ones LIME ranks and give the others none.
_NUM_FEATURES = 1000
# Perturbed samples of one explanation (the lime package's default).
NUM_SAMPLES = 5000


def lime_bytes(n_samples, n_features):
    """Memory of one explanation of ``n_features`` features on ``n_samples`` perturbed samples, a low estimate.

    The package holds the samples, their copy on the data's scale, their
    scaled copy and the ridge regression's centred and weighted copies, each
    samples x features, and the regression's Gram matrix, the smaller of the
    two sizes squared (measured: 0.46 GB at 2,000 features, 1.7 GB at 6,830).
    """
    n_samples, n_features = int(n_samples), int(n_features)
    return 8 * (5 * n_samples * n_features + min(n_samples, n_features) ** 2)


def _memory_refusal(n_features, needed, free=None):
    """The refusal of an explanation that needs ``needed`` bytes more (``free`` of them known free)."""
    text = (f"LIME's {NUM_SAMPLES:,} perturbed samples of {n_features:,} features need about "
            f"{gigabytes_text(needed)} more memory")
    room = ", which this session could not get" if free is None else f"; {gigabytes_text(free)} is free"
    return KelvraError(f"{text}{room}: select fewer features first.")


def category_counts(x, categorical):
    """{column: (codes, first row, count)} of each categorical column of the float array ``x``: its distinct
    codes in ascending order, the first row holding each and how many rows hold it; None when ``x`` is not a
    float array or a column holds NaN or -0.0.

    The explainer's own count (a ``collections.Counter`` of the column, its items sorted) reads every cell as a
    Python object; one count of its whole codes (or a sort of any other column) gives the same codes in the
    same order and the same counts, so the samples drawn from them are the same. NaN (each NaN a key of its own there) and -0.0 (the first of -0.0
    and 0.0 seen naming the key) are left to the explainer's count.
    """
    if not isinstance(x, np.ndarray) or x.ndim != 2 or x.dtype != np.float64:
        return None
    counts = {}
    for j in categorical:
        counts[j] = _column_counts(x[:, j])
        if counts[j] is None:
            return None
    return counts


def _constant_answer(answers, task_type):
    """The one value the model answered on every sample LIME scored (a classifier's class-1 probability), or
    None when it answered more than one (or was not seen)."""
    if not answers:
        return None
    values = np.concatenate([a[:, 1] if task_type == "classification" and a.ndim == 2 else a.ravel()
                             for a in answers])
    if not values.size or not np.isfinite(values).all() or not (values == values[0]).all():
        return None
    return float(values[0])


def _column_counts(column):
    """(codes, first row, count) of one float64 column (see ``category_counts``); None when it holds NaN or -0.0."""
    if np.isnan(column).any() or ((column == 0) & np.signbit(column)).any():
        return None
    return _whole_code_counts(column) or np.unique(column, return_index=True, return_counts=True)


def _whole_code_counts(column):
    """``np.unique(column, return_index=True, return_counts=True)`` of a column of whole codes from 0 (as a
    categorical column's codes are), counted in one pass rather than sorted; None for any other column."""
    if not column.size or column.min() < 0 or column.max() >= max(1 << 16, column.size):
        return None
    codes = column.astype(np.intp)
    if not np.array_equal(codes, column):
        return None
    counts = np.bincount(codes)
    first = np.full(counts.size, column.size, dtype=np.int64)
    np.minimum.at(first, codes, np.arange(column.size, dtype=np.int64))
    held = np.flatnonzero(counts)
    return held.astype(np.float64), first[held], counts[held]


def _column_statistics(read_column, n_rows, n_columns, categorical):
    """What the explainer keeps of the rows whose column j is ``read_column(j)`` (see ``LIME.fit_from_columns``),
    as a tuple of arrays: the scaler's means, variances and scales, its count of rows seen, then each
    categorical column's (codes, first row, count); empty when the rows cannot be fitted so."""
    counts = {}

    def read(j):
        column = read_column(j)
        if j in categorical:
            column = np.asarray(column, dtype=np.float64)
            counts[j] = _column_counts(column)
        return column

    scaler = column_scaler(read, n_rows, n_columns)
    if scaler is None or any(count is None for count in counts.values()):
        return ()
    parts = [scaler.mean_, scaler.var_, scaler.scale_, np.asarray(scaler.n_samples_seen_)]
    for j in categorical:
        parts.extend(counts[j])
    return tuple(parts)


def _counted_stats(counts):
    """The explainer's ``training_data_stats`` of the categorical columns' ``counts`` (``category_counts``).
    The other statistics are read only by its discretizer, which is off."""
    return {"means": {}, "mins": {}, "maxs": {}, "stds": {},
            "feature_values": {j: list(codes) for j, (codes, _, _) in counts.items()},
            "feature_frequencies": {j: list(count) for j, (_, _, count) in counts.items()}}


class LIME:
    """Local Interpretable Model-agnostic Explanations.

    Parameters
    ----------
    estimator : object
        Model object to explain.
    feature_names : list of str, optional
        Feature names, by default None
    feature_types : list of str, optional
        Feature types information, by default None
    random_state : int, optional
        The random seed, by default 0
    """

    def __init__(self, estimator, feature_names=None, feature_types=None, random_state=0):
        self.estimator = estimator
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.random_state = random_state
        kind = estimator_type(estimator)
        if kind == "regressor":
            self.task_type = "regression"
            self.predict_func = estimator.predict
        elif kind == "classifier":
            self.task_type = "classification"
            self.predict_func = estimator.predict_proba
        self.x = None
        self.y = None
        self.cate_names = []
        self.limeexplainer = None
        self._categories = None
        # Rows fitted by their columns (``fit_from_columns``): how many, and what the notes of a registered
        # model's samples name them by.
        self._shape = None
        self._rows = None

    def fit(self, x, y):
        """Fit LIME on the rows ``x``; returns self."""
        if numbers_of(x).ndim != 2:
            raise KelvraError("x should be a 2-D array of rows.")
        # The explainer reads the data as an array (its shape, its columns).
        x = np.asarray(x) if not hasattr(x, "shape") else x
        n_columns = np.shape(x)[1]
        self._check_lists(n_columns)
        self.x, self.y = x, y
        categorical = self._filled_types(n_columns)
        self._shape, self._rows = np.shape(x), None
        self._categories = category_counts(x, categorical)
        self.limeexplainer = self._explainer(x, categorical)
        return self

    def fit_from_columns(self, read_column, shape, y, rows, kept=None):
        """Fit LIME on rows read a column at a time, with the same explainer as ``fit`` on their matrix; returns
        self, or None (nothing fitted: ``fit`` the matrix) when a column holds a missing or infinite value, a
        categorical one -0.0, or the rows have one column.

        ``read_column(j)``: column j of the rows (a 1-D float64 array; a number column may be ``ScaledNumbers``),
        ``shape`` the rows' shape. What the explainer keeps of its rows is the scaler's statistics and the
        categories' counts, taken here column by column, so no matrix of the rows is built. ``rows`` names the
        rows in the notes of the samples a registered model is given (a ``TableRows``). ``kept(build)``, when
        given, returns the statistics ``build()`` takes (a tuple of arrays), as built before for the same rows.
        """
        n_rows, n_columns = (int(size) for size in shape)
        self._check_lists(n_columns)
        categorical = self._filled_types(n_columns)

        def build():
            return _column_statistics(read_column, n_rows, n_columns, categorical)

        statistics = build() if kept is None else kept(build)
        if not statistics:
            return None
        # Copies: the explainer's own, the categorical columns' statistics set below.
        mean, var, scale = (np.array(part, dtype=np.float64) for part in statistics[:3])
        scaler = StandardScaler(with_mean=False)
        scaler.n_features_in_ = n_columns
        scaler.n_samples_seen_ = statistics[3][()]
        scaler.mean_, scaler.var_, scaler.scale_ = mean, var, scale
        self._categories = {j: tuple(np.array(part) for part in statistics[4 + 3 * k:7 + 3 * k])
                            for k, j in enumerate(categorical)}
        self.x, self.y = None, y
        self._shape, self._rows = (n_rows, n_columns), rows
        # The explainer is built on a stand-in row of as many columns (it reads their number) and then given
        # the scaler of the rows, the categorical columns unscaled as it leaves them.
        explainer = self._explainer(np.zeros((1, n_columns)), categorical)
        scaler.mean_[categorical] = 0
        scaler.scale_[categorical] = 1
        explainer.scaler = scaler
        self.limeexplainer = explainer
        return self

    def _check_lists(self, n_columns):
        """Check the seed, and the names and types given against rows of ``n_columns`` columns."""
        check_count(self.random_state, "random_state", 2**32 - 1, low=0)
        for name, what in (("feature_names", "feature names"), ("feature_types", "feature types")):
            given = checked_list(getattr(self, name), name, f"{what}, one per column")
            if given is not None and len(given) != n_columns:
                raise KelvraError(f"{name} should have {n_columns} entries, one per column of x.")

    def _filled_types(self, n_columns):
        """Fill the default names and types and check the model's kind; returns the categorical columns'
        positions."""
        if self.feature_names is None:
            self.feature_names = np.array([f"X{i}" for i in range(n_columns)])
        if self.feature_types is None:
            self.feature_types = np.array(["numerical"] * len(self.feature_names))
        if not hasattr(self, "task_type"):
            raise KelvraError("The estimator should be a regressor or a classifier.")
        categorical = [i for i, kind in enumerate(self.feature_types) if kind == "categorical"]
        if not self.cate_names:
            # Without this, a categorical feature's effect would be its weight
            # times its code number.
            self.cate_names = [str(self.feature_names[i]) for i in categorical]
        return categorical

    def _explainer(self, x, categorical):
        """The package's explainer on the rows ``x``, the categories' counts taken from ``_categories``."""
        import lime.lime_tabular  # the package loads with the first explanation

        try:
            return lime.lime_tabular.LimeTabularExplainer(
                x,
                feature_names=[str(name) for name in self.feature_names],
                discretize_continuous=False,
                verbose=False,
                mode=self.task_type,
                random_state=self.random_state,
                categorical_features=categorical,
                training_data_stats=None if self._categories is None else _counted_stats(self._categories),
            )
        except MemoryError:
            raise KelvraError(f"LIME's explainer on {np.shape(x)[0]:,} rows of {np.shape(x)[1]:,} features needs "
                              "more memory than this session could get.") from None

    def local_explain_data(self, x, centered=True, row=None):
        """Local explain for specific sample.

        ``row``: the place of ``x`` among rows fitted by their columns (``fit_from_columns``), which a
        registered model's samples are described by; unused after ``fit``.
        """
        if self.limeexplainer is None:
            raise KelvraError("Call fit before local_explain_data.")
        explainer = self.limeexplainer
        n_features = self._shape[1]
        # One row: a 1-D array of the features, or a 2-D array of one row as scikit-learn takes it.
        shape = np.shape(x)
        if not (shape == (n_features,) or shape == (1, n_features)):
            raise KelvraError(f"x should be one row of {n_features} values: a 1-D array, or a 2-D array of one row.")
        numbers_of(x)
        if len(shape) == 2:
            x = np.asarray(x)[0]
        explainer.random_state.seed(self.random_state)
        # A wide table's samples may not fit: refused in words, before they are drawn.
        needed = lime_bytes(NUM_SAMPLES, n_features)
        free = available_memory()
        if free is not None and needed > free:
            raise _memory_refusal(n_features, needed, free)
        scores = self._described_scores(x, row)
        answers = []

        def recorded(samples):
            answered = scores(samples)
            answers.append(np.asarray(answered, dtype=float))
            return answered

        try:
            with busy("LIME"):
                exp = explainer.explain_instance(x, recorded, num_features=_NUM_FEATURES,
                                                 num_samples=NUM_SAMPLES)
        except MemoryError:
            raise _memory_refusal(n_features, needed) from None

        sample = np.asarray(x)
        n_features = sample.ravel().shape[0]
        weight = np.zeros(n_features)
        listed = np.asarray(exp.local_exp[1], dtype=float).reshape(-1, 2)
        positions = listed[:, 0].astype(int)
        scale = np.asarray(explainer.scaler.scale_, dtype=float)
        mean = np.asarray(explainer.scaler.mean_, dtype=float)
        weight[positions] = listed[:, 1] / scale[positions]
        # A model that answers one value on every sample has no slope: the package's ridge on that constant
        # leaves rounding noise (weights of 1e-32), which the figure would draw at full scale.
        constant = _constant_answer(answers, self.task_type)
        if constant is not None:
            weight[:] = 0.0

        names = np.array(explainer.feature_names)
        x_cal = np.array(sample, dtype=float).ravel()
        for i, name in enumerate(names):
            if name not in self.cate_names:
                continue
            if centered:
                x_cal[i] = mean[i] + 1 - self._share(i, x_cal[i])
            else:
                x_cal[i] = 1
        effect = weight * (x_cal - mean) if centered else weight * x_cal
        if constant is not None:
            effect = effect + 0.0  # no -0.0 printed for a feature below its mean

        order = np.argsort(np.abs(effect), kind="stable")
        own_names = [str(name) for name in self.feature_names]
        flat = sample.ravel()
        value = np.array([flat[own_names.index(str(name))] for name in names[order]])
        record = {
            "feature_names": names[order],
            "feature_values": x,
            "effect": effect[order],
            "value": value,
            "weight_0": np.where(weight[order] <= 0, weight[order], 0.0),
            "weight_1": np.where(weight[order] > 0, weight[order], 0.0),
            # What the weights are slopes of: a classifier's class-1 probability, a regressor's prediction.
            "output": "probability" if self.task_type == "classification" else "prediction",
        }
        if constant is not None:
            record["constant"] = constant  # the one value the model answered on every sample
        return TestDataResult(key="lime", value=record)

    def _share(self, j, value):
        """The share of the fitted rows whose column j holds ``value``: from the categories' counts where they
        were taken (the same count), else counted in the column."""
        counted = (self._categories or {}).get(j)
        if counted is None:
            column = np.asarray(self.x, dtype=float)[:, j]
            return np.sum(column == value) / column.shape[0]
        codes, _, count = counted
        return count[codes == value].sum() / self._shape[0]

    def _described_scores(self, row, place=None):
        """The scoring function handed to the package, for the explained ``row``.

        The package scores its samples in one call, the explained row first and every other sample made of
        values it drew. A model that reads the rows as loaded (a registered one) would have to find each
        sample among the table's rows by value; told instead that the first copies the explained row of the
        fitted rows and that the others hold made values in their number columns and, in each categorical
        column, a code drawn from the fitted rows' codes (the cell of the first fitted row holding it), it
        builds them by position. The two parts are scored apart, since one note speaks of whole columns; a
        model that reads numbers as they are is scored in one call, as the package makes it.
        """
        predict = self.predict_func
        if getattr(self.estimator, "original_frame", None) is None:
            return predict
        if self._rows is not None:
            # Rows fitted by their columns: the explained row is the fitted row at ``place``.
            fitted, position = self._rows, place
            explained = np.asarray(row, dtype=float).ravel()
            if position is None:
                return predict
        else:
            fitted = self.x if isinstance(self.x, np.ndarray) else None
            if fitted is None or fitted.ndim != 2:
                return predict
            position = first_row_within(np.asarray(row).reshape(1, -1), fitted)
            if position is None:
                return predict
            explained = fitted[position]

        def scores(samples):
            samples = np.asarray(samples, dtype=float)
            if len(samples) < 2 or not np.array_equal(samples[0], explained, equal_nan=True):
                return predict(samples)
            if isinstance(fitted, TableRows):
                # The explained row is the table's own row: named by its position, nothing to check it against.
                first = fitted[position:position + 1]
            else:
                first = note_rows(samples[:1].copy(), fitted, [position])
            drawn = samples[1:].copy()
            copied = self._drawn_codes(drawn)
            note_rows(drawn, fitted, np.full(len(drawn), position), cells=copied,
                      made=[j for j in range(drawn.shape[1]) if j not in copied])
            return np.concatenate([np.asarray(predict(first)), np.asarray(predict(drawn))])
        return scores

    def _drawn_codes(self, drawn):
        """{column: the first fitted row holding each row's code} of the categorical columns of the ``drawn``
        samples whose every code is one of the fitted rows' (all, as the package draws them)."""
        copied = {}
        for j, (codes, first, _) in (self._categories or {}).items():
            place = np.minimum(np.searchsorted(codes, drawn[:, j]), len(codes) - 1)
            if len(codes) and np.array_equal(codes[place], drawn[:, j]):
                copied[j] = first[place]
        return copied

    @staticmethod
    def plot_lime(explain_result, max_show=10, figsize=None):
        """Plot LIME from explain result.

        The x axis names what the effects and weights are on: the record's
        "scale" where a caller wrote it, else "the class-1 probability" of a
        classifier, "the prediction" of a regressor. The weights drawn are the
        record's, per unit of each feature as the explainer read it; a caller
        showing the values in other units says so in the record's
        "weight_unit", written under the axis.
        """
        value = explain_result.value
        scale = value.get("scale")
        if scale is None:
            scale = "the class-1 probability" if value.get("output") == "probability" else "the prediction"
        xlabel = f"Effect and weight, on {scale}"
        if value.get("weight_unit"):
            xlabel += f"\n({value['weight_unit']})"
        n = np.shape(value["feature_names"])[0]
        shown = max_show if max_show < n else n
        if figsize is None:
            figsize = (8, 1.5 + 0.5 * shown)
        last = slice(n - shown, n)
        fig = PlotHBar().plot_stem(
            X=value["feature_names"][last],
            height=value["effect"][last],
            value=value["value"][last],
            stem_value0=value["weight_0"][last],
            stem_value1=value["weight_1"][last],
            figsize=figsize,
            mid_center=True,
            title="Local Weights and Effects",
            pos_color="#ff7f0e",
            neg_color="#1f77b4",
            xlabel=xlabel,
            ylabel="Feature (its value on the right)",
        )
        return fig  # shown by the bar chart, once
