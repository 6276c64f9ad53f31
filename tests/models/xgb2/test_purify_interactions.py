"""purify_interactions: jobs, the one-job rerun and the merge onto union grids."""

import joblib
import numpy as np
import pytest

from kelvra.models.xgb2.purify import PurificationError, purify_interactions

INF = np.inf
NAMES = ["a", "b", "c"]
TYPES = ["numerical", "categorical", "numerical"]


def pair(fidx, grid0, grid1, values, density=None):
    return {"fidx": fidx, "type": "pairwise", "density": density, "values": np.asarray(values, dtype=float),
            "split_unique_list": [np.asarray(grid0, dtype=float), np.asarray(grid1, dtype=float)]}


def main(fidx, grid, values, ftype="numerical"):
    return {"fidx": (fidx,), "type": ftype, "density": None, "values": np.asarray(values, dtype=float),
            "split_unique_list": [np.asarray(grid, dtype=float)]}


def test_worked_merge_example():
    # The pair (a, b) varies with b only, so its whole table is the marginal of b.
    m = np.array([10.0, 20.0, 30.0])
    parent = pair((0, 1), [-INF, 5, INF], [-INF, 2, 3, INF], np.tile(m, (2, 1)))
    old_values = parent["values"]
    children = {"b": main(1, [-INF, 1, 3, INF], [1.0, 2.0, 3.0], "categorical")}
    x = np.zeros((3, 3))
    purify_interactions(x, {"a x b": parent}, children, False, NAMES, TYPES, n_jobs=1)

    b = children["b"]
    np.testing.assert_array_equal(b["split_unique_list"][0], [-INF, 1, 2, 3, INF])
    np.testing.assert_allclose(b["values"], [1 + 10, 2 + 10, 2 + 20, 3 + 30])
    assert b["density"] is None and b["type"] == "categorical"
    # The parent got a new, purified table; the array passed in is untouched.
    assert parent["values"] is not old_values
    np.testing.assert_allclose(parent["values"], 0.0, atol=1e-12)
    np.testing.assert_array_equal(old_values, np.tile(m, (2, 1)))
    # "a" had no item: one is created at the end from the marginal along b's axis.
    assert list(children) == ["b", "a"]
    a = children["a"]
    assert list(a) == ["fidx", "type", "density", "values", "split_unique_list"]
    assert a["fidx"] == (0,) and a["type"] == "numerical" and a["density"] is None
    np.testing.assert_array_equal(a["split_unique_list"][0], [-INF, 5, INF])
    np.testing.assert_allclose(a["values"], 0.0, atol=1e-12)


def test_equal_grids_add_cell_by_cell_and_the_total_is_kept():
    gen = np.random.default_rng(0)
    g0, g1 = [-INF, 0.5, INF], [-INF, 0.2, 0.7, INF]
    table = gen.normal(size=(2, 3))
    parent = pair((0, 1), g0, g1, table)
    children = {"a": main(0, g0, [1.0, -1.0]), "b": main(1, g1, [0.5, 0.0, -0.5])}
    before_a, before_b = children["a"]["values"].copy(), children["b"]["values"].copy()
    purify_interactions(np.zeros((2, 3)), {"a x b": parent}, children, False, NAMES, TYPES, n_jobs=1)

    np.testing.assert_array_equal(children["a"]["split_unique_list"][0], g0)
    total_before = table + before_a[:, None] + before_b[None, :]
    total_after = parent["values"] + children["a"]["values"][:, None] + children["b"]["values"][None, :]
    np.testing.assert_allclose(total_after, total_before, atol=1e-12)
    np.testing.assert_allclose(parent["values"].mean(0), 0.0, atol=1e-12)
    np.testing.assert_allclose(parent["values"].mean(1), 0.0, atol=1e-12)


def test_two_pairs_sharing_a_feature_grow_its_grid_in_turn():
    gen = np.random.default_rng(1)
    parents = {
        "a x b": pair((0, 1), [-INF, 1, INF], [-INF, 2, INF], gen.normal(size=(2, 2))),
        "a x c": pair((0, 2), [-INF, 3, INF], [-INF, 4, INF], gen.normal(size=(2, 2))),
    }
    tables = {k: v["values"].copy() for k, v in parents.items()}
    children = {}
    purify_interactions(np.zeros((2, 3)), parents, children, False, NAMES, TYPES, n_jobs=1)

    assert list(children) == ["b", "a", "c"]
    np.testing.assert_array_equal(children["a"]["split_unique_list"][0], [-INF, 1, 3, INF])
    # a's cells [-inf,1), [1,3), [3,inf): the first pair's marginal repeats over the
    # cells its own cell [1, inf) covers, the second pair's over [-inf, 3).
    m_ab = tables["a x b"].mean(1) - tables["a x b"].mean()
    m_ac = tables["a x c"].mean(1) - tables["a x c"].mean()
    np.testing.assert_allclose(children["a"]["values"], [m_ab[0] + m_ac[0], m_ab[1] + m_ac[0], m_ab[1] + m_ac[1]])


def test_weighted_merge_counts_rows_with_split_points_to_the_right():
    x = np.array([[0.0, 2.0], [1.0, 2.0], [1.0, 5.0], [np.nan, 1.0]])
    density = np.array([[1.0, 1.0], [1.0, 2.0]])
    parent = pair((0, 1), [-INF, 1, INF], [-INF, 2, INF], [[1.0, 2.0], [3.0, 5.0]], density=density)
    children = {"a": main(0, [-INF, 0.5, INF], [0.0, 0.0])}
    children["a"]["density"] = np.array([9.0, 9.0])
    purify_interactions(x, {"a x b": parent}, children, True, NAMES, TYPES, n_jobs=1)

    # a on the union grid [-inf, 0.5, 1, inf]: 0.0 | (none) | 1.0, 1.0 (NaN row dropped)
    np.testing.assert_array_equal(children["a"]["density"], [1.0, 0.0, 2.0])
    # b created on the pair's grid [-inf, 2, inf]: 1.0 | 2.0, 2.0, 5.0
    np.testing.assert_array_equal(children["b"]["density"], [1.0, 3.0])
    # the parent keeps its own density, and its weighted fibre means vanish
    assert parent["density"] is density
    v = parent["values"]
    assert np.abs((v * density).sum(0) / density.sum(0)).max() < 1e-3
    assert np.abs((v * density).sum(1) / density.sum(1)).max() < 1e-3


def test_unweighted_merge_clears_an_earlier_density():
    children = {"a": main(0, [-INF, 1, INF], [0.0, 0.0])}
    children["a"]["density"] = np.array([2.0, 3.0])
    parent = pair((0, 1), [-INF, 1, INF], [-INF, 2, INF], [[1.0, 2.0], [3.0, 4.0]])
    purify_interactions(np.zeros((2, 2)), {"a x b": parent}, children, False, NAMES, TYPES, n_jobs=1)
    assert children["a"]["density"] is None


def test_empty_parent_group_changes_nothing():
    children = {"a": main(0, [-INF, 1, INF], [1.0, 2.0])}
    assert purify_interactions(np.zeros((2, 2)), {}, children, True, NAMES, TYPES) is None
    np.testing.assert_array_equal(children["a"]["values"], [1.0, 2.0])


class RecordingParallel:
    """Stands in for joblib.Parallel: records n_jobs, runs the jobs in this process."""

    calls = []
    fail_unless_one_job = False

    def __init__(self, n_jobs=None, verbose=0):
        RecordingParallel.calls.append(n_jobs)
        self.n_jobs = n_jobs

    def __call__(self, jobs):
        if RecordingParallel.fail_unless_one_job and self.n_jobs != 1:
            raise OSError("no worker processes")
        return [func(*args, **kwargs) for func, args, kwargs in jobs]


@pytest.fixture
def recording(monkeypatch):
    RecordingParallel.calls = []
    RecordingParallel.fail_unless_one_job = False
    monkeypatch.setattr(joblib, "Parallel", RecordingParallel)
    return RecordingParallel


def _one_pair():
    return {"a x b": pair((0, 1), [-INF, 1, INF], [-INF, 2, INF], [[1.0, 2.0], [3.0, 5.0]])}


@pytest.mark.parametrize("n_jobs, expected", [(-1, "cpus"), (2.0, 2), (10**6, "cpus"), (-2, -2)])
def test_job_count(recording, n_jobs, expected):
    purify_interactions(np.zeros((2, 2)), _one_pair(), {}, False, NAMES, TYPES, n_jobs=n_jobs)
    want = joblib.cpu_count() if expected == "cpus" else min(expected, joblib.cpu_count())
    assert recording.calls == [want]


def test_job_count_none_is_refused(recording):
    with pytest.raises(TypeError):
        purify_interactions(np.zeros((2, 2)), _one_pair(), {}, False, NAMES, TYPES, n_jobs=None)
    assert recording.calls == []


def test_failed_pool_is_rerun_with_one_job(monkeypatch, recording):
    # Four CPUs whatever this machine has: on one CPU four jobs are one, and no pool would fail.
    monkeypatch.setattr(joblib, "cpu_count", lambda *args, **kwargs: 4)
    recording.fail_unless_one_job = True
    parents, children = _one_pair(), {}
    purify_interactions(np.zeros((2, 2)), parents, children, False, NAMES, TYPES, n_jobs=4)
    assert recording.calls[-1] == 1 and len(recording.calls) == 2
    assert set(children) == {"a", "b"}


def test_interrupt_and_purification_errors_are_not_rerun(monkeypatch, recording):
    def interrupted(self, jobs):
        raise KeyboardInterrupt

    monkeypatch.setattr(RecordingParallel, "__call__", interrupted)
    with pytest.raises(KeyboardInterrupt):
        purify_interactions(np.zeros((2, 2)), _one_pair(), {}, False, NAMES, TYPES, n_jobs=2)
    assert len(recording.calls) == 1

    monkeypatch.undo()
    monkeypatch.setattr(joblib, "Parallel", RecordingParallel)
    recording.calls = []
    bad = {"a x b": pair((0, 1), [-INF, 1, INF], [-INF, 2, INF], [[1.0, np.nan], [3.0, 5.0]])}
    with pytest.raises(PurificationError):
        purify_interactions(np.zeros((2, 2)), bad, {}, False, NAMES, TYPES, n_jobs=2)
    assert len(recording.calls) == 1


def test_real_parallel_run_matches_one_job():
    gen = np.random.default_rng(4)

    def parents():
        g = np.random.default_rng(4)
        return {f"p{k}": pair((0, 1), [-INF, 0.3, 0.6, INF], [-INF, 0.5, INF], g.normal(size=(3, 2)),
                              density=g.uniform(1, 3, size=(3, 2))) for k in range(3)}

    x = gen.uniform(size=(20, 2))
    serial, parallel = parents(), parents()
    cs, cp = {}, {}
    purify_interactions(x, serial, cs, True, NAMES, TYPES, n_jobs=1)
    purify_interactions(x, parallel, cp, True, NAMES, TYPES, n_jobs=2)
    for key in serial:
        np.testing.assert_allclose(parallel[key]["values"], serial[key]["values"], atol=1e-12)
    for key in cs:
        np.testing.assert_allclose(cp[key]["values"], cs[key]["values"], atol=1e-12)
