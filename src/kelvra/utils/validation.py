"""Argument checks of the service dispatchers.

A dispatcher gathers one entry per argument and hands a group of entries to
``render_validation``; the first entry that fails raises ``KelvraError`` with a
short sentence naming the argument.  Entry forms:

``[value, name, T, flag]``
    ``value`` must be of type ``T`` (int, float, bool, tuple, list, dict,
    ``np.ndarray``, ...).
``[value, name, allowed, flag]``
    ``value`` must be one of ``allowed`` (a list, a pandas Index, ...), tested
    with ``==``.
``[value, name, list, flag, members]``
    ``value`` must be a list; each item must be one of ``members``, or of type
    ``members`` when that is a type.
``[[v1, v2], [n1, n2], [allowed1, allowed2], flag, members]``
    several values checked together: each value that is not None is checked
    against its own allowed item (``members`` serves the items whose allowed
    item is ``list``); with ``flag`` True at least one value must be given.

``[value, name, rule, flag]``
    ``rule`` is one of the checks below (``Count``, ``Number``, ``RowId``,
    ``FIGSIZE``, ``NonEmptyList``): a bounded count, a finite number in a
    range, a row position, a figure size, a list of a least length.

``flag`` False lets None pass untested; ``flag`` True refuses None.

A value outside a fixed set is refused with the sentence "Unsupported value of
<name>." followed by the allowed values (the closest ones when the set is
long, a list of columns say), so that a caller matching the sentence still
matches.

Types are tested strictly enough for user mistakes to surface: a bool is no
int or float, an int or numpy integer is a valid float, a list is no tuple.
"""

import difflib
import functools
import inspect
import math

import numpy as np
import pandas as pd

from ..exceptions import KelvraError

# Ceilings of the counts the services share, from measured cost: on 120 test
# rows calibration curves took 0.6 s at 1,000 bins and 57 s at 100,000, and
# the fairness cut-off grid 0.8 s at 100,000 points (past a minute at 10**7);
# on 20,000 rows a weak-region search took 5 to 9 s at 1,000 bins a feature
# and 47 to 86 s at 10,000.  A count with no cost (a least region size) is
# only kept within 64-bit integers.
SLICE_BINS_CEILING = 1_000
RELIABILITY_BINS_CEILING = 1_000
SEGMENT_BINS_CEILING = 1_000
THRESHOLDING_BINS_CEILING = 1_000
CLUSTERS_CEILING = 1_000
SIZE_CEILING = 10**9
# The random features of the RCIT selection: 8.6 s at 300, 22 s at 1,000 and
# 36 s at 10,000 on 400 rows of 30 features (past the row count the tests work
# on the rows). The selection page offers up to 10,000; a long
# selection shows its progress and stops cleanly on an interrupt. Its forward
# phases stop early and only need a bound that keeps them a loop count.
KERNEL_CEILING = 10_000
FORWARD_PHASE_CEILING = 100
# Perturbation steps are read in standard deviations or quantile steps: a
# thousand is far past any useful noise, and keeps the levels finite.
PERTURB_CEILING = 1_000
# A figure is rendered as a bitmap of (inches x dpi) pixels a side, four bytes
# a pixel: (700, 700) inches at 100 dpi asks for about 20 GB and takes the
# notebook's kernel down.  5,000 pixels a side is 100 MB at most.
FIGURE_PIXELS_CEILING = 5_000

_TYPE_NAMES = {
    int: "an integer",
    float: "a float",
    bool: "a bool",
    tuple: "a tuple",
    list: "a list",
    dict: "a dict",
    str: "a string",
    np.ndarray: "a numpy array",
}


class ArgumentTypeError(KelvraError, TypeError):
    """An argument of the wrong type: a message for the dispatchers, still a TypeError for other callers."""


def _type_phrase(kind):
    return _TYPE_NAMES.get(kind, f"a {kind.__name__}")


def _is_bool(value):
    return isinstance(value, (bool, np.bool_))


def _has_type(value, kind):
    if kind is bool:
        return _is_bool(value)
    if kind is int:
        return isinstance(value, (int, np.integer)) and not _is_bool(value)
    if kind is float:
        return isinstance(value, (float, int, np.floating, np.integer)) and not _is_bool(value)
    return isinstance(value, kind)


def _is_member(value, allowed):
    """Whether ``value`` is one of ``allowed``; a test that cannot be made is a no.

    Arrays and pandas objects are never single allowed values (their ``==`` is
    elementwise), and an unhashable value against a pandas Index raises inside
    ``in``: both count as not allowed instead of leaking a TypeError or
    ValueError to the user.
    """
    if isinstance(value, (np.ndarray, pd.Series, pd.DataFrame, pd.Index)):
        return False
    try:
        return bool(value in allowed)
    except (TypeError, ValueError):
        return False


# Longer sets (columns, mostly) are answered with their closest members only.
_LISTED_CHOICES = 20


def _quoted(items):
    return ", ".join(f'"{item}"' if isinstance(item, str) else str(item) for item in items)


# A refused value is echoed in a message at most this long.
_SHOWN_CHARACTERS = 40


def decimal_digits(value):
    """How many decimal digits a whole number has, without writing it out.

    Python refuses to write out the longest whole numbers at all. The count
    read from the binary length never exceeds the true one (it starts below
    the number's lowest power of two) and is then counted up.
    """
    magnitude = abs(value)
    digits = max(1, int((magnitude.bit_length() - 1) * math.log10(2)))
    while magnitude >= 10**digits:
        digits += 1
    return digits


def shown_value(value, quote=False, typed=False, literal=False):
    """A refused value as a message echoes it: short values whole, long texts cut, tables by their size.

    "abc" ('"abc"' with ``quote``, 'str "abc"' with ``typed``, "'abc'" as
    Python writes it with ``literal``);
    '"qqq..." (a text of 10,000 characters)'; "a DataFrame of 5 rows and 3
    columns"; "a numpy array of shape (2, 2)"; "0.5" ("float 0.5" with ``typed``).
    """
    kind = type(value).__name__
    if value is None:
        return "None"
    if isinstance(value, str):
        if len(value) > _SHOWN_CHARACTERS:
            return f'"{value[:_SHOWN_CHARACTERS]}..." (a text of {len(value):,} characters)'
        if literal:
            return repr(value)
        text = f'"{value}"' if quote or typed else value
        return f"{kind} {text}" if typed else text
    if isinstance(value, pd.DataFrame):
        return f"a DataFrame of {value.shape[0]:,} rows and {value.shape[1]:,} columns"
    if isinstance(value, (pd.Series, pd.Index)):
        return f"a {kind} of {len(value):,} values"
    if isinstance(value, np.ndarray) and value.size > 1:
        return f"a numpy array of shape {value.shape}"
    try:
        text = repr(value)
    except Exception:
        text = ""
    if not text or len(text) > _SHOWN_CHARACTERS or "\n" in text:
        if isinstance(value, int) and not isinstance(value, bool):
            return f"an integer of {decimal_digits(value):,} digits"
        if isinstance(value, (list, tuple, dict, set)):
            return f"a {kind} of {len(value):,} item{'' if len(value) == 1 else 's'}"
        return f"a {kind}"
    return f"{kind} {text}" if typed else text


def written(value):
    """``str(value)``; a whole number too long for Python to write out (over 4,300 digits) is described instead."""
    try:
        return str(value)
    except ValueError:
        return shown_value(value)


def shown_level(value):
    """A category as a table shows it: quoted where spaces at its edges, or no character at all, are its
    name (a page shows neither), else as it is: " Male" and "Male" read apart."""
    text = written(value)
    return f'"{text}"' if not text or text != text.strip() else text


def choices_text(value, allowed):
    """The allowed values as a short sentence: all of them, or those closest to ``value``."""
    try:
        choices = list(dict.fromkeys(allowed))
    except TypeError:
        choices = list(allowed)
    if not choices:
        return "There is nothing to choose from."
    if len(choices) <= _LISTED_CHOICES:
        return f"The choices are {_quoted(choices)}."
    if isinstance(value, str):
        # Case is the commonest slip ("Wage" for "wage"): compare without it.
        lowered = {}
        for item in choices:
            lowered.setdefault(str(item).lower(), item)
        close = difflib.get_close_matches(value.lower(), list(lowered), n=5, cutoff=0.6)
        if close:
            return f"The closest are {_quoted([lowered[item] for item in close])}."
    return f"The choices are {_quoted(choices[:_LISTED_CHOICES])}, ... ({len(choices)} in all)."


def unsupported_value(name, allowed=None, value=None):
    """``KelvraError("Unsupported value of <name>. The choices are ...")``; without ``allowed`` the bare sentence."""
    text = f"Unsupported value of {name}."
    # A type or a rule is no set of choices: its own check words the message.
    if allowed is not None and not isinstance(allowed, (type, Rule)):
        text += " " + choices_text(value, allowed)
    return KelvraError(text)


def _unsupported(name, allowed=None, value=None):
    return unsupported_value(name, allowed, value)


def _check_value(value, name, allowed, members=None):
    """Check one value that is not None against its allowed type or values."""
    if isinstance(allowed, type):
        if not _has_type(value, allowed):
            raise KelvraError(f"{name} should be {_type_phrase(allowed)}.")
        if allowed is list and members is not None:
            for item in value:
                if isinstance(members, type):
                    if not _has_type(item, members):
                        raise KelvraError(f"{name} should be a list of {members.__name__}.")
                elif not _is_member(item, members):
                    raise _unsupported(name, members, item)
        return
    if isinstance(allowed, Rule):
        allowed.check(value, name)
        return
    if isinstance(allowed, (str, bytes)):
        # A bare text would make ``in`` a substring test; the caller meant a list.
        raise TypeError(f"allowed values of {name} must be a collection, not a string")
    if not _is_member(value, allowed):
        raise _unsupported(name, allowed, value)


def _check_group(values, names, allowed, flag, members):
    if not (len(values) == len(names) and len(allowed) >= len(values)):
        raise ValueError("a grouped validation entry needs one name and one allowed item per value")
    given = False
    for value, name, allowed_item in zip(values, names, allowed):
        if value is None:
            continue
        given = True
        _check_value(value, name, allowed_item, members)
    if flag and not given:
        if len(names) == 1:
            raise _unsupported(names[0], allowed[0])
        raise KelvraError(f"One of {', '.join(names)} should be given.")


def _check_entry(entry):
    if len(entry) not in (4, 5):
        raise ValueError(f"a validation entry has 4 or 5 items, got {len(entry)}")
    value, name, allowed, flag = entry[:4]
    members = entry[4] if len(entry) == 5 else None
    if isinstance(name, (list, tuple)):
        _check_group(value, name, allowed, flag, members)
        return
    if value is None:
        if flag and isinstance(allowed, Rule):
            allowed.check(value, name)  # the rule says what it expects
        if flag:
            raise _unsupported(name, allowed)
        return
    _check_value(value, name, allowed, members)


def render_validation(entries):
    """Check each entry in order and raise ``KelvraError`` on the first that fails.

    An empty list passes.  Returns None.
    """
    for entry in entries:
        _check_entry(entry)


def parameter_check(value, name, allowed, flag):
    """Check one argument against ``allowed``; with ``flag`` True None is refused too.

    Typically ``parameter_check(show, "show", SHOW_LIST, True)``, which raises
    ``KelvraError("Unsupported value of show.")`` for a key outside the list.
    """
    _check_entry([value, name, allowed, flag])


def _is_number(value):
    return isinstance(value, (int, float, np.integer, np.floating)) and not _is_bool(value)


def is_finite_number(value):
    """Whether a number is finite as a float: an int past the float range (10**400) is not."""
    try:
        return math.isfinite(float(value))
    except OverflowError:
        return False


def figure_inches_ceiling():
    """The widest side, in inches, of a figure at the current dpi (FIGURE_PIXELS_CEILING pixels)."""
    import matplotlib

    return FIGURE_PIXELS_CEILING / float(matplotlib.rcParams["figure.dpi"])


def check_figsize(figsize, name="figsize"):
    """Refuse a figure size that is not two positive numbers of inches from one pixel to the pixel ceiling.

    Matplotlib would fail later on a non-number, would try to allocate the
    whole bitmap of a huge size, and cannot save a side below one pixel (an
    empty image, or NaN in its layout).
    """
    if not (isinstance(figsize, tuple) and len(figsize) == 2
            and all(_is_number(v) and 0 < v < np.inf for v in figsize)):
        raise KelvraError(f"{name} should be a tuple of two positive numbers.")
    ceiling = figure_inches_ceiling()
    dpi = FIGURE_PIXELS_CEILING / ceiling
    if any(v > ceiling or float(v) * dpi < 1 for v in figsize):
        raise KelvraError(f"{name} should be from {1 / dpi:g} to {ceiling:g} inches a side "
                          f"(1 to {FIGURE_PIXELS_CEILING:,} pixels at {dpi:g} dpi).")
    _check_figure_memory(figsize, name)


# Bytes a drawn pixel takes: the renderer's RGBA buffer and its alpha mask,
# and the image copied out of it to show or save.
_FIGURE_BYTES_A_PIXEL = 12


def _check_figure_memory(figsize, name):
    """Refuse, before the figure is laid out, a size whose bitmap the free memory cannot hold."""
    import matplotlib

    from .memory import refuse_beyond_memory

    dpi = float(matplotlib.rcParams["figure.dpi"])
    width, height = (int(math.ceil(v * dpi)) for v in figsize)
    refuse_beyond_memory(f"A figure of {name}=({figsize[0]:g}, {figsize[1]:g}), {width:,} \u00d7 {height:,} pixels "
                         f"at {dpi:g} dpi,", _FIGURE_BYTES_A_PIXEL * width * height, f"choose a smaller {name}")


def check_count(value, name, ceiling, low=1):
    """Refuse anything but an integer from ``low`` to ``ceiling`` (a bool, None, a float, 2**63 ...)."""
    if not (_has_type(value, int) and low <= value <= ceiling):
        raise KelvraError(f"{name} should be an integer from {low} to {ceiling}.")
    return int(value)


def check_number(value, name, low=-math.inf, high=math.inf, low_open=False, high_open=False):
    """Refuse anything but a finite number in the range (NaN and the infinities included)."""
    inside = _is_number(value) and is_finite_number(value) \
        and (low < value if low_open else low <= value) and (value < high if high_open else value <= high)
    if not inside:
        if math.isinf(low) and math.isinf(high):
            raise KelvraError(f"{name} should be a finite number.")
        if math.isinf(high):
            if low == 0 and not low_open:
                raise KelvraError(f"{name} should be a finite non-negative number.")
            raise KelvraError(f"{name} should be a finite number {'above' if low_open else 'of at least'} {low:g}.")
        left, right = "(" if low_open else "[", ")" if high_open else "]"
        raise KelvraError(f"{name} should be a finite number within {left}{low:g}, {high:g}{right}.")
    return value


def check_row_id(value, name, n_rows):
    """Refuse a row position outside 0 .. n_rows - 1 (numpy would count a negative one from the end)."""
    if not (_has_type(value, int) and 0 <= value < n_rows):
        if n_rows < 1:
            raise KelvraError(f"There is no row to choose by {name}.")
        raise KelvraError(f"{name} should be an integer from 0 to {n_rows - 1}.")
    return int(value)


def check_list(value, name, min_len=1, max_len=None, members=None, what=None):
    """Refuse anything but a list of ``min_len`` to ``max_len`` items (each one of ``members`` if given).

    ``what`` words the size for the message ("two feature names").
    """
    if not isinstance(value, list):
        raise KelvraError(f"{name} should be a list.")
    if len(value) < min_len or (max_len is not None and len(value) > max_len):
        if what is not None:
            raise KelvraError(f"{name} should hold {what}.")
        if max_len is None:
            size = "at least one item" if min_len == 1 else f"at least {min_len} items"
        elif max_len == min_len:
            size = f"{min_len} items" if min_len > 1 else "one item"
        else:
            size = f"{min_len} to {max_len} items"
        raise KelvraError(f"{name} should be a list of {size}.")
    if members is not None:
        for item in value:
            if not _is_member(item, members):
                raise _unsupported(name, members, item)
    return value


def check_flag(value, name):
    """Refuse anything but a bool where a flag is expected (an array has no single truth value)."""
    if not _is_bool(value):
        raise KelvraError(f"{name} should be a bool.")
    return bool(value)


class Rule:
    """A check usable as the allowed item of a validation entry."""

    def check(self, value, name):
        raise NotImplementedError


class Count(Rule):
    """A positive integer up to ``ceiling``; the ceiling keeps a typo from running for hours."""

    def __init__(self, ceiling, low=1):
        self.ceiling, self.low = ceiling, low

    def check(self, value, name):
        check_count(value, name, self.ceiling, self.low)


class Number(Rule):
    """A finite number in a range, each end closed unless said open."""

    def __init__(self, low=-math.inf, high=math.inf, low_open=False, high_open=False):
        self.bounds = low, high, low_open, high_open

    def check(self, value, name):
        check_number(value, name, *self.bounds)


class RowId(Rule):
    """A row position from 0 to the row count less one; ``n_rows`` is the count or a function giving it."""

    def __init__(self, n_rows):
        self.n_rows = n_rows

    def check(self, value, name):
        n_rows = self.n_rows() if callable(self.n_rows) else self.n_rows
        check_row_id(value, name, n_rows)


class _Figsize(Rule):
    def check(self, value, name):
        check_figsize(value, name)


class NonEmptyList(Rule):
    """A list of ``min_len`` to ``max_len`` items, each one of ``members`` when given."""

    def __init__(self, members=None, min_len=1, max_len=None, what=None):
        self.members, self.min_len, self.max_len, self.what = members, min_len, max_len, what

    def check(self, value, name):
        check_list(value, name, self.min_len, self.max_len, self.members, self.what)


FIGSIZE = _Figsize()
# How a pair of features is asked for (the views take its first two).
PAIR = "two feature names"


def unread_checks(show, readers, *entries):
    """``entries`` checking an option for a key that does not read it, as the keys in ``readers`` would.

    A key reading the option checks it in its own group and words; the others
    refuse what no reading key would take, so a value given by mistake is not
    passed over in silence.
    """
    return [] if isinstance(show, str) and show in readers else list(entries)


def check_options(call, given, allowed):
    """Refuse keywords outside ``allowed`` with a message naming them and the call's options."""
    unknown = [shown_value(key) for key in given if key not in allowed]
    if unknown:
        subject = f"{unknown[0]} is not an option" if len(unknown) == 1 \
            else f"{', '.join(unknown)} are not options"
        known = f"Its options are {', '.join(allowed)}." if allowed else "It takes no option."
        raise KelvraError(f"{subject} of {call}. {known}")


def refuses_unread(readers):
    """Decorator of a dispatcher ``call(self, show=None, <options>)``: an option given to a key that does
    not read it is refused by name, in the words of ``check_options``.

    ``readers`` maps each key to the options it reads, or is a function of
    the service giving that map (the keys the service offers).  Only the
    options the caller gave count (None for an option whose default is None
    is no request); a key outside
    the map is left to the dispatcher's own check of ``show``.
    """
    def decorate(call):
        signature = inspect.signature(call)

        @functools.wraps(call)
        def checked(*args, **kwargs):
            try:
                given = dict(signature.bind_partial(*args, **kwargs).arguments)
            except TypeError:
                # A keyword the call does not take: its own check names it.
                return call(*args, **kwargs)
            given.pop("self", None)
            show = given.pop("show", None)
            # None where the default is None asks for the default: no request of an option.
            given = {name: value for name, value in given.items()
                     if not (value is None and signature.parameters[name].default is None)}
            reads = readers(args[0]) if callable(readers) else readers
            if isinstance(show, str) and show in reads:
                check_options(show, given, list(reads[show]))
            return call(*args, **kwargs)

        return checked

    return decorate


__all__ = ["ArgumentTypeError", "Count", "FIGSIZE", "FIGURE_PIXELS_CEILING", "PAIR", "NonEmptyList", "Number", "RowId", "Rule", "check_count", "check_figsize",
           "check_flag", "check_list", "check_number", "check_options", "check_row_id", "choices_text", "shown_value",
           "is_finite_number", "parameter_check", "refuses_unread", "render_validation", "unread_checks", "unsupported_value", "written"]


def _builtin_scalar(value):
    """A NumPy scalar as the Python value it holds (``np.str_("age")`` -> ``"age"``); anything else as given."""
    return value.item() if isinstance(value, np.generic) else value


def enforce_annotated_types(func):
    """Refuse arguments whose exact type differs from their annotation (subclasses too).

    A NumPy scalar of the annotated kind (a name read from an array's values,
    ``np.str_``; a count, ``np.int64``) is the Python value it holds and is
    passed on as that value. None passes for an argument whose default is
    None.  The check runs before the function body.
    """
    signature = inspect.signature(func)

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        for name, value in bound.arguments.items():
            param = signature.parameters[name]
            expected = param.annotation
            if expected is inspect.Parameter.empty or not isinstance(expected, type):
                continue
            if value is None and param.default is None:
                continue
            plain = _builtin_scalar(value)
            if type(plain) is not expected:
                raise ArgumentTypeError(
                    f"{name} should be of type {expected.__name__}, got {type(value).__name__}.")
            bound.arguments[name] = plain
        return func(*bound.args, **bound.kwargs)

    return wrapper
