"""Platform helpers shared by every service, diagnoser, explainer and panel.

- ``TestResult`` / ``TestDataResult``: result objects of services and of
  diagnosers/explainers;
- ``parameter_check`` / ``render_validation``: argument checks of dispatchers;
- ``safe_execute``: turns reported failures into a ``TestResult`` with a message;
- ``KvWidget``: widget builders of the dashboards;
- the exceptions of :mod:`kelvra.exceptions`, re-exported.
"""

from ..exceptions import KelvraError, KelvraException, KelvraInfo, KelvraWarning
from .decorators import safe_execute
from .kvwidget import KvWidget
from .results import TestDataResult, TestResult
from .validation import parameter_check, render_validation

__all__ = [
    "TestResult",
    "TestDataResult",
    "parameter_check",
    "render_validation",
    "safe_execute",
    "KvWidget",
    "KelvraException",
    "KelvraError",
    "KelvraWarning",
    "KelvraInfo",
]
