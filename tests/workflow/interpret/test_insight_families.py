"""The interpretation service on the families without Parts: every listed key on a real model."""

import numpy as np
import pytest

from kelvra.config import INTERPRET_SUPPORT
from kelvra.models import KVCLASSIFIER, KVREGRESSOR
from kelvra.workflow.insight_service import InterpretAPI

from .conftest import trained

FAST = {
    "tree": {"max_depth": 3},
}


@pytest.mark.parametrize("key, task", [("tree", "reg"), ("tree", "cls")])
def test_every_key_answers(reg_dataset, cls_dataset, key, task):
    dataset = reg_dataset if task == "reg" else cls_dataset
    registry = KVREGRESSOR if task == "reg" else KVCLASSIFIER
    pipeline = trained(dataset, lambda n, t: registry[key](feature_names=n, feature_types=t, **FAST[key]))
    api = InterpretAPI(pipeline)
    for use_test in (False, True):
        for show in INTERPRET_SUPPORT[key]:
            res = api.model_interpret(show=show, use_test=use_test, sample_id=2, figsize=(6, 4))
            assert res.msg is None, (show, res.msg)
    if key == "tree":
        table = api.model_interpret(show="tree_local", sample_id=4, figsize=None).data
        tree = pipeline.estimator.tree_
        columns = ["value"] if task == "reg" else ["value_0", "value_1"]
        np.testing.assert_allclose(table[columns].to_numpy(), tree.value.reshape(tree.node_count, -1))
        X = pipeline.get_data(train=True)[0]
        assert table["on_path"].tolist() == [bool(v) for v in pipeline.estimator.decision_path(X[[4]]).toarray()[0]]
