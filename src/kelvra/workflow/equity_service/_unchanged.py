"""Refused fairness calls leave the service as they found it.

A study applies its group lists pair by pair and records its arguments and
results as it goes; a refusal half way (a repeated group, a bad binning entry)
would otherwise keep the pairs added before it, and the next call without
groups would silently run on them.  The decorated dispatchers restore the
service's attributes and every diagnoser's groups when the call fails.
"""

import functools

import pandas as pd

from ...diagnoser.fairness.diagnoser import Fairness, group_changes_undone


def _diagnosers(service):
    """Every fairness diagnoser the service holds: its own and, for a comparison, one per model."""
    found = []
    own = getattr(service, "fairness", None)
    if isinstance(own, Fairness):
        found.append(own)
    compare = getattr(service, "fairness_compare", None)
    if compare is not None and compare.fairness_dict:
        found.extend(diagnoser for diagnoser in compare.fairness_dict.values() if diagnoser is not own)
    return found


def _saved(value):
    """What restores ``value`` in place: the content of a container, the columns of a table."""
    if isinstance(value, list):
        return list(value)
    if isinstance(value, (dict, set)):
        return value.copy()
    if isinstance(value, pd.DataFrame):
        return list(value.columns)
    return None


def _restore(value, saved):
    # In place: panels and tables hold these objects too.
    if isinstance(value, list):
        value[:] = saved
    elif isinstance(value, (dict, set)):
        value.clear()
        value.update(saved)
    elif isinstance(value, pd.DataFrame):
        kept = set(saved)
        extra = [column for column in value.columns if column not in kept]
        if extra:
            value.drop(columns=extra, inplace=True)


def _snapshot(service):
    return {name: (value, _saved(value)) for name, value in vars(service).items()}


def _put_back(service, snapshot):
    for name in [name for name in vars(service) if name not in snapshot]:
        delattr(service, name)
    for name, (value, saved) in snapshot.items():
        if saved is not None:
            _restore(value, saved)
        setattr(service, name, value)


def unchanged_when_refused(method):
    """Run a service method; when it raises, put the service and its diagnosers back as they were."""

    @functools.wraps(method)
    def wrapper(service, *args, **kwargs):
        snapshot = _snapshot(service)
        with group_changes_undone(_diagnosers(service)):
            try:
                return method(service, *args, **kwargs)
            except BaseException:
                _put_back(service, snapshot)
                raise

    return wrapper
