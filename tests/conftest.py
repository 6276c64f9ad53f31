"""Shared fixtures: headless plotting and small generated datasets."""

import json
import os
import subprocess
import sys
from pathlib import Path

# pytest-xdist already runs one worker per core: native thread pools (OpenMP in
# scikit-learn and xgboost, OpenBLAS) would oversubscribe the machine.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "KELVRA_NUM_THREADS"):
    os.environ.setdefault(_var, "1")


def _leave_installed_plugins_unrewritten():
    """Import the installed pytest plugins' distributions as they are, without pytest's assertion rewriting.

    pytest rewrites the asserts of every module in the distribution of an installed plugin, hypothesis whole
    among them: a hundred modules, about a processor-second in every process (each xdist worker, the
    controller, the side runs), as the rewritten code is cached only beside those sources, never where
    bytecode is not written, and on a fresh venv every worker rewrites at once. Their asserts are the
    libraries' own internal checks, not this suite's: a failing one still fails its test, with the library's
    own message. The suite's files are rewritten as before (by their names: test_*.py, conftest.py); this
    runs before any of those libraries is imported here, and a plugin marked later is rewritten as usual.
    """
    try:
        from _pytest.assertion.rewrite import AssertionRewritingHook
    except ImportError:
        return  # another pytest: it rewrites what it rewrites
    for hook in sys.meta_path:
        if isinstance(hook, AssertionRewritingHook) and isinstance(getattr(hook, "_must_rewrite", None), set):
            hook._must_rewrite.clear()
            hook._marked_for_rewrite_cache.clear()


_leave_installed_plugins_unrewritten()

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def _peak_of(code, library_threads=None):
    """Bytes the peak resident memory of a fresh interpreter grew by while ``code`` ran (after its set-up:
    the part of ``code`` before its line "# run"); ``library_threads`` sizes its OpenMP and BLAS pools."""
    import kelvra

    script = f"""
import json, numpy as np
def status(field):
    with open("/proc/self/status") as handle:
        return next(int(line.split()[1]) for line in handle if line.startswith(field + ":")) * 1024
rng = np.random.default_rng(0)
{code.split("# run")[0]}
with open("/proc/self/clear_refs", "w") as handle:
    handle.write("5")  # the peak starts again from the memory held now
before = status("VmRSS")
{code.split("# run")[1]}
print(json.dumps(status("VmHWM") - before))
"""
    # The child imports the package these tests import: the sources with their built core, or the installed copy.
    parent = str(Path(kelvra.__file__).resolve().parents[1])
    env = dict(os.environ, PYTHONPATH=parent, KELVRA_NUM_THREADS="1")
    if library_threads is not None:
        env.update({"OMP_NUM_THREADS": str(library_threads), "OPENBLAS_NUM_THREADS": str(library_threads)})
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture
def peak_of():
    """``peak_of(code)``: the bytes a fresh interpreter's peak resident memory grew by while ``code`` ran."""
    return _peak_of


@pytest.fixture
def shown_figures(monkeypatch):
    """The figures the package shows, in order, as a notebook kernel would receive them."""
    from kelvra.utils import figures

    shown = []
    monkeypatch.setattr(figures, "in_jupyter_kernel", lambda: True)
    monkeypatch.setattr(figures, "_display", shown.append)
    return shown


@pytest.fixture
def rng():
    return np.random.default_rng(0)


@pytest.fixture(scope="session")
def friedman_frame():
    """A small Friedman #1 regression table: features X0..X4 and "target"."""
    gen = np.random.default_rng(1)
    n = 400
    x = gen.uniform(size=(n, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + gen.normal(scale=1.0, size=n))
    frame = pd.DataFrame(x, columns=[f"X{i}" for i in range(5)])
    frame["target"] = y
    return frame


def _credit_table(default_share=1.0):
    """400 credit-like rows; ``default_share`` scales every row's chance of class 1."""
    gen = np.random.default_rng(2)
    n = 400
    income = gen.lognormal(mean=10, sigma=0.4, size=n)
    debt = gen.uniform(0, 1, size=n)
    age = gen.integers(20, 70, size=n)
    gender = gen.choice(["female", "male"], size=n)
    logit = 0.00005 * (income - income.mean()) - 3 * (debt - 0.5) + 0.02 * (age - 45)
    default = (gen.uniform(size=n) < default_share / (1 + np.exp(logit))).astype(int)
    return pd.DataFrame({"income": income, "debt": debt, "age": age,
                         "gender": gender, "default": default})


@pytest.fixture(scope="session")
def credit_frame():
    """A small credit-like classification table with a protected attribute."""
    return _credit_table()


@pytest.fixture(scope="session")
def rare_default_credit_frame():
    """The credit table with about one row in twelve in class 1."""
    return _credit_table(default_share=0.15)


@pytest.fixture(scope="session")
def units_frame():
    """240 rows in units a reader knows: age in years, a text "education", weekly hours.

    Targets: "target" steps up by 40 for Bachelors and Doctorate (a tree splits
    there first) and "label" is "target" above its median.
    """
    gen = np.random.default_rng(3)
    n = 240
    age = gen.uniform(18, 90, n)
    education = gen.choice(["Bachelors", "Doctorate", "HS-grad", "Masters"], n)
    hours = gen.uniform(10, 60, n)
    target = 40 * np.isin(education, ["Bachelors", "Doctorate"]) + 0.3 * age + 0.2 * hours \
        + gen.normal(size=n)
    frame = pd.DataFrame({"age": age, "education": education, "hours": hours, "target": target})
    frame["label"] = (target > np.median(target)).astype(int)
    return frame


def pytest_configure(config):
    if getattr(config.option, "numprocesses", None) and not hasattr(config, "workerinput"):
        _rewrite_test_modules_once(config)


def _rewrite_test_modules_once(config):
    """Write the assertion-rewritten code of every test module once, before the xdist workers start.

    Each worker otherwise rewrites every module itself (about 18 processor
    seconds a worker, two thirds of its collection), and where bytecode is not
    written (PYTHONDONTWRITEBYTECODE) or on a fresh clone, where the workers
    all reach the same module at once, none can use another's. Workers read
    these files whatever their bytecode setting; a module changed since is
    checked by its hash and rewritten as before.
    """
    try:
        from _pytest.assertion.rewrite import (PYC_TAIL, _read_pyc, _rewrite_test, _write_pyc, assertstate_key,
                                               get_cache_dir)
        from _pytest.pathlib import fnmatch_ex
    except ImportError:
        return  # another pytest: every worker rewrites for itself, as without this

    state = config.stash.get(assertstate_key, None)
    if state is None or config.getoption("assertmode") != "rewrite":
        return
    patterns = config.getini("python_files")
    folders = {Path(arg.split("::")[0]).resolve() for arg in config.args}
    files = set()
    for folder in folders:
        files.update(folder.rglob("*.py") if folder.is_dir() else [folder] if folder.suffix == ".py" else [])
        # The conftest files above the selection, which every worker imports too.
        files.update(above / "conftest.py" for above in folder.parents
                     if above.is_relative_to(config.rootpath) and (above / "conftest.py").is_file())
    for path in sorted(files):
        if "__pycache__" in path.parts or not (
                path.name == "conftest.py" or any(fnmatch_ex(p, path) for p in patterns)):
            continue
        cache = get_cache_dir(path)
        pyc = cache / (path.name[:-3] + PYC_TAIL)
        if _read_pyc(path, pyc) is not None:
            continue
        try:
            cache.mkdir(exist_ok=True)
            source_hash, code = _rewrite_test(path, config)
        except (OSError, SyntaxError):
            continue  # the worker that imports it reports what is wrong
        _write_pyc(state, code, source_hash, pyc)


def pytest_collection_modifyitems(config, items):
    # Interactive backends warn under Agg when a display is set; keep output quiet.
    os.environ.setdefault("MPLBACKEND", "Agg")


# How much of a first failure to print when its check ran again.
RERUN_REPORT_CHARS = 4000
REASON_LINES = 12


def pytest_terminal_summary(terminalreporter):
    # A check that ran again and then passed is listed only by name; the first
    # failure's own words say what the front end or the machine did, so keep them.
    reruns = terminalreporter.stats.get("rerun", [])
    if not reruns:
        return
    terminalreporter.section("first failures of the checks that ran again")
    for report in reruns:
        text = report.longreprtext or "(no report)"
        # The error's first lines say what failed; the last ones where.
        reason = "\n".join([line for line in text.splitlines() if line.startswith("E ")][:REASON_LINES])
        terminalreporter.write_line(f"{report.nodeid}:\n{reason[:RERUN_REPORT_CHARS]}\n...\n"
                                    f"{text[-RERUN_REPORT_CHARS // 2:]}\n")


# --------------------------------------------------------------------------- fairness
# Stub models with stored outputs (exact numbers) and a small table with
# categorical, integer-category, float, large-valued and weight columns.

from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # noqa: E402


class FairnessStubClassifier(ClassifierMixin, BaseEstimator):
    """Answers predict_proba with the stored class-1 probabilities, one per row of x."""

    def __init__(self, proba=None):
        self.proba = proba

    def predict_proba(self, x):
        p = np.asarray(self.proba, dtype=float)[: len(x)]
        return np.column_stack([1 - p, p])

    def predict(self, x):
        return (self.predict_proba(x)[:, 1] >= 0.5).astype(int)


class FairnessStubRegressor(RegressorMixin, BaseEstimator):
    """Answers predict with the stored values, one per row of x."""

    def __init__(self, values=None):
        self.values = values

    def predict(self, x):
        return np.asarray(self.values, dtype=float)[: len(x)]


@pytest.fixture(scope="session")
def fairness_stubs():
    return FairnessStubClassifier, FairnessStubRegressor


@pytest.fixture(scope="session")
def fairness_frame():
    """40 rows: sex, race, grade (1/2/10), age (with 18.0 and 65.0), income (> 100), weights, target."""
    gen = np.random.default_rng(11)
    n = 40
    age = np.round(gen.uniform(15, 80, size=n), 1)
    age[:2] = [18.0, 65.0]
    frame = pd.DataFrame({
        "sex": gen.choice(["Female", "Male"], size=n),
        "race": gen.choice(["A", "B", "C"], size=n),
        "grade": gen.choice([1, 2, 10], size=n),
        "age": age,
        "income": np.round(gen.uniform(101, 400, size=n), 2),
        "w_ref": np.round(gen.uniform(0, 2, size=n), 2),
        "w_pro": np.round(gen.uniform(0, 2, size=n), 2),
    })
    frame["target"] = (gen.uniform(size=n) < 0.45).astype(int)
    frame["score"] = np.round(np.clip(0.3 * frame["target"] + gen.uniform(size=n) * 0.8, 0, 1), 3)
    return frame


@pytest.fixture(scope="session")
def fairness_meta():
    return {"sex": "categorical", "race": "categorical", "grade": "categorical", "age": "numerical",
            "income": "numerical", "w_ref": "numerical", "w_pro": "numerical", "target": "categorical",
            "score": "numerical"}


@pytest.fixture(scope="session")
def fairness_credit_frame():
    """200 credit-like rows: sex (2), race (3), age, income, complementary weights w_a/w_b,
    a text target "credit" ("good"/"bad") and a numeric target "amount"."""
    gen = np.random.default_rng(5)
    n = 200
    sex = gen.choice(["Female", "Male"], size=n)
    race = gen.choice(["A", "B", "C"], size=n)
    age = np.round(gen.uniform(20, 70, size=n), 1)
    income = np.round(gen.lognormal(1.0, 0.4, size=n), 3)
    w_a = np.round(gen.uniform(0, 1, size=n), 3)
    logit = 0.8 * (sex == "Male") + 0.5 * (income - 2.8) + 0.02 * (age - 45) - 0.3 * (race == "C")
    good = gen.uniform(size=n) < 1 / (1 + np.exp(-logit))
    return pd.DataFrame({
        "sex": sex, "race": race, "age": age, "income": income, "w_a": w_a, "w_b": np.round(1 - w_a, 3),
        "amount": np.round(2.0 * income + 0.05 * age + 1.0 * (sex == "Male") + gen.normal(size=n), 3),
        "credit": np.where(good, "good", "bad"),
    })


def _row_keys(rows):
    """Each row of a float array as one opaque value, for sorting and lookup."""
    rows = np.ascontiguousarray(rows, dtype=float)
    return rows.view(np.dtype((np.void, rows.dtype.itemsize * rows.shape[1]))).ravel()


def _scored_in_one_call(score, explained, background):
    """``score`` answered from a single call on every row a masking explainer can ask for when it explains the
    rows ``explained`` against ``background``: each background row with the columns of any subset taken from an
    explained row. The library's explainers score a few hundred rows at a time, thousands of times, and a
    model's fixed cost per call then outweighs the work; a row it was not given fails the lookup loudly."""
    explained, background = np.asarray(explained, dtype=float), np.asarray(background, dtype=float)
    p = background.shape[1]
    subsets = ((np.arange(2 ** p)[:, None] >> np.arange(p)) & 1).astype(bool)
    keys = np.unique(_row_keys(np.where(subsets[None, :, None, :], explained[:, None, None, :],
                                        background[None, None, :, :]).reshape(-1, p)))
    values = np.asarray(score(keys.view(float).reshape(-1, p)))

    def scored(Z):
        wanted = _row_keys(Z)
        at = np.minimum(np.searchsorted(keys, wanted), len(keys) - 1)
        if not (keys[at] == wanted).all():
            raise KeyError("a row outside the ones scored beforehand")
        return values[at]
    return scored


@pytest.fixture(scope="session")
def scored_in_one_call():
    # The library's masker helpers are numba functions compiled on their first call, seconds of processor
    # time in every worker that runs the library directly: loaded from numba's disk cache instead, as the
    # package's own permutation path has them (a worker that ran that path first already had them so).
    from kelvra.explainer.shapley import _keep_helpers_compiled

    _keep_helpers_compiled()
    return _scored_in_one_call


def _printed_bound(text):
    """A printed bound as a number: an integer exactly as written, anything else as a float."""
    text = text.strip()
    try:
        return int(text)
    except ValueError:
        return float(text)


def _rows_in_printed_range(values, text):
    """Which ``values`` the printed range "[lower, upper)" (or "... upper]") holds, read as printed.

    Integer bounds and integer values (Python or int64) are compared exactly, as integers.
    """
    lower, upper = (_printed_bound(part) for part in text.strip()[1:-1].split(", "))
    values = pd.Series(values)
    inside_low = values.map(lambda value: value >= lower)
    inside_high = values.map(lambda value: value <= upper if text.strip().endswith("]") else value < upper)
    return (inside_low & inside_high).to_numpy(dtype=bool)


@pytest.fixture
def rows_in_printed_range():
    """``rows(values, "[a, b)")``: the mask of the values the printed range holds, read as printed."""
    return _rows_in_printed_range
