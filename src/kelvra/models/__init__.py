"""The system's own models and the registries the training service builds them from.

``KVREGRESSOR`` and ``KVCLASSIFIER`` map a model key to its estimator class for
regression and for binary classification. A new family is one import and one
entry in each of the two dicts below; ``get_model_name`` then recognises its
instances (through the classes and their common base) without further code.
"""

from .gam import GAMBase, GAMClassifier, GAMRegressor
from .glm import BaseKvLinear, GLMClassifier, GLMRegressor
from .ebm import EBMClassifier, EBMRegressor
from .figs import FIGSClassifier, FIGSRegressor
from .registry import ModelRegistry, model_name
from .reludnn import ReluDNNClassifier, ReluDNNRegressor
from .tree import TreeClassifier, TreeRegressor
from .wrapper import ClassifierWrapper, RegressorWrapper
from .xgb2.xgboost import XGB2Base, XGB2Classifier, XGB2Regressor
from .xgb2.xgb1 import XGB1Classifier, XGB1Regressor

KVREGRESSOR = ModelRegistry({
    "glm": GLMRegressor,
    "gam": GAMRegressor,
    "tree": TreeRegressor,
    "figs": FIGSRegressor,
    "xgb1": XGB1Regressor,
    "xgb2": XGB2Regressor,
    "ebm": EBMRegressor,
    "reludnn": ReluDNNRegressor,
})

KVCLASSIFIER = ModelRegistry({
    "glm": GLMClassifier,
    "gam": GAMClassifier,
    "tree": TreeClassifier,
    "figs": FIGSClassifier,
    "xgb1": XGB1Classifier,
    "xgb2": XGB2Classifier,
    "ebm": EBMClassifier,
    "reludnn": ReluDNNClassifier,
})

# GLMClassifier is a factory whose calls return logistic engines, so the GLM
# family is recognised by the engines' common base.
_FAMILY_BASES = {"glm": (BaseKvLinear,)}

# The models that InterpretAPI can interpret (the built-in ones other than the trees).
INTERPRET_MODEL_LIST = ["glm", "gam", "xgb1", "xgb2", "ebm", "gaminet", "reludnn"]


def get_model_name(estimator):
    """Registry key of a built-in model ("glm", "gam", ...), or "arbitrary" for any other estimator."""
    return model_name(estimator, (KVREGRESSOR, KVCLASSIFIER), _FAMILY_BASES)


__all__ = [
    "KVREGRESSOR",
    "KVCLASSIFIER",
    "INTERPRET_MODEL_LIST",
    "get_model_name",
    "GLMRegressor",
    "GLMClassifier",
    "GAMRegressor",
    "GAMClassifier",
    "RegressorWrapper",
    "ClassifierWrapper",
    "GAMBase",
    "BaseKvLinear",
    "TreeRegressor",
    "FIGSRegressor",
    "FIGSClassifier",
    "EBMRegressor",
    "EBMClassifier",
    "ReluDNNRegressor",
    "ReluDNNClassifier",
    "TreeClassifier",
    "XGB1Regressor",
    "XGB1Classifier",
    "XGB2Regressor",
    "XGB2Classifier",
    "XGB2Base",
]
