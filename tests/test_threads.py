import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from threadpoolctl import threadpool_info, threadpool_limits

import kelvra.threads as policy
from kelvra import KelvraError
from kelvra._core import threads as native

SRC = str(Path(policy.__file__).resolve().parents[1])


@pytest.fixture
def restore_setting():
    held = policy._num_threads, policy.SMALL_WORK_ROWS
    yield
    policy._num_threads, policy.SMALL_WORK_ROWS = held
    policy._push_native()


def _pool_sizes():
    return {(info["user_api"], info["filepath"]): info["num_threads"] for info in threadpool_info()}


@pytest.mark.parametrize("value, openmp, expected", [
    ("3", None, 3), ("0", None, None), ("-1", None, None), ("", None, None), ("many", None, None),
    # OMP_NUM_THREADS caps the package unless KELVRA_NUM_THREADS is given.
    (None, "2", 2), ("", "2", 2), (None, "2,1", 2), (None, "0", None), (None, "lots", None),
    ("3", "2", 3), ("0", "2", None),
])
def test_environment_sets_the_python_and_native_limits(value, openmp, expected):
    variables = {**({} if value is None else {"KELVRA_NUM_THREADS": value}),
                 **({} if openmp is None else {"OMP_NUM_THREADS": openmp})}
    _assert_limits_in_a_new_process(variables, expected)


@pytest.mark.parametrize("given, expected", [(np.int64(3), 3), (np.uint8(1), 1), (np.int32(-1), None), ("4", 4)])
def test_set_num_threads_takes_numpy_integers(given, expected, restore_setting):
    policy.set_num_threads(given)
    assert policy._num_threads == expected
    assert native.get_limit() == (expected or policy.available_cpus())


@pytest.mark.parametrize("bad", [-2, 1.5, "x", True, np.True_, np.float64(3.0), np.int64(-2)])
def test_set_num_threads_refuses_bad_values_and_keeps_the_setting(bad, restore_setting):
    policy.set_num_threads(2)
    with pytest.raises(KelvraError, match="n_threads"):
        policy.set_num_threads(bad)
    assert policy.get_num_threads() == native.get_limit() == 2


def test_small_work_runs_on_one_thread(restore_setting):
    policy.set_num_threads(None)
    policy.SMALL_WORK_ROWS = 100
    assert policy.threads_for(99) == 1
    assert policy.threads_for(100) == policy.available_cpus()
    policy.set_num_threads(2)
    assert policy.threads_for(10_000) == 2 and policy.threads_for(None) == 2


def test_limited_threads_holds_and_restores_library_pools(restore_setting):
    import sklearn.cluster  # noqa: F401  (loads the OpenMP runtime)

    policy.set_num_threads(None)
    if policy.available_cpus() < 2:
        pytest.skip("needs two CPUs")
    # The test runner holds every pool at one thread; start from two.
    outer = threadpool_limits(limits=2)
    before = _pool_sizes()
    assert set(before.values()) == {2}
    with policy.limited_threads(n_rows=1) as threads:
        assert threads == 1 and set(_pool_sizes().values()) == {1}
        # An inner block (a model's predict inside a pipeline's fit) leaves
        # the outer block's limit in place.
        with policy.limited_threads(n_rows=1):
            pass
        assert set(_pool_sizes().values()) == {1}
    assert _pool_sizes() == before
    with policy.limited_threads(n_rows=None):
        assert _pool_sizes() == before
    outer.restore_original_limits()


def test_models_take_their_thread_count_from_the_rows(restore_setting):
    from kelvra.models.xgb2.xgboost import XGB2Regressor

    policy.set_num_threads(3)
    policy.SMALL_WORK_ROWS = 50
    gen = np.random.default_rng(0)
    x = gen.uniform(size=(60, 2))
    model = XGB2Regressor(n_estimators=3).fit(x, x[:, 0])
    assert model.estimator_.n_jobs == 3
    model.predict(x[:10])
    assert model.estimator_.get_booster().attr  # still a booster
    config = model.estimator_.get_booster().save_config()
    assert '"nthread":"1"' in config
    small = XGB2Regressor(n_estimators=3).fit(x[:20], x[:20, 0])
    assert small.estimator_.n_jobs == 1


def test_outside_model_predictions_in_the_diagnostics_follow_the_policy(restore_setting):
    import sklearn.cluster  # noqa: F401  (loads the OpenMP runtime)
    from sklearn.base import BaseEstimator, RegressorMixin

    from kelvra.diagnoser.accuracy import Accuracy
    from kelvra.diagnoser.reliability import Reliability
    from kelvra.diagnoser.robustness import Robustness

    policy.set_num_threads(None)
    if policy.available_cpus() < 2:
        pytest.skip("needs two CPUs")
    seen = []

    class Recorder(RegressorMixin, BaseEstimator):
        """An outside model that notes the pool sizes it predicts under."""

        def fit(self, X, y):
            self.is_fitted_ = True
            return self

        def predict(self, X):
            seen.append(frozenset(_pool_sizes().values()))
            return np.asarray(X)[:, 0] * 2

    gen = np.random.default_rng(0)
    x = gen.uniform(size=(80, 2))
    y = 2 * x[:, 0] + 0.1 * gen.normal(size=80)
    rows = {"train_idx": np.arange(50), "test_idx": np.arange(50, 80)}
    model = Recorder().fit(x, y)
    outer = threadpool_limits(limits=2)
    try:
        Accuracy(model, "regression").fit(x, y, **rows)
        Robustness(model, "regression", n_repeats=2).fit(x, y, **rows)
        Reliability(model, "regression").fit(x, y, **rows)
    finally:
        outer.restore_original_limits()
    assert len(seen) >= 3 and set(seen) == {frozenset({1})}


_RUNNING_THREADS_PROBE = """
import glob, os, threading, time
import numpy as np, pandas as pd  # loaded before the package, as in a user's first cell
import kelvra

def running(skip):
    count = 0
    for path in glob.glob(f"/proc/{os.getpid()}/task/*/stat"):
        if path.split("/")[-2] == str(skip):
            continue
        try:
            text = open(path).read()
        except OSError:
            continue
        count += text[text.rfind(")") + 2] == "R"
    return count

peak, done = [0], threading.Event()
def watch():
    me = threading.get_native_id()
    while not done.is_set():
        peak[0] = max(peak[0], running(me))
        time.sleep(0.001)

gen = np.random.default_rng(0)
x = gen.normal(size=(20_000, 6))
frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(6)])
frame["y"] = x[:, 0] * x[:, 1] + x[:, 2] + gen.normal(size=len(x))
exp = kelvra.Experiment()
exp.data_loader(data=frame)
exp.data_summary(silent=True)
exp.data_prepare(target="y", task_type="regression", test_ratio=0.5, random_state=0)
watcher = threading.Thread(target=watch, daemon=True)
watcher.start()
assert exp.model_train(model=["xgb2", "glm"]).msg is None
for show in ("shap_fi", "pfi"):
    result = exp.model_explain(model="xgb2", show=show)
    assert result.msg is None or result.msg_type == "info", result.msg
done.set()
watcher.join()
print(peak[0])
"""


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="counts threads through /proc")
def test_the_package_setting_caps_every_pool_it_runs(tmp_path):
    """KELVRA_NUM_THREADS=1 alone holds training and explanation to one running thread at a time."""
    if policy.available_cpus() < 2:
        pytest.skip("needs two CPUs")
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
    env.update(PYTHONPATH=SRC, KELVRA_NUM_THREADS="1", MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, "-c", _RUNNING_THREADS_PROBE], env=env, capture_output=True,
                         text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout.split()[-1]) <= 1


# ------------------------------------------------------------ one bound
def test_one_bound_on_thread_counts_for_the_package_and_the_engines(restore_setting):
    from kelvra._core import dcor

    assert policy.MOST_THREADS == native.MOST_THREADS == 1024
    x = np.arange(20.0).reshape(10, 2)
    policy.set_num_threads(policy.MOST_THREADS)
    assert native.get_limit() == policy.MOST_THREADS
    dcor.correlation_pairwise(x, x, None, policy.MOST_THREADS)
    policy.set_num_threads(2)
    for too_many in (policy.MOST_THREADS + 1, 10**6):
        with pytest.raises(KelvraError, match=r"at most 1,024 threads"):
            policy.set_num_threads(too_many)
        with pytest.raises(ValueError, match=r"up to 1024"):
            native.set_limit(too_many)
        with pytest.raises(ValueError, match=r"n_threads must be .* up to 1024"):
            dcor.correlation_pairwise(x, x, None, too_many)
    assert policy.get_num_threads() == native.get_limit() == 2


@pytest.mark.parametrize("variables, expected", [
    ({"KELVRA_NUM_THREADS": "5000"}, None),  # refused with a warning: every core
    ({"OMP_NUM_THREADS": "5000"}, 1024),  # the libraries' own setting, held to the bound
])
def test_an_environment_count_past_the_bound(variables, expected):
    _assert_limits_in_a_new_process(variables, expected)


def _assert_limits_in_a_new_process(variables, expected):
    """A fresh interpreter with only ``variables`` of the thread settings: its package and native limits are
    ``expected`` (None: every available core)."""
    env = {k: v for k, v in os.environ.items() if k not in ("KELVRA_NUM_THREADS", "OMP_NUM_THREADS")}
    env.update(PYTHONPATH=SRC, **variables)
    code = ("import warnings; warnings.simplefilter('ignore');"
            "import kelvra.threads as t; from kelvra._core import threads as n;"
            "print(t.get_num_threads(), n.get_limit(), t.available_cpus())")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    python_limit, native_limit, cpus = map(int, out.stdout.split())
    assert python_limit == native_limit == (cpus if expected is None else expected)


# A process whose address space leaves room for a few thread stacks only:
# pools asked for 1,024 threads start what they can and give the one-thread answer.
_STARVED_POOLS = """
import resource, sys
import numpy as np
import kelvra.threads as policy
from kelvra._core import binstats, dcor, metrics
gen = np.random.default_rng(0)
X = gen.normal(size=(3000, 4)); Y = X[:, :2] ** 2
B = gen.normal(size=(60000, 8)); edges = np.tile([-1.0, 0.0, 1.0], 8); offsets = np.arange(0, 25, 3)
y = gen.normal(size=60000)
def answers(threads):
    counts = binstats.bin_sums(B, edges, offsets, y, np.empty(0), threads)
    return [dcor.correlation_pairwise(X, Y, None, threads), *counts[:3]]
expected = answers(1)
with open("/proc/self/statm") as handle:
    used = int(handle.read().split()[0]) * resource.getpagesize()
# 1,024 stacks of 8 MB would need 8 GB.
resource.setrlimit(resource.RLIMIT_AS, (used + 300 * 2**20, resource.RLIM_INFINITY))
got = answers(1024)
policy.set_num_threads(1024)
got_setting = answers(0)
for a, b, c in zip(expected, got, got_setting):
    assert np.array_equal(np.asarray(a), np.asarray(b)) and np.array_equal(np.asarray(a), np.asarray(c))
print("same")
"""


def test_threads_that_cannot_start_leave_their_work_to_the_others():
    env = {**os.environ, "PYTHONPATH": SRC}
    out = subprocess.run([sys.executable, "-c", _STARVED_POOLS], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split()[-1] == "same"


# Under an address-space limit set before the package loads, the BLAS and
# OpenMP pools that start later are sized to the room left, and a small fit of
# the built-in models finishes.
_LIMITED_ADDRESS_SPACE = """
import os, resource
resource.setrlimit(resource.RLIMIT_AS, (2 * 2**30, resource.RLIM_INFINITY))
import numpy as np
import kelvra.threads as policy
from threadpoolctl import threadpool_info
from kelvra.models import GLMClassifier, XGB2Classifier
sized = int(os.environ["OPENBLAS_NUM_THREADS"])
assert os.environ["OMP_NUM_THREADS"] == os.environ["MKL_NUM_THREADS"] == str(sized)
gen = np.random.default_rng(0)
X = gen.normal(size=(69, 13)); y = (X[:, 0] + gen.normal(size=69) > 0).astype(int)
GLMClassifier().fit(X, y).predict(X)
XGB2Classifier(n_estimators=10).fit(X, y).predict(X)
# numpy's BLAS started before the package; scipy's started after, at the size the room allows.
later = [info["num_threads"] for info in threadpool_info() if "numpy" not in info["filepath"]]
assert later and max(later) <= sized, threadpool_info()
assert policy.threads_for(10**6) <= policy.address_space_threads()
print(sized)
"""


def test_a_small_fit_finishes_under_an_address_space_limit():
    env = {k: v for k, v in os.environ.items()
           if k not in ("KELVRA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
    env["PYTHONPATH"] = SRC
    out = subprocess.run([sys.executable, "-c", _LIMITED_ADDRESS_SPACE], env=env, capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    # The 2 GB left after the libraries' gigabyte give room for about eight threads of 128 MB.
    assert 1 <= int(out.stdout.split()[-1]) <= 8


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_a_thread_takes_only_its_own_printed_text(stream, capsys):
    # The first block is entered, a second thread enters its own and writes, the first leaves, then the
    # second: each block holds its thread's text alone, and the process's stream is the same one after.
    from kelvra.utils.thread_output import printed_here

    first_inside, second_inside, first_done = threading.Event(), threading.Event(), threading.Event()
    before, held = getattr(sys, stream), {}

    def first():
        with printed_here(stream) as buffer:
            first_inside.set()
            assert second_inside.wait(30)
            print("first", file=getattr(sys, stream))
        held["first"] = buffer.getvalue()
        first_done.set()

    def second():
        assert first_inside.wait(30)
        with printed_here(stream) as buffer:
            second_inside.set()
            print("second", file=getattr(sys, stream))
            assert first_done.wait(30)
        held["second"] = buffer.getvalue()
        print("outside", file=getattr(sys, stream))

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert held == {"first": "first\n", "second": "second\n"}
    assert getattr(sys, stream) is before
    assert getattr(capsys.readouterr(), "out" if stream == "stdout" else "err") == "outside\n"
