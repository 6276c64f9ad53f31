"""The tree engine's memory is told before it is allocated: a background whose tables would pass the engine's
bound is drawn down to the rows that fit, and the largest admitted background on a deep tree runs within the
bound under a cap on the process's address space."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from kelvra._core import treeshap
from kelvra.explainer._tree_tables import read_trees

# Run in a process of its own: the cap on its address space holds the bound and the engine's threads.
_CAPPED = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.tree import DecisionTreeRegressor
    from kelvra.explainer import SHAP, _shap_trees

    budget = int(sys.argv[1])
    _shap_trees.TREE_MEMORY = budget
    gen = np.random.default_rng(0)
    X = gen.normal(size=(30_000, 20))
    y = X[:, 0] * X[:, 1] + np.sin(3 * X[:, 2]) + gen.normal(size=len(X))
    models = {"tree": DecisionTreeRegressor(random_state=0).fit(X, y),
              "forest": RandomForestRegressor(20, max_samples=5_000, random_state=0, n_jobs=2).fit(X, y)}

    def vm():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

    # Room for the bound, the engine's threads' stacks and heaps, and the explained rows' values.
    cap = vm() + budget + 1536 * 2 ** 20
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
    found = {}
    for name, model in models.items():
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        explainer = SHAP(estimator=model, sample_size=1_000).fit(X)
        values = explainer.global_explain_data(None).value
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        found[name] = {"engine": type(explainer._engine).__name__, "rows": explainer._engine.background_rows,
                       "message": values["message"], "grown": grown,
                       "sums": float(np.max(np.abs(values["shap_values"].values.sum(axis=1)
                                                   + values["shap_values"].base_values
                                                   - model.predict(values["shap_values"].data))))}
    print(json.dumps(found))
""")


def test_the_largest_admitted_background_runs_within_the_bound_under_a_memory_cap():
    budget = 96 * 2 ** 20
    run = subprocess.run([sys.executable, "-c", _CAPPED, str(budget)], capture_output=True, text=True,
                         env=dict(os.environ), timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    found = json.loads(run.stdout.strip().splitlines()[-1])
    for name, result in found.items():
        assert result["engine"] == "TreeContributions", name
        # Drawn down from the thousand sample rows to those whose tables fit.
        assert 1 <= result["rows"] < 1_000, name
        assert (f"The tree engine's tables against all 1,000 rows would take about" in result["message"]
                and f"the values are against a seeded draw of {result['rows']:,} of them." in result["message"]), name
        assert f"against {result['rows']:,} background rows" in result["message"]
        assert result["grown"] <= budget + 64 * 2 ** 20, (name, result["grown"])
        assert result["sums"] < 1e-9, name


def _nodes(depth, features):
    gen = np.random.default_rng(1)
    X = gen.normal(size=(20_000, features))
    return read_trees(DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X, gen.normal(size=len(X))), None,
                      True).nodes


@pytest.mark.parametrize("depth, features", [(3, 2), (12, 6), (None, 10)])
def test_the_estimate_bounds_what_the_tables_hold(depth, features):
    # Each leaf holds at most one mask per background row and no more than the 2^k distinct masks of its k
    # features: the estimate grows with the rows until every leaf can be full, then by one row's scratch.
    nodes = _nodes(depth, features)
    leaves = int((nodes["feature"] < 0).sum())
    full = 2 ** features

    def estimate(m):
        return treeshap.estimate_bytes(m=m, p=features, n_threads=1, **nodes)
    assert estimate(1) >= leaves * 12
    assert estimate(1) < estimate(full // 2) < estimate(full)
    assert estimate(10 * full) - estimate(full) == pytest.approx(9 * full * 8, rel=1e-12)
    with pytest.raises(ValueError, match="players must have one entry per column"):
        treeshap.estimate_bytes(m=10, p=features, players=np.zeros(features + 1, dtype=np.int64), n_players=1,
                                **nodes)
    with pytest.raises(ValueError, match="belongs to no player"):
        treeshap.estimate_bytes(m=10, p=features, players=np.full(features, 3, dtype=np.int64), n_players=2, **nodes)
