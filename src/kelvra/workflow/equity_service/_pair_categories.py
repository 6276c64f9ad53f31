"""The check of ``group_category``: a column per pair, or the label of a weighted pair.

A weighted pair's two groups are weight columns, and its category is the
label it is shown under ("men vs women"): any non-empty text.  Every other
pair's category is a column of the data.
"""

from ...exceptions import KelvraError
from ...utils.validation import Rule, check_list, unsupported_value


def _weighted_positions(weighted):
    """The pair positions ``weighted`` marks; none when it cannot be read (its own check says why)."""
    if not isinstance(weighted, list):
        return set()
    return {p for p in weighted if isinstance(p, int) and not isinstance(p, bool)}


class PairCategories(Rule):
    """A non-empty list: a column of ``columns`` per pair, a text label for the pairs ``weighted`` marks."""

    def __init__(self, columns, weighted):
        self.columns, self.weighted = columns, _weighted_positions(weighted)

    def check(self, value, name):
        check_list(value, name)
        for i, item in enumerate(value):
            if i in self.weighted:
                if not (isinstance(item, str) and item):
                    raise KelvraError(f"{name}[{i}] of the weighted pair {i} should be a non-empty text: "
                                      "the label the pair is shown under.")
            elif not _is_column(item, self.columns):
                raise unsupported_value(name, self.columns, item)


def _is_column(item, columns):
    try:
        return bool(item in columns)
    except (TypeError, ValueError):  # an unhashable or array item names no column
        return False
