"""Train/test validation: leakage, new categories, sizes, feature drift and energy distance."""

import numbers

import numpy as np
import pandas as pd

from ...utils.kernel import display
from ...diagnoser.utils import energy_dist, twosample_table, twosample_test
from ...exceptions import KelvraError
from ..preprocessing import _key
from ...utils.memory import available_memory, gigabytes_text
from ...utils import TestResult
from ..consistency_audit.consistency_audit import duplicate_table

# The most rows per side that reach the energy distance.
_ENERGY_MAX_ROWS = 10000


def _category_order(value):
    """Sort key of categories that may mix numbers and text (5 and "w"): numbers first, then texts."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return (0, float(value), "")
    return (1, 0.0, str(value))


def _level_counts(values):
    """{category key: (the first value of the level, its count)} of a column's values."""
    values = np.asarray(values, dtype=object)
    types = np.fromiter(map(type, values), dtype=object, count=len(values))
    type_codes, kinds = pd.factorize(types)
    levels = {}
    for t in range(len(kinds)):
        # One type's values hold no True beside 1: pandas counts them apart.
        counts = pd.Series(values[type_codes == t], dtype=object).value_counts(sort=False)
        for value, count in counts.items():
            first, total = levels.get(_key(value), (value, 0))
            levels[_key(value)] = (first, total + int(count))
    return levels


def _python_value(value):
    """A numpy number or bool as the Python value it holds; any other value (a date: its .item() would be
    a count of nanoseconds) as it is."""
    return value.item() if isinstance(value, (np.bool_, np.number)) else value


def _column_range(values):
    """(least, largest) of the values that are not NaN; NaN for a column without any."""
    if np.isnan(values).all():
        return np.nan, np.nan
    return np.nanmin(values), np.nanmax(values)


class TrainTestValidation:
    """Compare the training and the test rows of one split table.

    ``data`` holds one column per feature; its row labels are the positions
    0..n-1, so ``train_idx`` and ``test_idx`` serve as positions and as labels.
    """

    def __init__(self, data, train_idx, test_idx, meta_info, row_parts=None):
        self.data = data
        self.train_idx = train_idx
        self.test_idx = test_idx
        self.meta_info = meta_info
        # Optional: a function giving (training rows, test rows) of ``data`` as
        # arrays already held elsewhere, so that the drift check gathers nothing.
        self.row_parts = row_parts
        self.feature_names = list(data.columns)
        self.feature_types = [meta_info[name] for name in self.feature_names]
        self.numerical_index = []
        self.categorical_index = []
        for position, column in enumerate(data.columns):
            if meta_info[column] == "numerical":
                self.numerical_index.append(position)
            else:
                self.categorical_index.append(position)

    def leakage_samples(self, duplicated_result=None):
        """Check if test samples are presented in train data."""
        table = duplicate_table(self.data) if duplicated_result is None else duplicated_result
        train, test = set(np.asarray(self.train_idx).tolist()), set(np.asarray(self.test_idx).tolist())
        flags = []
        for pair in table.index:
            labels = set(np.asarray(pair).tolist())
            # A group leaks when it has a row on each side: a row in neither part (left out of a split of
            # one's own, or removed as an outlier) is no test row seen in training.
            flags.append(bool(labels & train) and bool(labels & test))
        leakage = pd.Series(flags, index=table.index, name="Leakage", dtype=bool)
        return pd.concat([leakage, table], axis=1)

    def new_category(self):
        """Find new categories in the test set."""
        # Only the category columns are read: the numerical ones are not gathered.
        categorical = [c for c in self.data.columns if self.meta_info[c] != "numerical"]
        test_rows = self.data[categorical].iloc[self.test_idx]
        train_rows = self.data[categorical].iloc[self.train_idx]
        rows, features = [], []
        for column in self.data.columns:
            if self.meta_info[column] == "numerical":
                continue
            features.append(column)
            # Levels told apart as the dataset's categories are: True beside 1 (False beside 0) is a level of
            # its own, which a set or pandas' counts of the values would take for the other.
            train_levels = _level_counts(train_rows[column].dropna())
            test_levels = _level_counts(test_rows[column].dropna())
            new = {key: held for key, held in test_levels.items() if key not in train_levels}
            new_values = sorted((value for value, _ in new.values()), key=_category_order)
            if new_values:
                counts = {_key(value): count for value, count in new.values()}
                pairs = sorted(((value, counts[_key(value)]) for value in new_values),
                               key=lambda pair: pair[1], reverse=True)
                # Python values, so that the list reads as the data's own (False, 5), not as numpy's scalars.
                rows.append([len(new_values), [_python_value(value) for value, _ in pairs]])
            else:
                rows.append([0, []])
        columns = pd.MultiIndex.from_arrays([["New Categories", "New Categories"], ["Num", "Example Samples"]])
        table = pd.DataFrame(rows, index=features, columns=columns)
        table[("New Categories", "Num")] = table[("New Categories", "Num")].astype("int64")
        return table

    def size_comparison(self):
        """Compare train test data size"""
        return pd.DataFrame({"Train Size": [self.train_idx.shape[0]], "Test Size": [self.test_idx.shape[0]]})

    def feature_drift(self, show_feature=None, distance_metric="PSI", psi_buckets="uniform", figsize=(8, 6),
                      level_labels=None):
        """Distance of every feature between the training and the test rows, or one feature's distributions.

        ``level_labels(feature, codes)`` names a categorical feature's codes (see ``twosample_test``).
        """
        if self.row_parts is not None:
            train_x, test_x = self.row_parts()
        else:
            test_x = self.data.iloc[self.test_idx].to_numpy()
            train_x = self.data.iloc[self.train_idx].to_numpy()
        result = twosample_test(sample1=train_x, sample2=test_x, feature_names=self.feature_names,
                                feature_types=self.feature_types, distance_metric=distance_metric,
                                psi_buckets=psi_buckets, show_feature=show_feature, sample1_name="train_x",
                                sample2_name="test_x", figsize=figsize, level_labels=level_labels)
        value = result.value
        figure = value["figure"]
        table = twosample_table(value, distance_metric, show_feature)
        return TestResult(figure=figure, data=table)

    def drift_test(self):
        """Sizes of both sides beside their energy distance, shown and returned."""
        size = self.size_comparison()
        distance = self.samples_distance()
        table = pd.concat([size, distance], axis=1)
        display(table)
        return TestResult(data=table)

    def samples_distance(self, random_state=0):
        """Energy distance between at most _ENERGY_MAX_ROWS drawn training rows and as many test rows.

        The rows are drawn first and only they are encoded and scaled: the
        column ranges are read from the whole table, so the
        distance is the one of the whole table encoded and scaled, without a
        copy of it. A numerical column is scaled to 0-1 over the table; a
        categorical one has no order, so it enters as its levels one-hot,
        scaled so that two different levels (a missing value is a level of its
        own) are at distance 1, the width of a numerical column: the distance
        does not depend on the levels' labels.
        """
        draw = np.random.RandomState(random_state)
        picked = []
        for positions in (np.asarray(self.train_idx), np.asarray(self.test_idx)):
            size = min(positions.shape[0], _ENERGY_MAX_ROWS)
            picked.append(positions[draw.choice(np.arange(positions.shape[0]), size=size, replace=False)])
        rows = np.concatenate(picked)
        categorical = set(self.categorical_index)
        levels = {}
        for position in categorical:
            # Only the levels of the drawn rows: one no drawn row holds adds a column of zeros, which moves no
            # distance.
            codes, uniques = pd.factorize(self.data.iloc[:, position].iloc[rows], use_na_sentinel=False)
            levels[position] = (codes, len(uniques))
        width = self.data.shape[1] - len(categorical) + sum(count for _, count in levels.values())
        needed = 8 * rows.shape[0] * width
        free = available_memory()
        if free is not None and needed > free / 2:
            raise KelvraError(f"The energy distance of {rows.shape[0]:,} rows over {width:,} columns (the numerical "
                              f"features and every level of the categorical ones) would need about "
                              f"{gigabytes_text(needed)} of memory; {gigabytes_text(free)} is free.")
        encoded = np.zeros((rows.shape[0], width), dtype="float64")
        column = 0
        # One column at a time: no copy of the whole table, nor of the drawn rows beside this one.
        for position in range(self.data.shape[1]):
            if position in categorical:
                drawn, count = levels[position]
                encoded[np.arange(rows.shape[0]), column + drawn] = np.sqrt(0.5)
                column += count
                continue
            values = self.data.iloc[:, position].to_numpy(dtype="float64")
            low, high = _column_range(values)
            span = high - low
            drawn = values[rows]
            encoded[:, column] = (drawn - low) / span if span > 0 else np.where(np.isnan(drawn), drawn, 0.0)
            column += 1
        size = picked[0].shape[0]
        distance = energy_dist(encoded[:size], encoded[size:])
        return pd.DataFrame([[distance]], columns=["Energy Distance"])

    @staticmethod
    def _train_test_energy_distance(train_sample, test_sample, allow_samples=True, random_state=0):
        np.random.seed(random_state)
        if allow_samples:
            size_1 = min(train_sample.shape[0], _ENERGY_MAX_ROWS)
            size_2 = min(test_sample.shape[0], _ENERGY_MAX_ROWS)
            train_sample = train_sample[np.random.choice(np.arange(train_sample.shape[0]), size=size_1,
                                                         replace=False)]
            test_sample = test_sample[np.random.choice(np.arange(test_sample.shape[0]), size=size_2,
                                                       replace=False)]
        return energy_dist(train_sample, test_sample)


__all__ = ["TrainTestValidation"]
