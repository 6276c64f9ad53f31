"""Categories met after training, read as the reference level.

A nominal feature can hold, in test or new rows, a category its model never
saw in training. The GLM, GAM and ReLU network read such a value as the feature's reference
level (its first, smallest training category), and say which categories they
met. The GAM also hands its factor terms the position of each category among the
training categories, as they need contiguous codes. The layout is the one of
the native GLM engine: the input column of each
categorical feature, offsets into the concatenated ascending categories.
"""

from dataclasses import dataclass

import numpy as np

from .._core import glm as _engine


@dataclass(frozen=True)
class CategoryLayout:
    """Training categories of the categorical features, as the native engine reads them."""

    names: tuple
    cols: np.ndarray
    offsets: np.ndarray
    categories: np.ndarray

    @classmethod
    def from_levels(cls, names, cols, levels):
        """Layout of features ``names`` at input columns ``cols`` with ascending ``levels`` each."""
        levels = [np.asarray(level, dtype=float) for level in levels]
        offsets = np.zeros(len(levels) + 1, dtype=np.int64)
        offsets[1:] = np.cumsum([len(level) for level in levels])
        return cls(tuple(names), np.asarray(cols, dtype=np.int64), offsets,
                   np.concatenate(levels) if levels else np.empty(0))

    def as_reference(self, X, positions=False):
        """A copy of X whose unseen whole-number codes are their feature's reference category.

        With ``positions``, each category code is replaced by its position
        among the training categories (0 .. k-1): a factor term reads its
        levels from the range of the codes, so it needs them contiguous.
        """
        X = np.ascontiguousarray(X, dtype=float)
        if not self.names:
            return X
        recoded, _ = _engine.recode_unseen(X, self.cols, self.offsets, self.categories, positions)
        return recoded

    def design(self, X):
        """The processed matrix of X: numbers as they stand, each category a one-hot block.

        A block's first column, the reference category, is all zeros; an unseen
        category reads as the reference. A missing or infinite value, or a
        category code that is not a whole number, is refused naming its feature.
        """
        X = self.as_reference(X)
        processed, refused = _engine.design_matrix(X, self.cols, self.offsets, self.categories, True)
        if refused >= 0:
            self.refuse(refused, X)
        return processed

    def refuse(self, record, X):
        """Raise the error of the value of feature ``record`` in X that the native engine refused."""
        name = self.names[record]
        if not np.isfinite(X[:, self.cols[record]]).all():
            raise ValueError(f"Feature {name} holds NaN or infinity.")
        raise ValueError(f"Categorical feature {name} holds codes that are not whole numbers.")

    def block_starts(self):
        """First processed column of each feature's block, and the processed width at the end."""
        sizes = np.maximum(np.diff(self.offsets), 1)
        return np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)

    def unseen(self, X):
        """{feature name: ascending unseen codes} for the features that hold codes unseen in training."""
        X = np.ascontiguousarray(X, dtype=float)
        if not self.names:
            return {}
        _, counts = _engine.recode_unseen(X, self.cols, self.offsets, self.categories)
        found = {}
        for r in np.flatnonzero(counts):
            column = X[:, self.cols[r]]
            whole = column[np.isfinite(column) & (column == np.trunc(column))]
            known = self.categories[self.offsets[r]:self.offsets[r + 1]]
            found[self.names[r]] = np.setdiff1d(whole, known).tolist()
        return found
