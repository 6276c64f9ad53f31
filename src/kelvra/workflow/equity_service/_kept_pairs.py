"""A fairness study's group pairs as definitions, to set them again on a study over other rows.

A pair is a column and two of its levels or ranges (or two weight columns):
it holds whatever rows are in use. When the rows change (outliers removed or
restored) the study is built again on the rows left and its pairs are set
again from these definitions, in their order.
"""

from dataclasses import dataclass

from ...diagnoser.fairness.diagnoser import shown_value


@dataclass(frozen=True)
class PairDefinition:
    """One pair as it was given: ``column`` (a weighted pair's label), its reference and protected group."""

    column: object
    reference: object
    protected: object
    weighted: bool


def _range_bounds(fairness):
    """label -> (lower, upper) of every range group the diagnoser was given."""
    return {label: (lower, upper) for (_, lower, upper), label in fairness._range_labels.items()}


def pair_definitions(service):
    """The pairs ``service`` holds, in order, as the values they were given with."""
    fairness = service.fairness
    bounds = _range_bounds(fairness)
    weighted = set(fairness.weighted_group)
    given = fairness.initial_value_dict
    pairs = []
    for column, reference, protected in zip(fairness.group_categories, fairness.reference_groups,
                                            fairness.protected_groups):
        pairs.append(PairDefinition(column, bounds.get(reference, given.get(reference)),
                                    bounds.get(protected, given.get(protected)), column in weighted))
    return pairs


def favourable_settings(service):
    return getattr(service, "favorable_class", None), getattr(service, "favorable_threshold", None)


def _pair_text(pair):
    def group(value):
        return shown_value(tuple(value) if isinstance(value, (tuple, list)) else value, quote=True)

    return f"{shown_value(pair.column, quote=True)}: {group(pair.reference)} against {group(pair.protected)}"


def set_pairs_again(service, pairs, favourable=(None, None), owner=None):
    """Set ``pairs`` on a study built afresh; returns a sentence on each pair the rows in use cannot hold.

    Such a pair (a group with no row left) is left out, with the study's own
    words for why; the others are set in their order.  ``owner`` names the
    study in the sentence ('the fairness study of "glm"'), where several
    studies may leave out the same pair.
    """
    left_out = []
    for pair in pairs:
        if pair.weighted:
            refused = service.add_weighted_pair(pair.reference, pair.protected, pair.column).msg
        else:
            refused = None
            if service.fairness.reference_dict.get(pair.column) is None or \
                    pair.reference not in _held_values(service, pair.column):
                refused = service.add_reference(pair.column, pair.reference).msg
            if refused is None:
                refused = service.add_protected(pair.column, pair.protected).msg
        if refused is not None:
            of = "" if owner is None else f" of {owner}"
            left_out.append(f"The pair {_pair_text(pair)}{of} has no rows in use now and is left out "
                            f"({refused.rstrip('.')}); set it again once its rows are back.")
    favorable_class, favorable_threshold = favourable
    if favorable_class is not None or favorable_threshold is not None:
        service.set_favorable(favorable_class=favorable_class, favorable_threshold=favorable_threshold)
    return left_out


def _held_values(service, column):
    """The value (or bounds) the study's reference group of ``column`` was given with, as a one-item list."""
    fairness = service.fairness
    label = fairness.reference_dict.get(column)
    value = _range_bounds(fairness).get(label, fairness.initial_value_dict.get(label))
    return [value]
