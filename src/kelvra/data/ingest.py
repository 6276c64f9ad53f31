"""Demonstration datasets (downloaded once and cached, or generated) and Spark samples.

Settings (module attributes; the environment variable in brackets sets the
initial value):

- ``DATA_LINK_INTERNAL``: download table of the "internal" mode, built from
  ``DATA_STORE_URL_INTERNAL`` (``KELVRA_DATA_URL_INTERNAL``).  The external
  table is ``kelvra.data.utils.DATA_LINK`` (``KELVRA_DATA_URL``).
- ``CA_BUNDLE`` (``KELVRA_CA_BUNDLE``): a file of trusted certificates for the
  store; None trusts the system's certificates.  Certificates are always
  verified.
- ``DOWNLOAD_TIMEOUT``: seconds a download may stall before it fails.
- ``DOWNLOAD_DEADLINE`` (``KELVRA_DOWNLOAD_DEADLINE``): seconds a whole
  download may take, connection, status line, headers and body together,
  however steadily the store sends (default 300).
- ``DOWNLOAD_MAX_BYTES`` (``KELVRA_DOWNLOAD_MAX_BYTES``): the largest body a
  download accepts (default 256 MiB).

  These two are None until set here: a download then reads its environment
  variable, and a malformed value fails that download alone, with a message
  that names the variable and the form it takes.
- ``CACHE_DIR`` (``KELVRA_DATA_CACHE``): the cache folder; None means the
  folder "dataset" of the installed package, or, where that cannot be written
  (a read-only install), ``<user cache>/kelvra/dataset``.
- ``SPARK_EXECUTOR_MEMORY``, ``SPARK_DRIVER_MEMORY``, ``SPARK_OFFHEAP_SIZE``
  (``KELVRA_SPARK_EXECUTOR_MEMORY``, ``KELVRA_SPARK_DRIVER_MEMORY``,
  ``KELVRA_SPARK_OFFHEAP_SIZE``): memory settings of the local Spark session
  that the first Spark load starts; a session already running keeps its own.
"""

import contextlib
import datetime
import decimal
import functools
import http.client
import math
import os
import re
import socket
import ssl
import tempfile
import threading
import time
import urllib.error
import urllib.request
import warnings
from copy import deepcopy

import numpy as np
import pandas as pd

from ..exceptions import KelvraError
from ..utils.results import in_words, joined_notes
from ..utils.validation import is_finite_number, shown_value
from ._binding import exact_types
from .csv_table import read_csv_table
from .sample_counts import apportion, draw_fractions, kept_rows, raised_fractions
from .spark_startup import quiet_startup_settings
from .utils import DATA_LINK, FREDMAN_PARAMS, make_augmented_friedman, store_is_set, store_links


class StoreNotSet(KelvraError):
    """A dataset must be downloaded, and no store address is set for the mode asked.

    ``variables``: the environment variables that would have given an address,
    in the order their stores are tried.
    """

    def __init__(self, name, variables):
        self.name, self.variables = name, tuple(variables)
        named = " or ".join(self.variables)
        tried = (f" (both are tried, {self.variables[0]}'s store first)" if len(self.variables) > 1 else "")
        super().__init__(f'No dataset store address is set, so "{name}" cannot be downloaded: set the '
                         f"environment variable {named}{tried} to the address of a store that holds it "
                         "(before importing kelvra), or load the table yourself and pass it as data.")

    def with_other(self, other):
        """The same refusal once the other mode's store was found unset too."""
        return StoreNotSet(self.name, self.variables + other.variables)


class DownloadRefused(KelvraError):
    """The store answered, but with something that is not taken: the message says what."""


class CacheFolderUnusable(OSError):
    """The cache folder cannot be made, read or written: the message names it and the system's reason."""

    def __init__(self, folder, reason):
        super().__init__(f'The dataset cache folder "{folder}" cannot be used ({reason}): set '
                         "KELVRA_DATA_CACHE to a folder that can be written.")
        self.folder = folder
        self.reason = reason


def _download_setting(value, variable, default, kind, form):
    """A download limit: ``value`` when set on the module, else its environment variable, else ``default``.

    Read by each download, so a malformed variable fails only the downloads,
    as their message, and never the loading of a table the user holds.
    """
    if value is not None:
        return value
    text = os.environ.get(variable, "").strip()
    if not text:
        return default
    try:
        number = kind(text)
    except ValueError:
        number = None
    if number is None or not math.isfinite(number) or not number > 0:
        raise KelvraError(f"{variable} should be {form}, not {shown_value(text, literal=True)}.")
    return number


def _download_deadline():
    return _download_setting(DOWNLOAD_DEADLINE, "KELVRA_DOWNLOAD_DEADLINE", 300.0, float,
                             "a positive number of seconds")


def _download_max_bytes():
    return _download_setting(DOWNLOAD_MAX_BYTES, "KELVRA_DOWNLOAD_MAX_BYTES", 256 * 2**20, int,
                             "a positive whole number of bytes")


DATA_STORE_URL_INTERNAL = os.environ.get("KELVRA_DATA_URL_INTERNAL",
                                         "https://datasets.internal.kelvra.example/")
DATA_LINK_INTERNAL = store_links(DATA_STORE_URL_INTERNAL)
CA_BUNDLE = os.environ.get("KELVRA_CA_BUNDLE") or None
DOWNLOAD_TIMEOUT = 60.0
DOWNLOAD_DEADLINE = None
DOWNLOAD_MAX_BYTES = None
_CHUNK = 1 << 16
CACHE_DIR = os.environ.get("KELVRA_DATA_CACHE") or None

# In local mode the executors run inside the driver's JVM; these defaults
# leave room for the Python process on a 24 GiB machine.
SPARK_MASTER = "local"
SPARK_EXECUTOR_MEMORY = os.environ.get("KELVRA_SPARK_EXECUTOR_MEMORY", "8g")
SPARK_DRIVER_MEMORY = os.environ.get("KELVRA_SPARK_DRIVER_MEMORY", "8g")
SPARK_OFFHEAP_SIZE = os.environ.get("KELVRA_SPARK_OFFHEAP_SIZE", "2g")
SPARK_APP_NAME = "Kelvra Load Data"

# Name -> (download key, processing); None for the generated datasets.
_DOWNLOADED = {
    "BikeSharing": "BikeSharing",
    "TaiwanCredit": "TaiwanCredit",
    "CaliforniaHousing_raw": "CaliforniaHousing",
    "CaliforniaHousing_trim1": "CaliforniaHousing",
    "CaliforniaHousing_trim2": "CaliforniaHousing",
    "SimuCredit": "SimuCredit",
    "SolasHMDA": "SolasHMDA",
}
_GENERATED = ("Friedman", "SolasSimu1", "CoCircles")
_TRIM2_COLUMNS = ("AveRooms", "AveBedrms", "Population", "AveOccup")


# ------------------------------------------------------------------ cache
def _package_cache_folder():
    return os.path.join(os.path.abspath(os.path.join(os.path.dirname(__file__), "..")),
                        "dataset")


def _user_cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "kelvra", "dataset")


class _CacheErrors:
    """Turns an operating-system error on the cache folder into ``CacheFolderUnusable``.

    Without it a full disk or a cache path that is a file would reach the
    user as a failed download ("No network.").
    """

    def __init__(self, folder):
        self.folder = folder

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, trace):
        if isinstance(exc, OSError) and not isinstance(exc, CacheFolderUnusable):
            raise CacheFolderUnusable(self.folder, exc.strerror or str(exc)) from exc
        return False


def _ensure_folder(folder):
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise CacheFolderUnusable(folder, "it is a file, not a folder")
    with _CacheErrors(folder):
        os.makedirs(folder, exist_ok=True)
    return folder


def cache_folder():
    """The cache folder, created when missing.

    The package folder is used when it can be created and written; a
    read-only install falls back to the per-user cache folder.
    """
    if CACHE_DIR is not None:
        return _ensure_folder(os.path.abspath(CACHE_DIR))
    folder = _package_cache_folder()
    try:
        _ensure_folder(folder)
        if os.access(folder, os.W_OK):
            return folder
    except OSError:
        pass
    return _ensure_folder(_user_cache_folder())


def _check_file_name(file_name):
    # Cache paths are made from dataset names: a name that could leave the
    # cache folder never becomes a path.
    if (os.sep in file_name or (os.altsep and os.altsep in file_name) or "\x00" in file_name
            or file_name in (".", "..")):
        raise KelvraError("file_name should be a plain name without path separators.")


@exact_types(file_name=(str,))
def check_exist(file_name: str):
    """(whether the cache file of ``file_name`` exists, its absolute path); creates the folder."""
    _check_file_name(file_name)
    path = os.path.join(cache_folder(), file_name + ".csv")
    return os.path.exists(path), path


def _read_table(path):
    """The table in ``path``; ``DownloadRefused`` when it is not a data table.

    Stores and proxies answer some failures with an error page and status
    200: such a body must never become a cached dataset.
    """
    with open(path, "rb") as stream:
        start = stream.read(512).lstrip(b"\xef\xbb\xbf \t\r\n")
    if start[:1] == b"<":
        raise DownloadRefused("The store answered with a web page, not a CSV table.")
    try:
        frame = read_csv_table(path)
    except (KelvraError, UnicodeDecodeError, ValueError) as exc:
        raise DownloadRefused(f"The store's answer is not a CSV table ({exc})") from None
    if frame.shape[0] < 1:
        raise DownloadRefused("The store's answer is not a data table: it has %d rows and %d "
                              "columns." % frame.shape)
    return frame


def _read_cache(path):
    """The cached frame, or None when the file is no longer a readable table."""
    try:
        return _read_table(path)
    except (OSError, KelvraError):
        return None


def _write_cache(frame, path):
    # A temporary file renamed into place: an interrupted or failed write
    # never leaves a partial file under the cache name.
    folder = os.path.dirname(path)
    with _CacheErrors(folder):
        handle, tmp = tempfile.mkstemp(dir=folder, prefix=".download-", suffix=".csv.tmp")
    try:
        with _CacheErrors(folder):
            with os.fdopen(handle, "w", newline="") as stream:
                frame.to_csv(stream, index=False)
            os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


# --------------------------------------------------------------- download
def _download_csv(url):
    if not store_is_set(url):
        variable = "KELVRA_DATA_URL_INTERNAL" if "internal" in url else "KELVRA_DATA_URL"
        name = url.rsplit("/", 1)[-1].removesuffix(".csv")
        raise StoreNotSet(name, [variable])
    if not isinstance(url, str) or not url.lower().startswith("https://"):
        raise KelvraError("The dataset store address should start with https://.")
    seconds, limit = _download_deadline(), _download_max_bytes()
    context = ssl.create_default_context(cafile=CA_BUNDLE)
    folder = cache_folder()
    with _CacheErrors(folder):
        handle, tmp = tempfile.mkstemp(dir=folder, prefix=".download-", suffix=".part")
    deadline = _Deadline(seconds)
    opener = urllib.request.build_opener(_DeadlineHTTPSHandler(context, deadline),
                                         _HttpsOnlyRedirects())
    try:
        try:
            with os.fdopen(handle, "wb") as stream, \
                    opener.open(url, timeout=DOWNLOAD_TIMEOUT) as response:
                _stream_body(response, stream, limit, deadline)
        except Exception:
            # Whatever the stopped connection raised, the cause is the deadline.
            if deadline.passed:
                raise deadline.error() from None
            raise
        finally:
            deadline.close()
        return _read_table(tmp)
    finally:
        try:
            os.remove(tmp)
        except OSError:
            pass


class _Deadline:
    """The end of one download, its redirects included.

    Each connection is bounded by what is left of it, and a timer shuts the
    open connections down when it passes: a store that sends its status
    line, headers or body a byte at a time cannot hold the call past it,
    although every single read arrives within ``DOWNLOAD_TIMEOUT``.
    """

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds
        self._fired = False
        self._sockets = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    @property
    def passed(self):
        return self._fired or time.monotonic() >= self.end

    def error(self):
        return DownloadRefused(f"The download took longer than {self.seconds:g} s "
                               "(KELVRA_DOWNLOAD_DEADLINE) and was stopped.")

    def remaining(self):
        """Seconds left; the deadline's refusal when none are."""
        left = self.end - time.monotonic()
        if left <= 0:
            raise self.error()
        return left

    def watch(self, sock):
        with self._lock:
            self._sockets.append(sock)
            fired = self._fired
        if fired:
            _shut(sock)

    def _expire(self):
        with self._lock:
            self._fired = True
            sockets = list(self._sockets)
        for sock in sockets:
            _shut(sock)

    def close(self):
        self._timer.cancel()


def _shut(sock):
    # The plain socket's shutdown, not the TLS layer's: it wakes a read that
    # another thread is blocked in, and leaves the TLS state to that thread.
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass  # already closed


class _DeadlineHTTPSConnection(http.client.HTTPSConnection):
    """An HTTPS connection held to a download's ``_Deadline`` from its first byte."""

    def __init__(self, host, *, deadline, context, **kwargs):
        super().__init__(host, context=context, **kwargs)
        self._deadline = deadline
        self._tls = context

    def connect(self):
        self.timeout = min(self.timeout, self._deadline.remaining())
        http.client.HTTPConnection.connect(self)
        server_hostname = self._tunnel_host or self.host
        # The handshake is a read like the others: watched from its start.
        self.sock = self._tls.wrap_socket(self.sock, server_hostname=server_hostname,
                                          do_handshake_on_connect=False)
        self._deadline.watch(self.sock)
        self.sock.do_handshake()


class _DeadlineHTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, context, deadline):
        super().__init__(context=context)
        self._connection = functools.partial(_DeadlineHTTPSConnection, deadline=deadline,
                                             context=context)

    def https_open(self, req):
        return self.do_open(self._connection, req)


class _HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to another HTTPS address, and says so in one line when the store loops."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.lower().startswith("https://"):
            raise DownloadRefused(f"The store redirected the download to {newurl}, which is not "
                                  "HTTPS: the redirect was refused.")
        return super().redirect_request(req, fp, code, msg, headers, newurl)

    def http_error_302(self, req, fp, code, msg, headers):
        try:
            return super().http_error_302(req, fp, code, msg, headers)
        except urllib.error.HTTPError as exc:
            if not str(exc.msg).startswith(self.inf_msg):
                raise
            exc.close()
            raise DownloadRefused("The store redirected the download in a loop (HTTP "
                                  f"{exc.code} from {exc.filename}).") from None

    http_error_301 = http_error_303 = http_error_307 = http_error_302
    if hasattr(urllib.request.HTTPRedirectHandler, "http_error_308"):
        http_error_308 = http_error_302


def _stream_body(response, stream, limit, deadline):
    """Copy the body into ``stream`` within ``limit`` bytes and the download's ``deadline``.

    ``read1`` returns what has arrived, so a store that trickles a byte at a
    time is still held to the deadline.
    """
    too_large = (f"The dataset is larger than the download limit of {limit:,} bytes "
                 "(KELVRA_DOWNLOAD_MAX_BYTES).")
    announced = response.headers.get("Content-Length")
    if announced is not None and announced.isdigit() and int(announced) > limit:
        raise DownloadRefused(too_large)
    received = 0
    while True:
        chunk = response.read1(_CHUNK)
        if not chunk:
            # read1 ends quietly where the connection closed: hold it to the
            # length the store announced.
            if announced is not None and announced.isdigit() and received < int(announced):
                raise DownloadRefused("The store closed the connection before the end of the "
                                      f"dataset ({received:,} of {int(announced):,} bytes).")
            return
        received += len(chunk)
        if received > limit:
            raise DownloadRefused(too_large)
        if deadline.passed:
            raise deadline.error()
        stream.write(chunk)


def download_failure_reason(exc):
    """What a failed download tells the user; "No network." where no store answered."""
    if isinstance(exc, (KelvraError, CacheFolderUnusable)):
        return str(exc)
    if isinstance(exc, urllib.error.HTTPError):
        return f"The store answered HTTP {exc.code} ({exc.reason})."
    reason = exc.reason if isinstance(exc, urllib.error.URLError) else exc
    if isinstance(reason, ssl.SSLCertVerificationError):
        return f"The store's certificate could not be verified ({reason.verify_message})."
    if isinstance(reason, ssl.SSLError):
        return f"No secure connection could be made with the store ({reason})."
    if isinstance(reason, (TimeoutError, socket.timeout)):
        return f"The store did not answer within {DOWNLOAD_TIMEOUT:g} s."
    if isinstance(reason, (OSError, http.client.HTTPException)):
        return "No network."
    return f"The downloaded dataset could not be read ({type(exc).__name__}: {exc})."


def _process(name, frame):
    if name == "CaliforniaHousing_trim1":
        frame["AveOccup"] = frame["AveOccup"].clip(upper=5)
    elif name == "CaliforniaHousing_trim2":
        for column in _TRIM2_COLUMNS:
            bound = np.quantile(frame[column].to_numpy(), 0.98, method="nearest")
            frame[column] = frame[column].clip(upper=bound)
    return frame


def _generated(name):
    from sklearn.datasets import make_circles, make_friedman1

    if name == "Friedman":
        X, y = make_friedman1(n_samples=2000, n_features=10, noise=0.1, random_state=0)
        columns = [f"X{i}" for i in range(X.shape[1])] + ["target"]
        return pd.DataFrame(np.hstack([X, y.reshape(-1, 1)]), columns=columns)
    if name == "CoCircles":
        X, y = make_circles(n_samples=2000, noise=0.1, random_state=0)
        return pd.DataFrame(np.hstack([X, y.reshape(-1, 1)]), columns=["X0", "X1", "target"])
    # "SolasSimu1"
    frame = pd.DataFrame()
    for entry in deepcopy(FREDMAN_PARAMS):
        entry["coefficients"] = [entry["beta_1"], entry["beta_2"], entry["beta_3"],
                                 entry["beta_4"]]
        for key in ("beta_1", "beta_2", "beta_3", "beta_4"):
            del entry[key]
        frame = pd.concat([frame, make_augmented_friedman(**entry)], axis=0)
    frame = frame.reset_index(drop=True)
    frame = frame.rename(columns={"protected_1": "Minority", "reference_1": "Majority",
                                  "protected_2": "Age >= 62", "reference_2": "Age < 62",
                                  "bad": "Label"})
    return frame[["Segment", "x1", "x2", "x3", "x4", "x5", "Label", "Minority", "Majority",
                  "Age >= 62", "Age < 62"]].copy()


@exact_types(dataset=(str,))
def load_online_data(dataset: str = "", mode="external"):
    """A demonstration dataset as a DataFrame; None for a name outside the catalogue.

    Seven datasets are downloaded once from the online dataset store
    ("internal" mode: ``DATA_LINK_INTERNAL``; any other mode: ``DATA_LINK``)
    and then read from the cache folder; "Friedman", "SolasSimu1" and
    "CoCircles" are generated, the same on every call.  Failures (network,
    TLS, HTTP, content) raise; the caller decides whether to retry.
    """
    return fetch_online_data(dataset, mode)[0]


@exact_types(dataset=(str,))
def fetch_online_data(dataset: str = "", mode="external"):
    """``load_online_data``'s frame with a note for the user (None when there is nothing to say).

    A cached file that is no longer a readable table is removed and the
    dataset downloaded again, once; the note says so.
    """
    table = DATA_LINK_INTERNAL if mode == "internal" else DATA_LINK
    if dataset in _GENERATED:
        cache_folder()
        return _generated(dataset), None
    if dataset not in _DOWNLOADED:
        cache_folder()
        return None, None
    cached, path = check_exist(dataset)
    note = None
    if cached:
        frame = _read_cache(path)
        if frame is not None:
            return frame, None
        with _CacheErrors(os.path.dirname(path)):
            os.remove(path)
        note = (f'The cached copy of "{dataset}" was not a readable table: it was removed and '
                "the dataset downloaded again.")
    frame = _process(dataset, _download_csv(table[_DOWNLOADED[dataset]]))
    _write_cache(frame, path)
    return frame, note


# ------------------------------------------------------------------ spark
def _spark_session():
    from pyspark.sql import SparkSession

    # A running session is the one the builder would hand back; asked through the builder, Spark logs a
    # warning on every load that the memory settings do not apply to it.
    active = SparkSession.getActiveSession()
    if active is not None:
        return active
    builder = (SparkSession.builder.master(SPARK_MASTER)
               .config("spark.executor.memory", SPARK_EXECUTOR_MEMORY)
               .config("spark.driver.memory", SPARK_DRIVER_MEMORY)
               .config("spark.memory.offHeap.enabled", True)
               .config("spark.memory.offHeap.size", SPARK_OFFHEAP_SIZE)
               .appName(SPARK_APP_NAME))
    for key, value in quiet_startup_settings().items():
        builder = builder.config(key, value)
    return builder.getOrCreate()


def load_spark_data(path, sample_size=None, sample_by_feature=None, sample_fractions=None,
                    random_state=0):
    """A Spark table as a pandas DataFrame: whole, a random sample, or a stratified sample.

    A local ``path`` is read as Python reads it (``~`` expanded, a relative
    path taken from the working folder); a URL with a scheme (``hdfs://``,
    ``s3a://``, ``file:``) is handed to Spark as it is.
    ``sample_size`` None returns the whole table.  A number asks for that
    many whole rows (a fraction of a row is dropped), drawn with the seed
    ``random_state``: Spark draws each row with a chance a little above the
    share asked, and the rows past ``sample_size`` are dropped at random.
    With a column name in ``sample_by_feature`` the sample is stratified:
    the strata are the column's values, counted over the whole table (the
    missing values, null or NaN, are one stratum, named None in
    ``sample_fractions``), and each stratum gets its share of
    ``sample_size`` by its weight in ``sample_fractions`` (equal weights by
    default, none for a stratum left out), in whole rows by the largest
    remainders.  A key of ``sample_fractions`` that names no stratum is
    refused.  A stratum with fewer rows than its share is taken whole, and
    the sample falls short by the rows it lacks.  The table crosses to
    pandas through Arrow where pyarrow is installed, with the columns and
    dtypes of Spark's plain conversion.
    ``fetch_spark_data`` also says when the table loaded is not the one asked.
    """
    return fetch_spark_data(path, sample_size, sample_by_feature, sample_fractions, random_state)[0]


def fetch_spark_data(path, sample_size=None, sample_by_feature=None, sample_fractions=None,
                     random_state=0):
    """``load_spark_data``'s frame with a note for the user (None when there is nothing to say).

    The note says when an option did nothing (the strata or the seed without
    ``sample_size``, weights without a stratum column), when ``sample_size``
    is above the table's rows, and when strata too small for their shares
    left the sample short.  Spark logs only its errors while the table is
    read and drawn.
    """
    with _without_pandas_version_note():
        return _fetch_spark_data(path, sample_size, sample_by_feature, sample_fractions, random_state)


@contextlib.contextmanager
def _without_pandas_version_note():
    """pyspark's note that it does not yet fully support pandas 3 kept from the user: it comes with every
    session and conversion, though the flat columns the loader converts arrive as they should."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="PySpark does not yet fully support pandas", category=FutureWarning)
        yield


def _fetch_spark_data(path, sample_size, sample_by_feature, sample_fractions, random_state):
    try:
        import pyspark  # noqa: F401
        from pyspark.sql import SparkSession, functions  # noqa: F401
    except Exception:
        raise KelvraError("pyspark not installed.") from None

    _check_spark_options(path, sample_size, sample_fractions, random_state)
    try:
        session = _spark_session()
    except Exception as exc:
        if not _from_spark(exc):
            raise
        raise KelvraError(f"Spark could not start a local session: {_spark_reason(exc)} Spark runs on Java: "
                          "install Java 17 or 21 and put java on the PATH, or set JAVA_HOME.") from exc
    given = os.fspath(path)
    location = given
    try:
        location = _spark_location(session, given)
        with _SPARK_WORK, _spark_log_at_errors(session):
            return _spark_sample(session, given, location, sample_size, sample_by_feature, sample_fractions,
                                 random_state)
    except KelvraError:
        raise
    except Exception as exc:
        if not _from_spark(exc):
            raise
        raise KelvraError(f'Spark could not read the table at "{given}": '
                          f"{_unescaped(_spark_reason(exc), location, given)}") from exc


def given_sampling_options(sample_size=None, sample_by_feature=None, sample_fractions=None, random_state=0):
    """The names of the sampling options the caller set, in the order of the signature."""
    given = [name for name, value in (("sample_size", sample_size), ("sample_by_feature", sample_by_feature),
                                      ("sample_fractions", sample_fractions)) if value is not None]
    # The seed has a default of its own (0): only another value says the caller meant it.
    default_seed = isinstance(random_state, (int, np.integer)) and not isinstance(random_state, (bool, np.bool_)) \
        and random_state == 0
    return given if default_seed else given + ["random_state"]


def empty_spark_load(path, sample_size, frame):
    """What a Spark load that gave no rows or no columns tells the user, in the terms of the call."""
    if frame.shape[1] == 0:
        return f'The table at "{os.fspath(path)}" has no columns: nothing was loaded.'
    if sample_size is not None and int(sample_size) == 0:
        return (f"sample_size {shown_value(sample_size)} draws no rows: nothing was loaded. Give a sample_size "
                "of 1 or more, or None for the whole table.")
    return f'The table at "{os.fspath(path)}" has no rows: nothing was loaded.'


def _check_spark_options(path, sample_size, sample_fractions, random_state):
    """Refuse what Spark would answer with a Java error, before a session starts."""
    if not isinstance(path, (str, os.PathLike)) or not isinstance(os.fspath(path), str) or not os.fspath(path):
        raise KelvraError("spark_path should be the path of a table Spark can read, as text.")
    if sample_size is not None and not (
            isinstance(sample_size, (int, float, np.integer, np.floating))
            and not isinstance(sample_size, (bool, np.bool_))
            and is_finite_number(sample_size) and sample_size >= 0):
        raise KelvraError("sample_size should be None or a finite non-negative number.")
    if sample_fractions is not None and not (
            isinstance(sample_fractions, dict)
            and all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))
                    and is_finite_number(v) and v >= 0 for v in sample_fractions.values())):
        raise KelvraError("sample_fractions should be a dict of stratum to a finite non-negative weight.")
    if not (isinstance(random_state, (int, np.integer)) and not isinstance(random_state, (bool, np.bool_))
            and -2**63 <= random_state < 2**63):
        raise KelvraError("random_state should be an integer (a 64-bit seed).")


def _from_spark(exc):
    """Whether the exception is Spark's (a pyspark or py4j error) rather than one of ours."""
    return any(cls.__module__.split(".")[0] in ("pyspark", "py4j") for cls in type(exc).__mro__)


def _spark_reason(exc):
    """Spark's own reason, in one line: the Java exception's message without its trace."""
    lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
    # A Java error reads "An error occurred while calling o35.load." then ": java...Exception: reason".
    causes = [line[1:].strip() for line in lines if line.startswith(":")]
    reason = causes[0] if causes else (lines[0] if lines else type(exc).__name__)
    # The Java class names before the message ("java.lang.RuntimeException: ...") say nothing to a reader.
    reason = re.sub(r"^(?:(?:[A-Za-z_$][\w$]*\.)+[A-Za-z_$][\w$]*(?:Exception|Error): )+", "", reason)
    return reason if len(reason) <= 300 else reason[:297] + "..."


# A scheme of two letters or more ("hdfs:", "s3a://", "file:"); "C:" is a Windows drive.
_URL_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]+:")


def _spark_location(session, path):
    """Where Spark reads ``path``: a local path as Python reads it, a URL with a scheme as it is.

    Spark resolves a relative path against the folder the Java process
    started in, which is not the kernel's working folder after ``os.chdir``,
    and reads ``~`` as a folder of that name.  A session whose default file
    system is not the local one (a cluster's HDFS) reads paths in its own
    terms: they are left to it.  Spark reads a path with any of ``{}[]*?\\``
    as a pattern of file names ("a[1].parquet" reads "a1.parquet"): in a
    local path they are escaped, so that the file named is the one read.
    """
    if _URL_SCHEME.match(path) or not _reads_local_files(session):
        return path
    return _GLOB_CHARACTER.sub(r"\\\g<0>", os.path.abspath(os.path.expanduser(path)))


# The characters Hadoop's file-name patterns give a meaning to (the backslash escapes the next one).
_GLOB_CHARACTER = re.compile(r"[{}\[\]*?\\]")


def _unescaped(text, location, given):
    """Spark's words about ``location`` with the path as the user wrote it, without the escapes added to it.

    A path handed to Spark as it was given (a URL) keeps the escapes its writer put in.
    """
    if location == given:
        return text
    return text.replace(location, re.sub(r"\\(.)", r"\1", location))


def _reads_local_files(session):
    try:
        default = session.sparkContext._jsc.hadoopConfiguration().get("fs.defaultFS")
    except Exception:
        return False  # no Java context to ask: a remote session, which reads paths on its own machine
    return default is None or str(default).lower().startswith("file:")


# One load at a time changes the session's log level and conversion setting,
# so that each puts back what it found.
_SPARK_WORK = threading.RLock()


@contextlib.contextmanager
def _spark_log_at_errors(session):
    """Spark's log at errors within the block, then at the level it had.

    A failed read otherwise prints Spark's warnings with their Java stack
    traces (about a hundred lines for a path that does not exist) beside the
    one-line message.  A log kept quieter than errors stays so.
    """
    try:
        jvm = session.sparkContext._jvm
        context = jvm.org.apache.logging.log4j.LogManager.getContext(False)
        root = context.getConfiguration().getLoggerConfig("")
        before, errors = root.getLevel(), jvm.org.apache.logging.log4j.Level.ERROR
        if before.intLevel() > errors.intLevel():
            root.setLevel(errors)
            context.updateLoggers()
        else:
            root = None
    except Exception:
        root = None  # no log4j to reach (a remote session): Spark's log stays as it is
    try:
        yield
    finally:
        if root is not None:
            try:
                root.setLevel(before)
                context.updateLoggers()
            except Exception:
                pass


_ARROW_KEY = "spark.sql.execution.arrow.pyspark.enabled"


def _arrow_installed():
    try:
        import pyarrow  # noqa: F401
    except Exception:
        return False
    return True


def _flat_type(data_type):
    """Whether Arrow converts a column of this Spark type to the cells the plain conversion gives.

    Arrays arrive from Arrow as numpy arrays (lists from the plain
    conversion) and structs as dicts (Rows): such tables are converted plainly.
    """
    from pyspark.sql import types as T

    flat = (T.NumericType, T.StringType, T.BooleanType, T.DateType, T.TimestampType, T.BinaryType)
    return isinstance(data_type, flat + ((T.TimestampNTZType,) if hasattr(T, "TimestampNTZType") else ()))


def _to_pandas(frame):
    """``frame.toPandas()``, through Arrow where pyarrow is installed and the columns convert alike.

    Arrow moves a table about ten times faster and gives the same columns,
    dtypes and cells as the plain conversion for flat columns.  Without
    pyarrow the plain conversion runs at once, rather than after Spark's
    warning that Arrow fell back.  The session's own setting is put back.
    """
    arrow = _arrow_installed() and all(_flat_type(field.dataType) for field in frame.schema.fields)
    with _arrow_conversion(frame.sparkSession, arrow):
        return frame.toPandas()


@contextlib.contextmanager
def _arrow_conversion(session, arrow):
    """Spark's conversions between its tables and pandas through Arrow or not within the block, then as the
    session had them."""
    conf = session.conf
    before = conf.get(_ARROW_KEY, None)
    conf.set(_ARROW_KEY, "true" if arrow else "false")
    try:
        yield
    finally:
        if before is None:
            conf.unset(_ARROW_KEY)
        else:
            conf.set(_ARROW_KEY, before)


def _quoted(name):
    """A column reference that reads ``name`` as it is, dots and back-quotes included."""
    from pyspark.sql import functions as F

    return F.col("`" + name.replace("`", "``") + "`")


def _free_name(columns, stem="__kelvra_stratum"):
    # Spark resolves column names regardless of case by default: a name free only in its case would replace
    # the table's column of that name, and the helper's drop would take it out of the loaded table.
    taken = {column.lower() for column in columns}
    name = stem
    while name.lower() in taken:
        name += "_"
    return name


# No table has more rows: a larger sample_size is read as this one, which
# whole-row counts hold exactly.
_MOST_ROWS = 2**53


def _spark_sample(session, path, location, sample_size, sample_by_feature, sample_fractions, random_state):
    """The table, whole or drawn, and the note for the user (None when there is nothing to say).

    ``path`` is the user's, for the messages; ``location`` the one Spark reads.
    """
    from pyspark.sql import types as T

    table = session.read.load(location)
    if isinstance(sample_by_feature, str):
        if sample_by_feature not in table.columns:
            raise KelvraError(f'sample_by_feature "{sample_by_feature}" is not a column of the table at "{path}"; '
                              f"its columns are {', '.join(table.columns)}.")
        data_type = table.schema[sample_by_feature].dataType
        if sample_size is not None and (not _flat_type(data_type) or isinstance(data_type, T.BinaryType)):
            raise KelvraError(f'sample_by_feature "{sample_by_feature}" holds {data_type.simpleString()} values: '
                              "a sample is stratified by a column of text, numbers, booleans, dates or times.")
    if sample_size is None:
        # The whole table needs no count: its conversion is the one pass over it.
        unused = given_sampling_options(None, sample_by_feature, sample_fractions, random_state)
        note = (f"{in_words(unused)} {'draw' if len(unused) > 1 else 'draws'} only with sample_size: "
                "the whole table was loaded.") if unused else None
        return _to_pandas(table), note
    data_size = table.count()
    if data_size == 0:
        # An empty table has nothing to draw from: it is returned as it is, with its columns.
        return _to_pandas(table), None
    wanted = min(int(sample_size), _MOST_ROWS)
    if isinstance(sample_by_feature, str):
        return _stratified_sample(table, data_size, wanted, sample_by_feature, sample_fractions, random_state)
    frame, _ = _draw_to_quotas(lambda fractions: table.sample(fraction=float(fractions[0]), seed=random_state),
                               lambda drawn: np.zeros(len(drawn), dtype=np.int64), np.array([wanted]),
                               draw_fractions([wanted], [data_size]), random_state)
    notes = [_above_table_note(wanted, data_size, len(frame))]
    if sample_by_feature is not None:
        notes.append("sample_by_feature stratifies only by one column name, given as text: "
                     "a plain random sample was drawn.")
    if sample_fractions is not None:
        notes.append("sample_fractions weighs only the strata of sample_by_feature: a plain random sample was drawn.")
    return frame, joined_notes(*notes)


def _stratified_sample(table, data_size, wanted, column, sample_fractions, random_state):
    """Each stratum's share of ``wanted`` rows, the strata and their rows counted over the whole table."""
    from pyspark.sql import Window
    from pyspark.sql import functions as F
    from pyspark.sql import types as T

    data_type = table.schema[column].dataType
    value = _quoted(column)
    if isinstance(data_type, (T.FloatType, T.DoubleType)):
        # NaN and null are both missing in the pandas table: one stratum, as there.
        value = F.when(F.isnan(value), F.lit(None).cast(data_type)).otherwise(value)
    elif isinstance(data_type, T.TimestampType):
        # The pandas table shows a time as its clock time in the session's zone, and Python would collect it in
        # the process's zone: the strata are the clock times the table shows (the two instants of an hour that a
        # change to winter time repeats are one value there, and one stratum here).
        value = value.cast(T.TimestampNTZType())
    taken_names = list(table.columns)
    for stem in ("__kelvra_stratum", "__kelvra_stratum_code", "__kelvra_stratum_value", "__kelvra_stratum_chance"):
        taken_names.append(_free_name(taken_names, stem))
    key, code, looked_up, chance = taken_names[-4:]
    # Each stratum's position in the sorted list, numbered by Spark beside its count and kept: the draws join
    # it to the table's rows, so that the cost stays that of a grouped count at any number of strata (a
    # literal map of thousands of values takes Spark minutes to plan), and no stratum value has to be matched
    # again once converted to pandas. Spark sorts the missing values first, as a list of the counts does.
    numbered = (table.groupBy(value.alias(key)).count()
                .withColumn(code, F.row_number().over(Window.orderBy(key)) - 1)).cache()
    try:
        counted = numbered.orderBy(code).collect()
        strata = [row[0] for row in counted]
        rows = np.array([row[1] for row in counted], dtype=np.int64)
        weights = _stratum_weights(strata, sample_fractions, column, data_type)
        quotas = apportion(wanted, weights)
        keyed = table.withColumn(key, value)
        seed = int(random_state)
        session = table.sparkSession
        chance_schema = T.StructType([T.StructField(code, T.LongType(), False),
                                      T.StructField(chance, T.DoubleType(), False)])

        def draw(fractions):
            with _arrow_conversion(session, _arrow_installed()):
                chances = session.createDataFrame(
                    pd.DataFrame({code: np.arange(len(fractions), dtype=np.int64),
                                  chance: np.asarray(fractions, dtype=float)}), chance_schema)
            lookup = numbered.select(F.col(key).alias(looked_up), code).join(chances, code)
            joined = keyed.join(F.broadcast(lookup), keyed[key].eqNullSafe(lookup[looked_up]))
            # The table's rows in their order (the broadcast side is looked up row by row), then the stratum code.
            return joined.filter(F.rand(seed) < F.col(chance)).drop(key, looked_up, chance)

        frame, taken = _draw_to_quotas(draw, lambda drawn: drawn.pop(code).to_numpy(), quotas,
                                       draw_fractions(quotas, rows), random_state)
    finally:
        numbered.unpersist()
    note = _above_table_note(wanted, data_size, len(frame))
    if note is None and len(frame) < wanted:
        note = _short_strata_note(strata, taken, quotas, len(frame), wanted)
    return frame, note


def _missing_key(key):
    return key is None or key is pd.NA or key is pd.NaT or (
        isinstance(key, (float, np.floating)) and math.isnan(key))


def _key_kind(key):
    """The kind of a ``sample_fractions`` key, in words, as it is matched against a column's values."""
    if isinstance(key, (bool, np.bool_)):
        return "a boolean"
    if isinstance(key, (int, float, decimal.Decimal, np.integer, np.floating)):
        return "a number"
    if isinstance(key, str):
        return "text"
    if isinstance(key, datetime.datetime):
        return "a time"
    if isinstance(key, datetime.date):
        return "a date"
    return f"a {type(key).__name__}"


def _column_kind(data_type):
    """The kind of key that names a stratum of a column of this type, and the column's values in words."""
    from pyspark.sql import types as T

    if isinstance(data_type, T.NumericType):
        return "a number", "numbers"
    if isinstance(data_type, T.StringType):
        return "text", "text"
    if isinstance(data_type, T.BooleanType):
        return "a boolean", "booleans"
    if isinstance(data_type, T.DateType):
        return "a date", "dates"
    return "a time", "times"


def _as_stratum_value(key, data_type):
    """A number key as the column holds it: a float column's values are 32-bit, a decimal's exact."""
    from pyspark.sql import types as T

    if isinstance(data_type, T.FloatType) and isinstance(key, (int, float, np.integer, np.floating)):
        return float(np.float32(key))
    if isinstance(data_type, T.DecimalType) and isinstance(key, (float, np.floating)):
        return decimal.Decimal(repr(float(key)))
    return key


def _stratum_name(stratum):
    if stratum is None:
        return "None (the missing values)"
    return f'"{stratum}"' if isinstance(stratum, str) else str(stratum)


def _key_name(key, said_missing=True):
    if _missing_key(key) and said_missing:
        return f"{shown_value(key)} (missing values)"
    return f'"{key}"' if isinstance(key, str) else shown_value(key)


def _listed(names, most=10):
    names = list(names)
    return in_words(names) if len(names) <= most else ", ".join(names[:most]) + f", ... ({len(names):,} in all)"


def _stratum_weights(strata, sample_fractions, column, data_type):
    """Each stratum's weight: 1.0 each without ``sample_fractions``; else its own, 0.0 when left out.

    A key of another kind than the column's values (text for a number
    column) or one that names no stratum of the table is refused by name.
    """
    if not sample_fractions:
        return np.ones(len(strata))
    wanted_kind, values = _column_kind(data_type)
    positions = {stratum: i for i, stratum in enumerate(strata) if stratum is not None}
    weights = np.zeros(len(strata))
    named, unmet, mistyped = {}, [], []
    for key, weight in sample_fractions.items():
        if _missing_key(key):
            position = strata.index(None) if None in strata else None
        elif _key_kind(key) != wanted_kind:
            mistyped.append(key)
            continue
        else:
            position = positions.get(_as_stratum_value(key, data_type))
        if position is None:
            unmet.append(key)
        elif position in named:
            raise KelvraError(f"sample_fractions names the stratum {_stratum_name(strata[position])} twice, as "
                              f"{_key_name(named[position], False)} and {_key_name(key, False)}.")
        else:
            named[position] = key
            weights[position] = float(weight)
    if mistyped:
        kinds = in_words(sorted({_key_kind(key) for key in mistyped}))
        one = len(mistyped) == 1
        hint = ""
        if wanted_kind == "a number" and all(isinstance(key, str) for key in mistyped):
            numbers = [_number_in(key) for key in mistyped]
            if all(number is not None for number in numbers):
                hint = f" ({_listed(numbers)})"
        elif wanted_kind == "text" and all(_key_kind(key) == "a number" for key in mistyped):
            hint = f" ({_listed(_key_name(str(key)) for key in mistyped)})"
        elif wanted_kind == "a date" and all(isinstance(key, str) for key in mistyped):
            days = [_date_in(key) for key in mistyped]
            if all(day is not None for day in days):
                hint = f" ({_listed(days)})"
        raise KelvraError(f"sample_fractions {'key' if one else 'keys'} {_listed(map(_key_name, mistyped))} "
                          f"{'is' if one else 'are'} {kinds}, but the column \"{column}\" holds {values}: give "
                          f"{'it as ' + wanted_kind if one else 'them as ' + values}{hint}.")
    if unmet:
        one = len(unmet) == 1
        raise KelvraError(f"sample_fractions names {'a stratum' if one else 'strata'} that the column \"{column}\" "
                          f"does not hold: {_listed(map(_key_name, unmet))}. Its strata are "
                          f"{_listed(map(_stratum_name, strata))}.")
    if not weights.sum() > 0:
        raise KelvraError("sample_fractions should give a positive weight to a stratum of the table.")
    return weights


def _date_in(text):
    """The date a text key writes, as Python writes it ("2020-01-02" -> "datetime.date(2020, 1, 2)"), or None."""
    try:
        return repr(datetime.date.fromisoformat(text.strip()))
    except ValueError:
        return None


def _number_in(text):
    """The number a text key writes ("0" -> 0, "2.5" -> 2.5), or None."""
    try:
        number = float(text)
    except ValueError:
        return None
    if not math.isfinite(number):
        return None
    return str(int(number)) if number.is_integer() else repr(number)


def _draw_to_quotas(draw, codes_of, quotas, fractions, seed):
    """Draw at ``fractions`` until each stratum holds its quota or is drawn whole; keep the quotas.

    ``draw(fractions)`` is the Spark draw at a chance per stratum, and
    ``codes_of(frame)`` the stratum of each drawn row.  A stratum short of
    its quota is drawn again at a higher chance (one draw falls short about
    once in a billion).  Returns the kept rows, in table order, and the rows
    each stratum holds.
    """
    types = None
    while True:
        drawn_table = draw(fractions)
        if types is None:
            names = [field.name for field in drawn_table.schema.fields]
            types = {field.name: field.dataType for field in drawn_table.schema.fields if names.count(field.name) == 1}
        frame = _to_pandas(drawn_table)
        codes = np.asarray(codes_of(frame), dtype=np.int64)
        drawn = np.bincount(codes[codes >= 0], minlength=len(quotas))
        short = (drawn < quotas) & (fractions < 1.0)
        if not short.any():
            break
        fractions = np.where(short, raised_fractions(fractions, quotas, drawn), fractions)
    kept = kept_rows(codes, quotas, seed)
    if len(kept) < len(frame):
        frame = _typed_as_converted(frame.iloc[kept].reset_index(drop=True), types)
    return frame, np.minimum(drawn, quotas)


# What Spark's conversion makes of a whole-number column without nulls (with nulls: float64).
_WHOLE_NUMBER_DTYPES = {"ByteType": "int8", "ShortType": "int16", "IntegerType": "int32", "LongType": "int64"}


def _typed_as_converted(frame, types):
    """The rows kept of a larger draw, each column typed as Spark's conversion types these rows alone.

    A whole-number column with nulls converts to float64 and a boolean one to
    objects: where the rows kept hold none of the draw's nulls, the column
    takes the dtype it has when converted without them (int32, bool), as a
    plain ``toPandas`` of the same rows gives.  Numbers past 2**53, which
    float64 could not hold exactly, stay as they came.
    """
    for name, data_type in types.items():
        if name not in frame.columns:
            continue  # the stratum codes, read and dropped
        column = frame[name]
        if column.isna().any():
            continue
        whole = _WHOLE_NUMBER_DTYPES.get(type(data_type).__name__)
        if whole is not None and column.dtype == np.float64 and not (column.abs() > 2**53).any():
            frame[name] = column.astype(whole)
        elif type(data_type).__name__ == "BooleanType" and column.dtype == object:
            frame[name] = column.astype(bool)
    return frame


def _above_table_note(wanted, data_size, loaded):
    if wanted > data_size and loaded == data_size:
        return f"sample_size {wanted} is above the table's {data_size:,} rows: the whole table was loaded."
    return None


def _short_strata_note(strata, taken, quotas, loaded, wanted):
    """Which strata held fewer rows than their shares, and the rows the sample holds."""
    whole = np.flatnonzero(taken < quotas)
    # A column of many values may leave thousands of strata short: the sentence names the first few.
    names = _listed(_stratum_name(strata[i]) for i in whole)
    rows = _listed(f"{taken[i]:,}" for i in whole)
    shares = _listed(f"{quotas[i]:,}" for i in whole)
    if len(whole) == 1:
        told = (f"stratum {names} has {rows} row{'' if taken[whole[0]] == 1 else 's'}, fewer than its share of "
                f"{shares}, and was taken whole.")
    else:
        told = f"strata {names} have {rows} rows, fewer than their shares of {shares}, and were taken whole."
    return f"The sample holds {loaded:,} row{'' if loaded == 1 else 's'}, not {wanted:,}: {told}"


__all__ = ["CacheFolderUnusable", "check_exist", "load_online_data", "fetch_online_data", "download_failure_reason", "load_spark_data",
           "fetch_spark_data", "given_sampling_options", "empty_spark_load", "cache_folder", "DATA_LINK",
           "DATA_LINK_INTERNAL"]
