"""Addresses of the online dataset store and the simulated credit data generator.

Settings
--------
DATA_STORE_URL
    Base address of the store's external mode, read from the environment
    variable ``KELVRA_DATA_URL`` when set.  Users of a private mirror set that
    variable (or change ``DATA_LINK`` itself) to point the loader at it.
DATA_LINK
    Download key -> HTTPS address of its CSV file, built from
    ``DATA_STORE_URL``.  The loader reads this very dict at every call.
"""

import os

import numpy as np
import pandas as pd

# A reserved name that never resolves: without a configured store the loader
# fails with a network error instead of reaching an unknown host.
_DEFAULT_STORE_URL = "https://datasets.kelvra.example/"
_PLACEHOLDER_URLS = (_DEFAULT_STORE_URL, "https://datasets.internal.kelvra.example/")

DOWNLOAD_KEYS = ("BikeSharing", "TaiwanCredit", "CaliforniaHousing", "SimuCredit", "SolasHMDA")


def store_is_set(url):
    """Whether a download address points to a configured store, not to the reserved placeholder."""
    return not (isinstance(url, str) and url.startswith(_PLACEHOLDER_URLS))


def store_links(base_url):
    """The download table of a store: key -> base address followed by "<key>.csv"."""
    base = base_url if base_url.endswith("/") else base_url + "/"
    return {key: f"{base}{key}.csv" for key in DOWNLOAD_KEYS}


DATA_STORE_URL = os.environ.get("KELVRA_DATA_URL", _DEFAULT_STORE_URL)
DATA_LINK = store_links(DATA_STORE_URL)

# Keyword arguments of make_augmented_friedman, one entry per segment of the
# "SolasSimu1" demonstration data; the loader turns beta_1..beta_4 into the
# coefficient list.  Each entry has its own fixed seed, so the data are the
# same on every call.
FREDMAN_PARAMS = [
    {"n_samples": 2500, "segment": 1, "noise": 1.0, "protected_shift": 1.0,
     "random_state": 11, "beta_1": 10.0, "beta_2": 20.0, "beta_3": 10.0, "beta_4": 5.0},
    {"n_samples": 2500, "segment": 2, "noise": 1.0, "protected_shift": 2.0,
     "random_state": 12, "beta_1": 5.0, "beta_2": 10.0, "beta_3": 20.0, "beta_4": 10.0},
]


def make_augmented_friedman(n_samples=2500, coefficients=(10.0, 20.0, 10.0, 5.0), noise=1.0,
                            segment=1, protected_shift=1.0, bad_rate=0.3, random_state=0):
    """Simulated credit data built on the Friedman #1 function, with two group pairs.

    Five features x1..x5 are uniform on [0, 1]; the risk score is
    ``b1 sin(pi x1 x2) + b2 (x3 - 0.5)^2 + b3 x4 + b4 x5`` plus Gaussian noise,
    raised by ``protected_shift`` for the members of the first protected
    group.  "bad" is 1 for the ``bad_rate`` share of rows with the highest
    score.  "protected_1"/"reference_1" (about 30 % protected) and
    "protected_2"/"reference_2" (about 25 % protected) are complementary 0/1
    membership columns.  "Segment" holds ``segment`` on every row.
    """
    b1, b2, b3, b4 = (float(c) for c in coefficients)
    rng = np.random.default_rng(random_state)
    x = rng.uniform(size=(n_samples, 5))
    protected_1 = (rng.uniform(size=n_samples) < 0.30).astype(int)
    protected_2 = (rng.uniform(size=n_samples) < 0.25).astype(int)
    score = (b1 * np.sin(np.pi * x[:, 0] * x[:, 1]) + b2 * (x[:, 2] - 0.5) ** 2
             + b3 * x[:, 3] + b4 * x[:, 4] + noise * rng.normal(size=n_samples)
             + protected_shift * protected_1)
    bad = (score > np.quantile(score, 1.0 - bad_rate)).astype(int)
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(1, 6)])
    frame.insert(0, "Segment", segment)
    frame["bad"] = bad
    frame["protected_1"] = protected_1
    frame["reference_1"] = 1 - protected_1
    frame["protected_2"] = protected_2
    frame["reference_2"] = 1 - protected_2
    return frame


__all__ = ["DATA_LINK", "DATA_STORE_URL", "DOWNLOAD_KEYS", "FREDMAN_PARAMS",
           "make_augmented_friedman", "store_links"]
