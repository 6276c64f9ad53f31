"""Parameter records of the fairness studies.

A study keeps the arguments of its last applied call and compares the next
call's with ==.  Arrays and numpy scalars in the arguments would make that
comparison ambiguous or fail, so the recorded values are plain Python values:
arrays become lists, numpy scalars Python numbers; everything else is kept as
given (the estimator by identity of its own ==).
"""

import numpy as np

from ...exceptions import KelvraError


def plain(value):
    """``value`` with numpy arrays and scalars, also inside lists, tuples and dicts, made plain Python."""
    if isinstance(value, np.ndarray):
        return [plain(item) for item in value.tolist()]
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, tuple):
        return tuple(plain(item) for item in value)
    return value


def make_record(estimator, **arguments):
    """The record {"estimator": estimator, name: plain(value), ...} in argument order."""
    record = {"estimator": estimator}
    record.update({name: plain(value) for name, value in arguments.items()})
    return record


def same_record(stored, record):
    """True when a stored record equals the new one, value by value."""
    if stored is None or stored.keys() != record.keys():
        return False
    return all(stored[key] is record[key] or _equal(stored[key], record[key]) for key in record)


def _equal(a, b):
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def pair_snapshot(fairness):
    """The group pairs a diagnoser holds, as comparable tuples."""
    return (tuple(fairness.group_categories), tuple(fairness.reference_groups), tuple(fairness.protected_groups))


def requested_pairs(fairness, group_category, reference_group, protected_group, weighted=None):
    """The pairs that these group lists would give the diagnoser, as ``pair_snapshot`` shows them.

    None when the lists cannot be read as pairs (the service then says why).
    """
    try:
        if not len(group_category) == len(reference_group) == len(protected_group):
            return None
        references, protecteds = [], []
        for i, column in enumerate(group_category):
            if weighted is not None and i in weighted:
                references.append(f"{column}:{reference_group[i]}")
                protecteds.append(f"{column}:{protected_group[i]}")
            else:
                meta_type = (fairness.meta_info or {}).get(column)
                references.append(fairness.group_label(column, reference_group[i], meta_type))
                protecteds.append(fairness.group_label(column, protected_group[i], meta_type))
    except (KelvraError, TypeError, ValueError, LookupError):  # a dict or a short list holds no item i
        return None
    return tuple(group_category), tuple(references), tuple(protecteds)


def same_level_kinds(fairness, reference_group, protected_group, weighted=None):
    """Whether each category group of these lists is given as the held group of its position was: as a text or
    as a number alike.

    Call it once ``requested_pairs`` equals the held pairs.  A column holding
    the number 1 and the text "1" writes both levels "column:1": the labels
    alone would take the one group for the other.
    """
    given = fairness.initial_value_dict
    # A range group keeps its label as its given value: equal labels are equal bounds, whatever their kind.
    ranges = set(fairness._range_labels.values())
    held = zip(fairness.group_categories, fairness.reference_groups, fairness.protected_groups)
    try:
        for i, (column, reference, protected) in enumerate(held):
            if weighted is not None and i in weighted:
                continue
            for label, value in ((reference, reference_group[i]), (protected, protected_group[i])):
                # A classifier's target group is held as its class code, also when given by its label ("Yes").
                value = fairness._target_level(column, value)
                if label in given and label not in ranges \
                        and isinstance(plain(given[label]), str) != isinstance(plain(value), str):
                    return False
    except (TypeError, ValueError, LookupError):
        return False
    return True


def weighted_categories(group_category, weighted):
    """The categories of the pairs that ``weighted`` marks, in list order.

    None when it cannot be read, or names a position that is no pair: such a
    call is not a repeat of the held study, and the study then says why.
    """
    if weighted is None:
        return []
    try:
        positions = range(len(group_category))
        if not all(position in positions and not isinstance(position, bool) for position in weighted):
            return None
        return [column for i, column in enumerate(group_category) if i in weighted]
    except (TypeError, ValueError):  # an array of positions has no single truth value
        return None


def study_settings(service):
    """What a fairness service's callers share, as one comparable value.

    Its group pairs (weighted ones marked), the stored favourable class and
    threshold, and the recorded binnings: a page that shows these reads them
    from the service at every action.
    """
    fairness = service.fairness
    binnings = getattr(service, "binning_dict", None) or {}
    return (pair_snapshot(fairness), tuple(getattr(fairness, "weighted_group", ())),
            plain(getattr(service, "favorable_class", None)), plain(getattr(service, "favorable_threshold", None)),
            tuple((feature, entry.get("type"), plain(entry.get("value"))) for feature, entry in binnings.items()))


_SETTING_NAMES = ("its group pairs", "its group pairs", "its favourable class", "its favourable threshold",
                  "its recorded binnings")


def settings_change(before, after):
    """What changed between two ``study_settings`` of one study, as the subject of a sentence:
    "its favourable threshold was", "its group pairs were"."""
    changed = list(dict.fromkeys(name for name, old, new in zip(_SETTING_NAMES, before, after) if old != new))
    if not changed:
        return "its fairness settings were"
    if len(changed) == 1:
        return f"{changed[0]} {'were' if changed[0] in _PLURAL_SETTINGS else 'was'}"
    return ", ".join(changed[:-1]) + " and " + changed[-1] + " were"


_PLURAL_SETTINGS = ("its group pairs", "its recorded binnings")
