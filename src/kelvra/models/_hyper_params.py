"""Hyper-parameter checks that every built-in family runs at the start of ``fit``.

Constructors store their arguments unchecked, as scikit-learn asks; a value
that cannot work (NaN, infinity, a negative count, an unknown option) is
refused when the model is fitted, by scikit-learn's own parameter validation,
with the parameter's name and what it may be. A library handed such a value
would train anyway and predict NaN or a constant without a word.

Sizes are checked too: a setting whose memory, estimated from the rows and
the settings before anything is allocated, exceeds the machine's is refused
with how much it would need, instead of allocating until the operating
system stops the process.
"""

import math
import os
from numbers import Integral, Real

import numpy as np

from sklearn.utils._param_validation import Interval as _LibraryInterval
from sklearn.utils._param_validation import InvalidParameterError, Options, StrOptions, validate_parameter_constraints

from ..utils.validation import shown_value


class Interval(_LibraryInterval):
    """scikit-learn's typed interval, without the booleans.

    Python counts True as the number 1, so a flag given for a rate or a count
    would pass the library's interval and fail inside the engine that reads it.
    """

    def is_satisfied_by(self, val):
        return not isinstance(val, bool) and super().is_satisfied_by(val)

class FiniteInterval(Interval):
    """An interval open to infinity on a side that still refuses the infinities themselves."""

    def is_satisfied_by(self, val):
        if not super().is_satisfied_by(val):
            return False
        try:
            return math.isfinite(float(val))
        except OverflowError:  # a whole number past the largest float
            return False

    def __str__(self):
        return "a finite " + super().__str__().split(" ", 1)[1]


class ZeroOrAtLeast(Interval):
    """An interval whose positive numbers start at ``smallest``: 0 itself, or at least ``smallest``.

    A positive number below it would be read as 0 by the library (xgboost reads
    its rates and penalties as 32-bit floats and refuses 5e-324 with an error of
    its own), or has an inverse past the float range (a strength of 5e-324 is a
    C of infinity). ``why`` says so in the message.
    """

    def __init__(self, type, left, right, *, closed, smallest, why=""):
        super().__init__(type, left, right, closed=closed)
        self.smallest, self.why = smallest, why

    def is_satisfied_by(self, val):
        return super().is_satisfied_by(val) and (val == 0 or abs(val) >= self.smallest)

    def __str__(self):
        return super().__str__() + f", 0 or at least {self.smallest:.4g}{self.why}"


class OneValueList(Options):
    """A list holding one number of ``interval`` (nested once at most: [v] or [[v]]).

    A smoothing term takes its strength as a number or as one per penalty, and
    each spline term has one penalty. (An option set to scikit-learn's
    validation, which takes no constraint kinds of its own.)
    """

    def __init__(self, interval):
        super().__init__(object, set())
        self.interval = interval

    def is_satisfied_by(self, val):
        if isinstance(val, (str, bytes, dict)) or not hasattr(val, "__len__"):
            return False
        try:
            values = np.array(val, dtype=object)
        except (ValueError, TypeError):
            return False
        return values.ndim in (1, 2) and values.size == 1 and self.interval.is_satisfied_by(values.flat[0])

    def __str__(self):
        # "a float in the range [0, 1]" reads "a list of one float in the range [0, 1]".
        return "a list of one " + str(self.interval).split(" ", 1)[1]


class EntryList(Options):
    """A list of entries (one per feature, by default): a list, tuple, 1-D array or pandas Index, never a text or a 0-d array.

    scikit-learn's "array-like" takes ``np.array("a")``, which has no length
    to match the columns against. (An option set, as :class:`OneValueList`.)
    """

    def __init__(self, what="a list of one entry per feature", nested=False):
        super().__init__(object, set())
        # A list of pairs (``nested``) is a table of entries: any depth but none.
        self.what, self.nested = what, nested

    def is_satisfied_by(self, val):
        if isinstance(val, (str, bytes, dict, set)) or not hasattr(val, "__len__"):
            return False
        try:
            depth = np.ndim(np.asarray(val, dtype=object))
        except (ValueError, TypeError):
            return False
        return depth >= 1 if self.nested else depth == 1

    def __str__(self):
        return self.what


# Ranges shared by the families' constraint tables.
NON_NEGATIVE = Interval(Real, 0, None, closed="left")
POSITIVE = Interval(Real, 0, None, closed="neither")
UNIT_CLOSED = Interval(Real, 0, 1, closed="both")
SHARE = Interval(Real, 0, 1, closed="left")
COUNT_FROM_0 = Interval(Integral, 0, None, closed="left")
COUNT_FROM_1 = Interval(Integral, 1, None, closed="left")
FINITE = Interval(Real, None, None, closed="neither")
# Native engines (scikit-learn's tree builder, pygam's checks) hold counts in
# 32-bit integers: larger whole numbers would overflow there, not be refused.
LARGEST_NATIVE_COUNT = 2**31 - 1
NATIVE_COUNT_FROM_0 = Interval(Integral, 0, LARGEST_NATIVE_COUNT, closed="both")
NATIVE_COUNT_FROM_1 = Interval(Integral, 1, LARGEST_NATIVE_COUNT, closed="both")
SEED = [Interval(Integral, 0, 2**32 - 1, closed="both"), None]
# xgboost holds its rates and penalties in 32-bit floats and refuses a larger
# number, or a positive one below the smallest normal float32, with an error
# of its own.
LARGEST_BOOSTING_PENALTY = float(np.finfo(np.float32).max)
SMALLEST_FLOAT32 = float(np.finfo(np.float32).tiny)
BOOSTING_PENALTY = ZeroOrAtLeast(Real, 0, LARGEST_BOOSTING_PENALTY, closed="both", smallest=SMALLEST_FLOAT32,
                                 why=" (a 32-bit float)")
BOOSTING_RATE = ZeroOrAtLeast(Real, 0, 1, closed="both", smallest=SMALLEST_FLOAT32, why=" (a 32-bit float)")
BOOLEAN = ["boolean"]

# The boosted-tree settings shared by the depth-1 and depth-2 models. xgboost
# counts its rounds and holds the tree depth in 32-bit integers.
BOOSTING = {
    "n_estimators": [NATIVE_COUNT_FROM_1],
    "eta": [BOOSTING_RATE],
    "gamma": [BOOSTING_PENALTY],
    "reg_alpha": [BOOSTING_PENALTY],
    "reg_lambda": [BOOSTING_PENALTY],
    # xgboost needs two bins at least and holds the count in a 32-bit integer.
    "max_bin": [Interval(Integral, 2, LARGEST_NATIVE_COUNT, closed="both")],
    "random_state": SEED,
    # Feature names, or one name.
    "mono_increasing_list": [str, EntryList("a list of feature names")],
    "mono_decreasing_list": [str, EntryList("a list of feature names")],
}

# The per-column lists every family takes, checked with its own table.
FEATURE_LISTS = {"feature_names": [EntryList(), None], "feature_types": [EntryList(), None]}


def check_hyper_parameters(estimator, constraints, params=None):
    """Refuse any of the estimator's parameters that its constraint table does not allow.

    Parameters missing from the table are not checked; ``feature_names`` and
    ``feature_types`` are held to :data:`FEATURE_LISTS` unless the table says otherwise.
    A refused value is echoed short: a long text cut, a table by its size.
    ``params`` are the settings to check for an object without ``get_params``.
    """
    table = {**FEATURE_LISTS, **constraints}
    params = estimator.get_params(deep=False) if params is None else params
    caller = type(estimator).__name__
    for name, value in params.items():
        # A whole number past the largest float passes a range open to infinity,
        # then fails where the library makes it a float: it is checked as the
        # infinity of its sign, and refused in the setting's words either way.
        checked = (math.inf if value > 0 else -math.inf) if _past_floats(value) else value
        try:
            validate_parameter_constraints(table, {name: checked}, caller_name=caller)
        except InvalidParameterError as exc:
            message = str(exc).replace(f"Got {checked!r} instead.", f"Got {shown_value(value, literal=True)} instead.")
            raise InvalidParameterError(message) from None
        if checked is not value and name in table:
            raise InvalidParameterError(f"The {name!r} parameter of {caller} must be a number a float can hold. "
                                        f"Got {shown_value(value, literal=True)} instead.")
        if checked is not value and not _writable(value):
            # Past the digits Python writes out: the library's own check would fail writing its message.
            raise InvalidParameterError(f"The {name!r} parameter of {caller} takes no whole number that long. "
                                        f"Got {shown_value(value, literal=True)} instead.")


def _writable(value):
    """Whether Python writes ``value`` out (it refuses whole numbers of more than 4,300 digits)."""
    try:
        str(value)
    except ValueError:
        return False
    return True


def _past_floats(value):
    """Whether ``value`` is a whole number too large for a float."""
    if not isinstance(value, Integral) or isinstance(value, (bool, np.bool_)):
        return False
    try:
        float(value)
    except OverflowError:
        return True
    return False


# Where a container's memory limit is written (cgroup v2, then v1).
_CGROUP_LIMITS = ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")


def _limit_in_file(path):
    try:
        with open(path) as handle:
            text = handle.read().strip()
    except OSError:
        return None
    # "max" (v2) or a number near 2**63 (v1) means no limit.
    return int(text) if text.isdigit() and int(text) < 2**62 else None


def machine_memory():
    """Bytes of memory this process may take: the machine's physical memory, or less where a container's
    memory limit or the process's address-space limit says so (None where the system tells nothing)."""
    try:
        physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        physical = None
    limits = [physical] + [_limit_in_file(path) for path in _CGROUP_LIMITS]
    try:
        import resource

        soft = resource.getrlimit(resource.RLIMIT_AS)[0]
        limits.append(None if soft == resource.RLIM_INFINITY else soft)
    except (ImportError, ValueError, OSError):
        pass
    limits = [limit for limit in limits if limit is not None and limit > 0]
    return min(limits) if limits else None


def _gigabytes(n_bytes):
    # A count of settings past the largest float is still a whole number of bytes.
    return f"{n_bytes // 2**30:,} GB" if n_bytes >= 2**60 else f"{n_bytes / 2**30:,.1f} GB"


def beyond_memory(who, needed_bytes, settings):
    """The sentence that refuses ``who`` with ``settings`` when its estimated memory exceeds what this
    process may take; None when it fits (or the system tells nothing)."""
    available = machine_memory()
    if available is None or needed_bytes <= available:
        return None
    return (f"{who} with {settings} would need about {_gigabytes(needed_bytes)} of memory; this machine has "
            f"{_gigabytes(available)}.")


def refuse_beyond_memory(estimator, needed_bytes, settings):
    """Refuse a fit whose estimated memory exceeds the machine's; ``settings`` names what sets the size."""
    message = beyond_memory(type(estimator).__name__, needed_bytes, settings)
    if message is not None:
        raise InvalidParameterError(message)


def boosted_trees_bytes(n_estimators, max_depth, n_rows=None):
    """Bytes that many boosted trees take in the booster and in the node table the interpretation reads.

    A low estimate, so that only settings that cannot fit are refused: a tree
    is full to its depth (xgboost's default 6 when none is given) but has no
    more leaves than the ``n_rows`` rows it is grown on.
    """
    depth = 6 if max_depth is None else min(int(max_depth), 62)
    nodes = 2 ** (depth + 1) - 1
    if n_rows is not None:
        nodes = min(nodes, 2 * max(int(n_rows), 1) - 1)
    return int(n_estimators) * (512 + 200 * nodes)


def check_boosting_settings(estimator, constraints, max_depth, n_rows=None):
    """A boosted-tree estimator's settings, refused when they cannot work or their trees cannot fit in memory."""
    check_hyper_parameters(estimator, constraints)
    refuse_beyond_memory(estimator, boosted_trees_bytes(estimator.n_estimators, max_depth, n_rows),
                         f"n_estimators={estimator.n_estimators}")


__all__ = ["BOOLEAN", "BOOSTING", "BOOSTING_PENALTY", "COUNT_FROM_0", "COUNT_FROM_1", "FEATURE_LISTS", "FINITE",
           "EntryList", "FiniteInterval", "Interval", "LARGEST_BOOSTING_PENALTY", "LARGEST_NATIVE_COUNT",
           "NATIVE_COUNT_FROM_0",
           "NATIVE_COUNT_FROM_1", "NON_NEGATIVE", "OneValueList", "POSITIVE", "SEED",
           "Options", "SHARE", "StrOptions", "UNIT_CLOSED", "ZeroOrAtLeast", "beyond_memory", "boosted_trees_bytes",
           "check_boosting_settings", "check_hyper_parameters", "machine_memory",
           "refuse_beyond_memory"]
