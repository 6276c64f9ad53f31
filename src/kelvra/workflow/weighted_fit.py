"""How the pipeline trains an estimator it did not build, with or without row weights.

Estimators differ in how they take weights: most scikit-learn models take a
``sample_weight`` keyword, a ``Pipeline`` takes it as ``<step>__sample_weight``
for its final step, and many (nearest neighbours, a pipeline whose last step
is one of those) take none. Passing weights positionally works for none of
them reliably, so the estimator is called the way its own ``fit`` is written:
no weights argument at all when the data have none, the right keyword when
they do, and a refusal naming the estimator when it cannot take them (a
silently unweighted fit would give results the user did not ask for).
"""

import inspect

from sklearn.pipeline import Pipeline

from ..exceptions import KelvraError


def _takes_keyword(method, keyword):
    """Whether ``method`` names ``keyword`` or takes any keyword (None when its signature cannot be read)."""
    try:
        parameters = inspect.signature(method).parameters
    except (TypeError, ValueError):
        return None
    return keyword in parameters or any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values())


def weight_keyword(estimator):
    """The keyword that hands ``estimator.fit`` its row weights, or None when it takes none.

    A ``Pipeline`` routes them to its final step (nested pipelines step by
    step); a final step of "passthrough" or None takes none.
    """
    if isinstance(estimator, Pipeline):
        step_name, final = estimator.steps[-1]
        if final is None or final == "passthrough":
            return None
        inner = weight_keyword(final)
        return None if inner is None else f"{step_name}__{inner}"
    fit = getattr(estimator, "fit", None)
    if fit is None:
        return None
    # An unreadable signature (a compiled fit) is tried with the usual keyword.
    return "sample_weight" if _takes_keyword(fit, "sample_weight") in (True, None) else None


def fit_estimator(estimator, X, y, sample_weight=None):
    """``estimator.fit`` on X and y, with the weights under the keyword it takes; returns what fit returns."""
    if sample_weight is None:
        return estimator.fit(X, y)
    keyword = weight_keyword(estimator)
    if keyword is None:
        name = type(estimator).__name__
        if isinstance(estimator, Pipeline):
            final = estimator.steps[-1][1]
            name = f"{name} (final step {final if isinstance(final, str) or final is None else type(final).__name__})"
        raise KelvraError(f"{name} cannot be trained with sample weights: its fit takes no sample_weight. "
                          "Use a model that takes them, or prepare the data without a sample weight column.")
    return estimator.fit(X, y, **{keyword: sample_weight})


__all__ = ["fit_estimator", "weight_keyword"]
