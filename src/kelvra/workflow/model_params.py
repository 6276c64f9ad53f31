"""Checks of the parameters a user sets on the built-in models, before any model is built.

Each value is held against its entry in the model's parameter table (the
table the training editors are made from): bounds of the numeric entries,
options of the drop-downs, the fixed entries, and the feature names of the
monotonicity lists.  A refused value raises ``KelvraError`` naming the
parameter as the user wrote it and what it may be, instead of failing deep
inside the library that would have received it.
"""

import inspect
import numbers

import numpy as np

from ..exceptions import KelvraError
from ..utils.validation import is_finite_number, shown_value

# Constraints between two parameters of one model: (model, smaller, larger).
# pygam needs more splines than the spline order.
_ORDERED_PAIRS = (("gam", "spline_order", "n_splines"),)


def parameter_names(model_class):
    """The parameters a model class takes, or None when they cannot be told."""
    try:
        # Some classes are factories taking any keyword: ask a default instance.
        return set(model_class().get_params())
    except Exception:
        params = inspect.signature(model_class).parameters
        if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values()):
            return None
        return set(params)


def _is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _same(value, fixed):
    try:
        return isinstance(value, (bool, np.bool_)) == isinstance(fixed, bool) and bool(value == fixed)
    except (TypeError, ValueError):
        return False


def _pair_floor(model, name, values, table):
    """(the setting, its value) that ``name`` of ``model`` must be larger than, or None."""
    for owner, smaller, larger in _ORDERED_PAIRS:
        if owner == model and name == larger:
            value = values.get(smaller, table.get(smaller, [None, None, None, None])[3])
            if _is_integer(value):
                return smaller, value
    return None


def _check_entry(model, name, value, entry, feature_names, floor=None):
    kind, args = entry[0], entry[1]
    label = f"{name} of {model}"
    if kind == "":
        # A fixed setting is part of what the model is (xgb2's depth 2 makes it
        # decomposable into main and pairwise effects).
        fixed = entry[3]
        if not _same(value, fixed):
            raise KelvraError(f"{label} is fixed at {fixed!r} and cannot be set.")
    elif kind == "BoundedIntText":
        low, high = args[1], args[2]
        lowest = str(low)
        if floor is not None and floor[1] + 1 > low:
            # The range starts above the other setting: one range, said with the reason for its start.
            low = floor[1] + 1
            lowest = f"{low} (one more than {floor[0]}, {floor[1]})"
        if not _is_integer(value) or not low <= value <= high:
            raise KelvraError(f"{label} should be an integer from {lowest} to {high}; "
                              f"got {shown_value(value, literal=True)}.")
    elif kind == "BoundedFloatText":
        low, high = args[1], args[2]
        # An int past the float range (10**400) is no finite float: refused with the range, not converted.
        if not _is_number(value) or not is_finite_number(value) or not low <= value <= high:
            raise KelvraError(f"{label} should be a number from {low} to {high}; got {shown_value(value, literal=True)}.")
    elif kind == "Dropdown":
        options = args[1]
        if not isinstance(value, str) or value not in options:
            raise KelvraError(f"{label} should be one of {', '.join(map(str, options))}; "
                              f"got {shown_value(value, literal=True)}.")
    elif kind == "TagsInput":
        names = [value] if isinstance(value, str) else value
        if not isinstance(names, (list, tuple)) or not all(isinstance(n, str) for n in names):
            raise KelvraError(f"{label} should be a list of feature names.")
        unknown = [n for n in names if n not in feature_names]
        if unknown:
            raise KelvraError(f'{label} names {shown_value(unknown[0], quote=True)}, which is not a feature; the features are '
                              f"{', '.join(feature_names)}.")


def check_model_params(model, values, model_class, table, feature_names, from_data=()):
    """Refuse any value of ``values`` (parameter -> value) that ``model`` cannot take.

    ``table`` is the model's parameter table (parameter -> editor entry);
    parameters outside it are accepted when the class takes them.
    ``feature_names`` are the features the model will be trained on.
    ``from_data`` names the parameters the build takes from the dataset
    (the features' names and types): the model is always given those.
    """
    accepted = parameter_names(model_class)
    for name, value in values.items():
        if name in table:
            _check_entry(model, name, value, table[name], list(feature_names), _pair_floor(model, name, values, table))
        elif name in from_data:
            raise KelvraError(f"{name} of {model} is taken from the dataset and cannot be set.")
        elif accepted is not None and name not in accepted:
            raise KelvraError(f'Unsupported parameter "{name}" of {model}.')
    for owner, smaller, larger in _ORDERED_PAIRS:
        if owner != model or (smaller not in values and larger not in values):
            continue
        low = values.get(smaller, table.get(smaller, [None, None, None, None])[3])
        high = values.get(larger, table.get(larger, [None, None, None, None])[3])
        if low is not None and high is not None and not high > low:
            raise KelvraError(f"{larger} of {model} should be larger than {smaller} ({low}); got {high}.")


def _class_defaults(model_class):
    try:
        return model_class().get_params()
    except Exception:
        return {}


def changed_parameters(values, model_class, table):
    """The (name, value) pairs of ``values`` that differ from the model's defaults, in their order.

    A parameter's default is its entry's in ``table``, else the class's own.
    """
    class_defaults = None
    changed = []
    for name, value in values.items():
        if name in table:
            default = table[name][3]
        else:
            if class_defaults is None:
                class_defaults = _class_defaults(model_class)
            default = class_defaults.get(name, _NO_DEFAULT)
        if not _same(value, default) and not _same_sequence(value, default):
            changed.append((name, value))
    return changed


# Stands for the default of a parameter that the class does not report.
_NO_DEFAULT = object()


def _same_sequence(value, default):
    # Lists of features or layer sizes, given as lists or tuples alike.
    if not isinstance(value, (list, tuple)) or not isinstance(default, (list, tuple)) or len(value) != len(default):
        return False
    return all(_same(a, b) or _same_sequence(a, b) for a, b in zip(value, default))


def settings_note(model, changed, model_class=None):
    """What a training call says of the settings ``model`` was trained with, or None at its defaults.

    A changed setting the class stores without its training reading it (its
    ``stored_only_parameters``) is named as such: "trained with" alone would
    read as if it had shaped the model.
    """
    if not changed:
        return None
    shown = ", ".join(f"{name}={value!r}" for name, value in changed)
    note = f'"{model}" was trained with {shown}; its other parameters are at their defaults.'
    stored = getattr(model_class, "stored_only_parameters", ())
    unread = [name for name, _ in changed if name in stored]
    if unread:
        names = ", ".join(unread[:-1]) + " and " + unread[-1] if len(unread) > 1 else unread[0]
        verb = "are" if len(unread) > 1 else "is"
        pronoun = "them" if len(unread) > 1 else "it"
        note += f" {names} {verb} stored only: this model's training does not read {pronoun}."
    return note


__all__ = ["changed_parameters", "check_model_params", "parameter_names", "settings_note"]
