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
