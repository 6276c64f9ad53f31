"""Platform helpers shared by every service, diagnoser, explainer and panel.

- ``TestResult`` / ``TestDataResult``: result objects of services and of
  diagnosers/explainers;
- ``parameter_check`` / ``render_validation``: argument checks of dispatchers,
  with the shared checks of :mod:`kelvra.utils.validation` (figure sizes,
  bounded counts, finite numbers, row ids, lists, flags, unknown options);
- ``safe_execute``: turns reported failures into a ``TestResult`` with a message;
- ``KvWidget``: widget builders of the dashboards;
- the exceptions of :mod:`kelvra.exceptions`, re-exported.
"""

import importlib

from ..exceptions import KelvraError, KelvraException, KelvraInfo, KelvraWarning
from .decorators import safe_execute
from .results import TestDataResult, TestResult
from .validation import (check_count, check_figsize, check_flag, check_list, check_number, check_options,
                         check_row_id, parameter_check, render_validation, unsupported_value)


def __getattr__(name):
    # The widget builders load ipywidgets (and IPython): they come with the first panel, not with every service.
    if name in ("KvWidget", "kvwidget"):
        kvwidget = importlib.import_module(f"{__name__}.kvwidget")
        return kvwidget if name == "kvwidget" else kvwidget.KvWidget
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))

__all__ = [
    "TestResult",
    "TestDataResult",
    "parameter_check",
    "render_validation",
    "check_count",
    "check_figsize",
    "check_flag",
    "check_list",
    "check_number",
    "check_options",
    "check_row_id",
    "unsupported_value",
    "safe_execute",
    "KvWidget",
    "KelvraException",
    "KelvraError",
    "KelvraWarning",
    "KelvraInfo",
]
