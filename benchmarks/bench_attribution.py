"""SHAP and LIME: each explainer's time against the model predictions it needs, and the tree path
against the shap library's tree explainer on the same rows.

- SHAP, XGB2 (tree path): ``fit`` + ``global_explain_data`` on 500 rows, p = 10, beside
  xgboost's own ``pred_contribs`` call and beside ``shap.TreeExplainer``.
- SHAP, any other model (permutation path, the shap library): a GLM on 200 explained rows
  over 200 background rows, p = 10, beside one predict call on the masked rows it needs
  (rows x background x (2p + 1)).
- LIME, GLM: one explanation beside one predict call on LIME's 5000 perturbed rows.
"""

import numpy as np
import xgboost as xgb

from _timing import best_time, print_ratio
from kelvra.explainer import LIME, SHAP
from kelvra.models import GLMRegressor, XGB2Regressor


def make_data(n, p, gen):
    X = gen.uniform(size=(n, p))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return X, y + gen.normal(size=n)


def shap_tree(X, y, names):
    model = XGB2Regressor(n_estimators=200).fit(X, y)

    def ours():
        return SHAP(estimator=model, feature_names=names, sample_size=500).fit(X).global_explain_data(None)

    rows = SHAP(estimator=model, feature_names=names, sample_size=500).fit(X)._sample
    booster = model.estimator_.get_booster()
    contribs_time, _ = best_time(lambda: booster.predict(xgb.DMatrix(rows), pred_contribs=True))
    ours_time, _ = best_time(ours)
    print_ratio("SHAP XGB2 500 rows, p=10 (explainer / its pred_contribs call)", contribs_time, ours_time,
                "explainer", engine_name="pred_contribs", note=" = explainer time / pred_contribs time")
    try:
        import shap
    except ImportError:
        print("SHAP XGB2: shap not installed, no peer timing")
        return
    peer_time, _ = best_time(lambda: shap.TreeExplainer(model.estimator_).shap_values(rows))
    print_ratio("SHAP XGB2 500 rows, p=10, against shap.TreeExplainer", ours_time, peer_time, "shap.TreeExplainer",
                engine_name="kelvra")


def shap_permutation(X, y, names):
    try:
        import shap  # noqa: F401
    except ImportError:
        print("SHAP permutation path: shap not installed")
        return
    model = GLMRegressor().fit(X, y)
    m = 200
    explainer = SHAP(estimator=model, feature_names=names, sample_size=m).fit(X)
    explainer.global_explain_data(None)  # numba compiles shap's masking once per process
    ours_time, _ = best_time(lambda: explainer.global_explain_data(None), repeats=1)
    masked = np.tile(X[:m], (m * (2 * X.shape[1] + 1), 1))
    predict_time, _ = best_time(lambda: model.predict(masked), repeats=1)
    print_ratio(f"SHAP GLM {m}x{m} rows, p=10 (explainer / predict on its {len(masked)} masked rows)",
                predict_time, ours_time, "explainer", engine_name="predict",
                note=" = explainer time / predict time")


def lime_local(X, y, names):
    model = GLMRegressor().fit(X, y)
    explainer = LIME(model, feature_names=names, feature_types=["numerical"] * len(names))
    explainer.fit(X, y)
    ours_time, _ = best_time(lambda: explainer.local_explain_data(X[0]), repeats=5)
    rows = X[np.random.default_rng(1).integers(0, len(X), 5000)]
    predict_time, _ = best_time(lambda: model.predict(rows), repeats=5)
    print_ratio("LIME GLM one row, p=10 (explanation / predict on its 5000 rows)", predict_time, ours_time,
                "explanation", engine_name="predict", note=" = explanation time / predict time")


def main():
    gen = np.random.default_rng(0)
    X, y = make_data(5000, 10, gen)
    names = [f"X{i}" for i in range(10)]
    shap_tree(X, y, names)
    shap_permutation(X, y, names)
    lime_local(X, y, names)


if __name__ == "__main__":
    main()
