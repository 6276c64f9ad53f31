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

from ..exceptions import KelvraError, KelvraException, KelvraInfo, KelvraWarning
from .decorators import safe_execute
from .kvwidget import KvWidget
from .results import TestDataResult, TestResult
from .validation import (check_count, check_figsize, check_flag, check_list, check_number, check_options,
                         check_row_id, parameter_check, render_validation, unsupported_value)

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
