# %% [markdown]
# # kelvra quick start
# A tour of kelvra on a generated dataset: every section runs headless, so
# `make demo` executes this file and writes `examples/quickstart.html`.

# %%
import matplotlib
import numpy as np
import pandas as pd

import kelvra
from kelvra import _core

print("kelvra", kelvra.__version__, "- native engines:", list(_core.areas))

# %% [markdown]
# ## Data: load, summarise, prepare, split and select features
# `kelvra.Experiment` owns one data service. "Friedman" is generated on the
# spot (no network): ten uniform features X0..X9, of which only X0..X4 drive
# the target.

# %%
exp = kelvra.Experiment()
loaded = exp.data_loader(data="Friedman")
loaded.data.head()

# %% [markdown]
# The summary shows the numerical and the categorical attributes side by
# side; excluded columns are greyed.

# %%
summary = exp.data_summary(feature_exclude=["X9"])

# %% [markdown]
# Preparation fixes the target and the task type and splits the rows. The
# split can be random, by outer samples (the rows farthest from the centre
# stay in training), or by k-means clusters with one test ratio per cluster.

# %%
for method, ratio in [("outer-sample", 0.2), ("kmeans", [0.1, 0.3, 0.5])]:
    res = exp.data_prepare(target="target", task_type="regression", split_method=method,
                           test_ratio=ratio, random_state=0, silent=True)
    print(method, "-> test ratio", res.data.set_index("Config").loc["Test ratio", "Value"])

config = exp.data_prepare(target="target", task_type="regression", split_method="random",
                          test_ratio=0.2, random_state=0)

# %% [markdown]
# Four ways to select features. Correlation misses the quadratic effect of
# X2, which permutation importance and distance correlation find; the
# conditional-independence search keeps a Markov blanket of the target.

# %%
cor = exp.feature_select(method="cor", threshold=0.1, apply_result=False)
cor.data

# %%
dcor = exp.feature_select(method="dcor", threshold=0.1, apply_result=False)
pfi = exp.feature_select(method="pfi", threshold=0.99, apply_result=False)
pfi.data

# %%
rcit = exp.feature_select(method="rcit", threshold=1e-3, n_forward_phase=2)
rcit.data

# %%
print(exp.data_api.get_fs_table()[["Index", "Method", "Threshold", "Selected"]])
print("features used from now on:", exp.dataset.feature_names)

# %% [markdown]
# ## Data quality: integrity, drift and outliers
# `data_quality` checks the prepared data: one row per column for the
# single-column checks (single values, missing shares, mixed types, long texts,
# special characters; new test categories beside them), the train/test drift
# per feature and as one energy distance, and outlier detectors fitted on the
# chosen rows. Nothing is removed unless `remove_outliers=True`.

# %%
integrity = exp.data_quality(show="integrity_single_column_check")

# %%
drift = exp.data_quality(show="drift_test_distance", distance_metric="PSI")
drift.data.head()

# %%
drift_info = exp.data_quality(show="drift_test_info")

# %%
from kelvra.data.outlier_detection import KvOD

forest = KvOD["if"](n_estimators=100, standardization="True")
outliers = exp.data_quality(show="od_score_distribution", method=forest, threshold=0.99)
outliers.data.describe()

# %% [markdown]
# ## Models: train, rank and register
# `model_train` builds the listed models from their parameter table, trains
# them on the training rows with timing, and scores them on both sides with
# the dataset's metrics. The leaderboard shows plain metric values; ranked by a
# test metric, the best model comes first whether larger or smaller is better.

# %%
from kelvra.models import KVREGRESSOR

models = [name for name in ("glm", "gam", "xgb2") if name in KVREGRESSOR]
trained = exp.model_train(model=models)
exp.model_api.get_leaderboard(rank_metric="MSE")

# %% [markdown]
# Registration admits trained models (or any fitted estimator) to the
# diagnostics; the registered leaderboard lists them in registration order.

# %%
for name in models:
    registered = exp.register(name)
registered.data

# %% [markdown]
# ## Explaining a model
# `model_explain` answers one view per call, on the training rows unless
# `use_test=True`. Permutation importance: how much the model's score drops when
# one feature's column is shuffled.

# %%
pfi = exp.model_explain(model="xgb2", show="pfi", n_repeats=3)
top = pfi.data["Feature Name"].iloc[::-1].tolist()
pfi.data

# %% [markdown]
# Partial dependence of the most important feature (the model's average
# output as that feature moves over its grid), then accumulated local
# effects, which stay sound when features are correlated.

# %%
pdp = exp.model_explain(model="xgb2", show="pdp", uni_feature=top[0], original_scale=True)
ale = exp.model_explain(model="xgb2", show="ale", uni_feature=top[0], original_scale=True)
ale.data.head()

# %% [markdown]
# SHAP values split each prediction into one share per feature. For XGB2
# they are xgboost's own exact tree contributions; the summary shows every
# explained row's share by feature, coloured by the feature's value.

# %%
shap_fi = exp.model_explain(model="xgb2", show="shap_fi")
shap_summary = exp.model_explain(model="xgb2", show="shap_summary")
shap_fi.data

# %% [markdown]
# LIME explains one prediction with a local linear surrogate: each feature's
# weight and its effect for the chosen row.

# %%
lime = exp.model_explain(model="xgb2", show="lime", sample_id=0)
lime.data

# %% [markdown]
# ## Accuracy diagnostics
# The accuracy table holds each metric on the training rows, the test rows
# and their gap (test minus train).

# %%
best = exp.model_api.get_leaderboard(rank_metric="MSE")["Model"].iloc[0]
print("best model by test MSE:", best)
exp.model_diagnose(model=best, show="accuracy_table").data

# %% [markdown]
# Residuals (observed minus predicted) against a feature, in its original
# units, and against the prediction on the test rows.

# %%
feature = exp.dataset.feature_names[0]
by_feature = exp.model_diagnose(model=best, show="accuracy_residual", show_feature=feature,
                                original_scale=True)
by_prediction = exp.model_diagnose(model="glm", show="accuracy_residual", use_test=True)
by_prediction.data.describe()

# %% [markdown]
# The comparison of the models, metric by metric: the per-sample squared
# errors of every model, training beside test, with the mean (the MSE) marked.

# %%
from kelvra.diagnoser import AccuracyComp

pipelines = {name: exp.model_api.get_model(name) for name in models}
data = {name: pipeline.get_data_dict() for name, pipeline in pipelines.items()}
comparison = AccuracyComp({name: p.estimator for name, p in pipelines.items()}, task_type="regression")
comparison.fit({n: d["x"] for n, d in data.items()}, {n: d["y"] for n, d in data.items()},
               train_idx={n: d["train_idx"] for n, d in data.items()},
               test_idx={n: d["test_idx"] for n, d in data.items()})
for metric in ("MSE", "R2"):
    AccuracyComp.plot_metric(comparison.diagnose_metric(metric))
comparison.scoring

# %% [markdown]
# ## Comparing models and diagnosing segments
# `model_compare` puts two or three registered models side by side: here the
# linear GLM against the XGB2 boosted trees, on accuracy and on the overfit
# gap along X0. `segmented_diagnose` cuts every feature into segments of the
# test rows and ranks them by the model's error, worst first.

# %%
pair = ["glm", "xgb2"] if "xgb2" in models else models[:2]
res = exp.model_compare(models=pair, show="accuracy_plot")
res.msg or res.data

# %%
res = exp.model_compare(models=pair, show="overfit", slice_feature="X0", bins=5)
res.msg or res.data

# %%
segments = exp.segmented_diagnose(model=pair[-1], show="segment_table", segment_method="quantile",
                                  segment_bins=5)
segments.data.head(10)

# %% [markdown]
# A classifier's accuracy plot: confusion matrix, ROC curve and
# precision-recall curve of the test rows.

# %%
gen = np.random.default_rng(0)
credit = pd.DataFrame({"income": gen.lognormal(10, 0.4, 600), "debt": gen.uniform(0, 1, 600),
                       "region": gen.choice(["north", "south", "west"], 600)})
signal = 2.5 * (credit["debt"] - 0.5) - 0.00004 * (credit["income"] - credit["income"].mean())
credit["default"] = (gen.uniform(size=600) < 1 / (1 + np.exp(-3 * signal))).astype(int)
clf = kelvra.Experiment()
clf.data_loader(data=credit)
clf.data_prepare(target="default", task_type="classification", random_state=0, silent=True)
clf.model_train(model=["glm", "gam"]).data

# %%
plot = clf.model_diagnose(model="gam", show="accuracy_plot")
plot.data

# %% [markdown]
# ## What the interpretable models learnt
# XGB2 decomposes into main and pairwise effects: their importance, the
# strongest pair, and one row's contributions; the GLM shows its
# coefficients and a row's feature contributions.

# %%
effects = exp.model_interpret(model="xgb2", show="global_ei").data
effects.sort_values("Importance", ascending=False).head()

# %%
pairs = effects[effects["Effect Name"].str.contains(" x ")].sort_values("Importance", ascending=False)
if len(pairs):
    exp.model_interpret(model="xgb2", show="global_effect_plot", bi_features=pairs["Effect Name"].iloc[0].split(" x "))
exp.model_interpret(model="xgb2", show="local_ei", sample_id=0, use_test=True).data.head()

# %%
exp.model_interpret(model="glm", show="glm_coef_table").data

# %%
exp.model_interpret(model="glm", show="local_fi", sample_id=0, original_scale=True).data

# %% [markdown]
# ## Where the model is weak, overfits, or can't be trusted
# Weak spots are the regions of one or two features whose test error passes
# `threshold` times the overall error; overfit regions are those where the
# test-minus-train gap does.

# %%
res = exp.model_diagnose(model=best, show="frailzone", slice_features=["X0"], threshold=1.1, use_test=True)
res.msg or res.data

# %%
res = exp.model_diagnose(model=best, show="overfit", slice_features=["X0", "X1"], bins=5)
res.msg or res.data

# %% [markdown]
# Reliability: split-conformal prediction intervals, their coverage and width;
# resilience: performance on the worst fraction of rows; robustness:
# performance under growing input noise.

# %%
exp.model_diagnose(model=best, show="reliability_table", alpha=0.1).data

# %%
exp.model_diagnose(model=best, show="resilience_perf", resilience_method="worst-sample").data

# %%
exp.model_diagnose(model=best, show="robustness_perf", perturb_method="quantile", perturb_size=0.1).data

# %% [markdown]
# ## Fairness between groups
# Adverse impact ratio, precision and recall ratios and the standardized mean
# difference between a protected and a reference group, here on the credit
# model with "south" as the protected region.

# %%
from kelvra.diagnoser.fairness import Fairness

clf.register("gam")
pipeline = clf.model_api.get_model("gam")
x_test, y_test, _ = pipeline.get_data(test=True)
raw_test, raw_y, _ = pipeline.get_raw_data(test=True)
table = raw_test.reset_index(drop=True).assign(default=np.asarray(raw_y))
fairness = Fairness(pipeline.estimator, pipeline.get_feature_names(), "default",
                    feature_types=dict(zip(pipeline.get_feature_names(), pipeline.get_feature_types())))
fairness.fit(x_test, y_test, ori_x=table)
fairness.add_reference("region", "north")
fairness.add_protected("region", "south")
air = fairness.metrics_calculation("adverse_impact_ratio", favorable_class=0)
fairness.metrics_table(air, "AIR")
fairness.plot_metrics(air, "AIR", metric_threshold=0.8)

# %% [markdown]
# ## A fairness study on "SolasSimu1"
# Simulated credit data: "Label" 1 marks a bad outcome, so the favourable class
# is 0. The group columns are 0/1 membership weights: "Minority" against
# "Majority" and "Age >= 62" against "Age < 62". They describe the applicants
# and are kept out of the model's features.

# %%
study = kelvra.Experiment()
study.data_loader(data="SolasSimu1")
study.data_summary(feature_exclude=["Segment", "Minority", "Majority", "Age >= 62", "Age < 62"], silent=True)
study.data_prepare(target="Label", task_type="classification", random_state=0, silent=True)
study.model_train(model=["glm"]).data

# %%
groups = dict(group_category=["Minority", "Age >= 62"], reference_group=["Majority", "Age < 62"],
              protected_group=["Minority", "Age >= 62"], weighted=[0, 1])
air = study.model_fairness(model="glm", show="metrics", metric="AIR", favorable_class=0, **groups)
air.data

# %% [markdown]
# How the adverse impact ratio and the accuracy move with the cut-off on the
# predicted probability, and what coarsening x4 into 2 to 4 quantile bins
# would change.

# %%
cutoffs = study.model_fairness(model="glm", show="thresholding", metric="AIR", favorable_class=0)
cutoffs.msg or cutoffs.data

# %%
binning = study.model_fairness(model="glm", show="binning", favorable_class=0,
                               binning_dict={"x4": {"type": "quantile", "value": (2, 4)}})
binning.msg or binning.data
