"""Odd settings tried on every estimator, explainer and detector used on its own.

Not a test: it prints each call whose error is no answer in the class's own
words (anything but KelvraError, scikit-learn's InvalidParameterError, or a
ValueError/TypeError raised by the class's own input checks), grouped by
error type, so that the checks still missing can be found.

    PYTHONPATH=src python scripts/fuzz_classes_alone.py [estimators|wrappers|explainers|detectors]
"""

import collections
import sys
import traceback
import warnings

import numpy as np

from kelvra.data.outlier_detection import DETECTOR_CLASSES
from kelvra.exceptions import KelvraException
from kelvra.models import KVCLASSIFIER, KVREGRESSOR
from kelvra.utils.validation import shown_value

# Rows given by mistake: other widths, no rows, texts, NaN, one row as a vector, lists.
ROWS = [np.zeros((0, 3)), np.zeros((5, 2)), np.zeros(3), np.full((4, 3), np.nan), np.full((4, 3), np.inf),
        np.array([["a", "b", "c"]] * 4), [[1, 2, 3]] * 3, [[1, 2], [3]], None, 5, "abc",
        [[10**400, 1, 2]] * 4, 10**400]
# Values any setting may be given by mistake.
ODD = [None, -1, 0, 1.5, 10**400, 10**5000, 2**31, 2**63, 5e-324, np.nan, np.inf, -np.inf, "0.9", "", True, [],
       [1, 2], np.array([]), np.array("a"), np.array(0.5), {}, (), object()]


def _answered(exc):
    """An error a user can read: the project's, scikit-learn's parameter refusal, or a sentence of our checks."""
    from sklearn.utils._param_validation import InvalidParameterError

    if isinstance(exc, (KelvraException, InvalidParameterError)):
        return True
    # scikit-learn's input checks (validate_data) speak of the input in their own words.
    frames = traceback.extract_tb(exc.__traceback__)
    if type(exc) not in (ValueError, TypeError) or not frames:
        return False
    # ... and the classes' own sentences, raised where they check.
    last = frames[-1]
    return "sklearn/utils/validation" in last.filename or ("/kelvra/" in last.filename and "raise" in (last.line or ""))


def _table(task, n=120, seed=0):
    gen = np.random.default_rng(seed)
    X = gen.normal(size=(n, 3))
    y = X @ [3.0, -2.0, 1.0] + gen.normal(scale=0.1, size=n)
    return X, (y if task == "regression" else (y > 0).astype(int))


TRIED = []


def _try(label, call, escapes):
    TRIED.append(label)
    if VERBOSE:
        print(label, file=sys.stderr, flush=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            call()
        except Exception as exc:  # noqa: BLE001 - what escapes is what is looked for
            if not _answered(exc):
                escapes[type(exc).__name__].append(f"{label}: {str(exc)[:100]}")


SMALL = {"gam": {"n_splines": 5, "max_iter": 20}, "xgb1": {"n_estimators": 10}, "xgb2": {"n_estimators": 10},
         "figs": {"max_iter": 5}, "reludnn": {"hidden_layer_sizes": (4,), "max_epochs": 5},
         "ebm": {"outer_bags": 1, "max_rounds": 10, "interactions": 0}}


def estimators(escapes):
    for task, registry in (("regression", KVREGRESSOR), ("classification", KVCLASSIFIER)):
        X, y = _table(task)
        for key, kind in registry.items():
            if key == "gaminet":
                continue
            names = list(kind().get_params(deep=False))
            for name in names:
                for value in ODD:
                    settings = {**SMALL.get(key, {}), name: value}
                    _try(f"{kind.__name__}({name}={shown_value(value, literal=True)}).fit",
                         lambda: kind(**settings).fit(X, y), escapes)


def wrappers(escapes):
    from kelvra.models import ClassifierWrapper, RegressorWrapper

    for task, kind in (("regression", RegressorWrapper), ("classification", ClassifierWrapper)):
        X, y = _table(task)
        for name in [p for p in kind().get_params(deep=False)]:
            for value in ODD:
                _try(f"{kind.__name__}({name}={shown_value(value, literal=True)}).fit",
                     lambda: kind(**{name: value}).fit(X, y), escapes)


def explainers(escapes):
    from sklearn.linear_model import LinearRegression

    from kelvra.explainer import ALE, LIME, PDP, PFI, SHAP

    X, y = _table("regression")
    model = LinearRegression().fit(X, y)
    calls = {
        PFI: lambda e: e.fit(X, y).pfi(),
        PDP: lambda e: e.fit(X).explain("X0"),
        SHAP: lambda e: e.fit(X).local_explain_data(X[:1]),
        ALE: lambda e: (e.fit(X), e.explain("X0")),
        LIME: lambda e: (e.fit(X, y), e.local_explain_data(X[0])),
    }
    for kind, call in calls.items():
        import inspect

        for name in [p for p in inspect.signature(kind.__init__).parameters if p not in ("self", "estimator")]:
            for value in ODD:
                _try(f"{kind.__name__}({name}={shown_value(value, literal=True)})", lambda: call(kind(model, **{name: value})), escapes)
    for kind in (PFI, PDP, ALE, SHAP, LIME):
        explainer = kind(model)
        if explainer.fit(*((X, y) if kind in (PFI, LIME) else (X,))) is not explainer:
            escapes["fit does not return self"].append(kind.__name__)
    for names in (["a", "a", "c"], ["a", "b"], ["a", "b", "c", "d"]):
        _try(f"PDP(feature_names={names}).fit", lambda: PDP(model, feature_names=names).fit(X), escapes)
        _try(f"ALE(feature_names={names}).fit", lambda: ALE(model, feature_names=names).fit(X), escapes)
    fitted = {kind: call for kind, call in calls.items()}
    explainers_ = {PDP: PDP(model, grid=5).fit(X), ALE: ALE(model), SHAP: SHAP(model).fit(X)}
    explainers_[ALE].fit(X)
    for value in ODD + ["X0", "nosuch"]:
        label = shown_value(value, literal=True)
        _try(f"PDP.explain({label})", lambda: explainers_[PDP].explain(value), escapes)
        _try(f"PDP.explain('X0', {label})", lambda: explainers_[PDP].explain("X0", value), escapes)
        _try(f"ALE.explain({label})", lambda: explainers_[ALE].explain(value), escapes)
        _try(f"ALE.explain('X0', {label})", lambda: explainers_[ALE].explain("X0", value), escapes)
        _try(f"SHAP.global_explain_data({label})", lambda: explainers_[SHAP].global_explain_data(value), escapes)
    for rows in ROWS:
        label = shown_value(rows, literal=True)
        _try(f"SHAP.local_explain_data({label})", lambda: explainers_[SHAP].local_explain_data(rows), escapes)
        _try(f"PFI.fit({label}, y)", lambda: PFI(model).fit(rows, y), escapes)
        _try(f"PDP.fit({label})", lambda: PDP(model).fit(rows), escapes)
        _try(f"ALE.fit({label})", lambda: ALE(model).fit(rows), escapes)
        _try(f"SHAP.fit({label})", lambda: SHAP(model).fit(rows), escapes)
        _try(f"LIME.fit({label}, y)", lambda: LIME(model).fit(rows, y[:len(rows)] if hasattr(rows, "__len__") else y),
             escapes)
    del fitted
    lime = LIME(model)
    lime.fit(X, y)
    for rows in (X[:1], X[:2], X[0][:2], [list(X[0])], "a", None):
        _try(f"LIME.local_explain_data({np.shape(rows)})", lambda: lime.local_explain_data(rows), escapes)


# A solver given a tolerance far below its rounding (tol=5e-324) runs to its iteration bound: minutes, not an error.
DETECTOR_SMALL = {"ocsvm": {"max_iter": 100_000}}


def detectors(escapes):
    X, _ = _table("regression")
    for key, kind in DETECTOR_CLASSES.items():
        names = list(kind().get_params(deep=False)) if hasattr(kind(), "get_params") else list(vars(kind()))
        for name in names:
            if name.endswith("_") or name in ("score", "estimator"):
                continue
            for value in ODD:
                settings = {**DETECTOR_SMALL.get(key, {}), name: value}
                _try(f"{kind.__name__}({name}={shown_value(value, literal=True)}).fit",
                     lambda: kind(**settings).fit(X), escapes)
        for rows in ROWS:
            _try(f"{kind.__name__}.fit({shown_value(rows, literal=True)})", lambda: kind().fit(rows), escapes)
        fitted = kind()
        returned = fitted.fit(X)
        if returned is not fitted:
            escapes["fit does not return self"].append(kind.__name__)
        for value in ODD:
            _try(f"{kind.__name__}.predict(threshold={shown_value(value, literal=True)})", lambda: fitted.predict(threshold=value), escapes)
        for rows in ROWS:
            _try(f"{kind.__name__}.decision_function({shown_value(rows, literal=True)})",
                 lambda: fitted.decision_function(rows), escapes)
            _try(f"{kind.__name__}.predict({shown_value(rows, literal=True)})", lambda: fitted.predict(rows), escapes)
        for value in ODD:
            _try(f"{kind.__name__}.predict(X, scale={shown_value(value, literal=True)})",
                 lambda: fitted.predict(X[:5], scale=value), escapes)


VERBOSE = "-v" in sys.argv

if __name__ == "__main__":
    chosen = [arg for arg in sys.argv[1:] if arg != "-v"] or ["estimators", "wrappers", "explainers", "detectors"]
    found = collections.defaultdict(list)
    for family in chosen:
        globals()[family](found)
    for kind, calls in sorted(found.items(), key=lambda item: -len(item[1])):
        print(f"== {kind}: {len(calls)}")
        for line in calls:
            print("   ", line)
    print("calls:", len(TRIED), "escapes:", sum(map(len, found.values())))
