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
