"""Model explainers: permutation importance (``PFI``), partial dependence, ICE
and H-statistics (``PDP``), SHAP values (``SHAP``), accumulated local effects
(``ALE``, computed by ``kelvra.explainer.PyALE.ale``) and LIME (``LIME``).

Every explainer takes the fitted estimator and the feature names by keyword
options, is fitted on the model-scale feature matrix, returns its result as a
``TestDataResult`` and draws it with a plot method of its own.
"""

from .ale import ALE
from .lime import LIME
from .pdp import PDP
from .pfi import PFI
from .shapley import SHAP

__all__ = ["ALE", "LIME", "PDP", "PFI", "SHAP"]
