"""Train/test validation: leakage, new categories, sizes, feature drift and energy distance."""

import numbers

import numpy as np
import pandas as pd
from IPython.display import display
from sklearn.preprocessing import MinMaxScaler, OrdinalEncoder

from ...diagnoser.utils import energy_dist, twosample_test
from ...utils import TestResult
from ..consistency_audit.consistency_audit import duplicate_table

# The most rows per side that reach the energy distance.
_ENERGY_MAX_ROWS = 10000


def _category_order(value):
    """Sort key of categories that may mix numbers and text (5 and "w"): numbers first, then texts."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return (0, float(value), "")
    return (1, 0.0, str(value))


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
            flags.append(bool(labels - train) and bool(labels - test))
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
            train_values = train_rows[column].dropna().unique()
            test_column = test_rows[column].dropna()
            new_values = sorted(set(test_column.unique()) - set(train_values), key=_category_order)
            if new_values:
                counts = test_column.value_counts()
                pairs = sorted(((value, counts[value]) for value in new_values),
                               key=lambda pair: pair[1], reverse=True)
                rows.append([len(new_values), [value for value, _ in pairs]])
            else:
                rows.append([0, []])
        columns = pd.MultiIndex.from_arrays([["New Categories", "New Categories"], ["Num", "Example Samples"]])
        table = pd.DataFrame(rows, index=features, columns=columns)
        table[("New Categories", "Num")] = table[("New Categories", "Num")].astype("int64")
        return table

    def size_comparison(self):
        """Compare train test data size"""
        return pd.DataFrame({"Train Size": [self.train_idx.shape[0]], "Test Size": [self.test_idx.shape[0]]})

    def feature_drift(self, show_feature=None, distance_metric="PSI", psi_buckets="uniform", figsize=(8, 6)):
        """Distance of every feature between the training and the test rows, or one feature's distributions."""
        if self.row_parts is not None:
            train_x, test_x = self.row_parts()
        else:
            test_x = self.data.iloc[self.test_idx].to_numpy()
            train_x = self.data.iloc[self.train_idx].to_numpy()
        result = twosample_test(sample1=train_x, sample2=test_x, feature_names=self.feature_names,
                                feature_types=self.feature_types, distance_metric=distance_metric,
                                psi_buckets=psi_buckets, show_feature=show_feature, sample1_name="train_x",
                                sample2_name="test_x", figsize=figsize)
        value = result.value
        figure = value["figure"]
        if "features" in value:
            table = pd.DataFrame(np.array([value["features"], value[distance_metric]], dtype=object).T,
                                 columns=["Features", distance_metric])
            table[distance_metric] = table[distance_metric].astype("float64").round(4)
        elif len(value["x"]) == 1:
            table = pd.DataFrame(np.column_stack([value["x"][0], value["y"][0]]),
                                 columns=[show_feature, value["y_label"]])
        else:
            parts = [pd.DataFrame(np.column_stack([x, y, np.repeat(k, len(x))]),
                                  columns=[show_feature, value["y_label"], "Group"])
                     for k, (x, y) in enumerate(zip(value["x"], value["y"]))]
            table = pd.concat(parts, axis=0).reset_index(drop=True)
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
        category codes and the column ranges are read from the whole table,
        so the distance is the one of the whole table encoded and scaled,
        without a copy of it.
        """
        draw = np.random.RandomState(random_state)
        picked = []
        for positions in (np.asarray(self.train_idx), np.asarray(self.test_idx)):
            size = min(positions.shape[0], _ENERGY_MAX_ROWS)
            picked.append(positions[draw.choice(np.arange(positions.shape[0]), size=size, replace=False)])
        rows = np.concatenate(picked)
        n_columns = self.data.shape[1]
        encoded = np.empty((rows.shape[0], n_columns), dtype="float64")
        low, high = np.empty(n_columns), np.empty(n_columns)
        categorical = set(self.categorical_index)
        # One column at a time: no copy of the whole table, nor of the drawn rows beside this one.
        for position in range(n_columns):
            column = self.data.iloc[:, position]
            if position in categorical:
                encoder = OrdinalEncoder().fit(column.to_numpy().reshape(-1, 1))
                encoded[:, position] = encoder.transform(column.iloc[rows].to_numpy().reshape(-1, 1)).ravel()
                # The codes of the whole column: their range scales the drawn ones.
                codes = np.arange(len(encoder.categories_[0]), dtype="float64")
                codes = codes[~pd.isna(encoder.categories_[0])]
            else:
                codes = column.to_numpy(dtype="float64")
                encoded[:, position] = codes[rows]
            low[position], high[position] = _column_range(codes)
        scaled = MinMaxScaler(copy=False).fit(np.vstack([low, high])).transform(encoded)
        size = picked[0].shape[0]
        distance = energy_dist(scaled[:size], scaled[size:])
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
