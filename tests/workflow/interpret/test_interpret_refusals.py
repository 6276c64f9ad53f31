"""What interpretation says about a model it cannot show: a FIGS model without a tree, a model it does not serve."""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

import kelvra
from kelvra.models import KVCLASSIFIER, KVREGRESSOR


@pytest.mark.parametrize("rows", [8, 10])
def test_a_figs_model_that_made_no_split_says_so_in_every_tree_view(rows):
    # Fewer rows than two least leaves: no tree can split, and the model is its intercept.
    frame = pd.DataFrame({"x0": np.arange(float(rows)), "x1": np.ones(rows), "y": np.linspace(0, 1, rows)})
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", silent=True)
        assert exp.model_train(model=["figs"]).msg is None
        assert exp._model_pipeline("figs").estimator.sklearn_trees_ == []
        for show in ("tree_global", "tree_local", "figs_heatmap"):
            res = exp.model_interpret(model="figs", show=show)
            assert res.msg == ("The model made no split: it predicts one constant for every row and has no "
                               "tree to show."), show
            assert res.data is None and res.figure is None


def test_the_refusal_names_only_models_the_package_builds():
    gen = np.random.default_rng(0)
    frame = pd.DataFrame({"x0": gen.normal(size=40), "y": gen.normal(size=40)})
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", silent=True)
        exp.model_train(model=LinearRegression(), name="lr")
        msg = exp.model_interpret(model="lr", show="global_fi").msg
    named = msg.split("(", 1)[1].split(")", 1)[0].split(", ")
    assert named and all(key in KVREGRESSOR or key in KVCLASSIFIER for key in named)
    assert "gaminet" not in msg


def test_a_side_whose_rows_all_weigh_zero_is_refused_in_words_and_the_other_side_still_answers():
    gen = np.random.default_rng(4)
    frame = pd.DataFrame({"x0": gen.normal(size=60), "x1": gen.normal(size=60), "w": gen.uniform(0.5, 2, 60)})
    frame["y"] = frame["x0"] - frame["x1"] + gen.normal(scale=0.1, size=60)
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", sample_weight="w", silent=True)
        frame.loc[frame.index[exp.data_api.dataset.test_idx], "w"] = 0.0
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", sample_weight="w", silent=True)
        exp.model_train(model=["glm", "tree"])
        for model, show in (("glm", "global_fi"), ("tree", "tree_global")):
            res = exp.model_interpret(model=model, show=show, use_test=True)
            assert res.msg == "The test rows all weigh 0: there is nothing to interpret on them.", model
            assert exp.model_interpret(model=model, show=show).msg is None
