"""Front-end harness: notebooks served on 127.0.0.1, driven in Debian's Chromium.

A JupyterLab server (with Voila's server extension) runs on a free loopback
port with a random token, one for each xdist worker (each group of browser
tests stays on one worker); each test writes a small notebook, opens it through
Voila (which runs it in a fresh kernel and renders the widgets), or in
JupyterLab (its cells run with JupyterLab's own "Run All Cells"), and drives it
with Playwright for Python using the system ``chromium`` through
``executable_path``: no browser is downloaded.  Without chromium, Playwright,
JupyterLab or Voila the tests are skipped, never failed.  Every wait is bounded
and waits on a text or a selector.

The kernel imports the same ``kelvra`` as the tests, uses the inline
matplotlib backend, and fetches demonstration data from a loopback HTTPS store
(``store`` fixture) trusted through the loader's CA-bundle setting.

Screenshots go to ``$KELVRA_SCREENSHOTS`` or to a temporary folder (printed).
"""

import importlib.util
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import warnings
from pathlib import Path

import pytest

import kelvra

pytestmark = pytest.mark.browser



def _slowdown():
    """How many times slower than alone this machine runs now: runnable work per CPU we may use, 1 to 4.

    Two cores shared with a busy process run a page's work at half speed or
    less; the deadlines below stretch with it (up to four times), so that a
    check waits for the work rather than for a guess made on an idle machine.
    """
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on this platform
        cpus = os.cpu_count() or 1
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return min(4.0, max(1.0, load / cpus))


SLOWDOWN = _slowdown()
START_TIMEOUT = 90 * SLOWDOWN  # seconds for the server to answer
PAGE_TIMEOUT = int(300_000 * SLOWDOWN)  # ms for a notebook to run and render (kernel start, imports)
STEP_TIMEOUT = int(120_000 * SLOWDOWN)  # ms for one interaction's result


def chromium_executable():
    """The system Chromium, or None."""
    for name in (os.environ.get("KELVRA_CHROMIUM"), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def load_helper(folder, file, name):
    """The module of ``tests/<folder>/<file>``, loaded from its file under ``name``."""
    path = Path(__file__).parents[1] / folder / file
    location = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def _data_support():
    # The data tests' loopback HTTPS store and certificate helpers.
    return load_helper("data", "conftest.py", "_kelvra_browser_data_support")


_lab_server = load_helper("browser", "lab_server.py", "_kelvra_lab_server")


@pytest.fixture(scope="session")
def chromium():
    path = chromium_executable()
    if path is None:
        pytest.skip("no chromium on this machine: browser tests skipped")
    pytest.importorskip("playwright.sync_api", reason="playwright is not installed")
    # The server is another process: here they need only be installed (importing
    # them would load the whole Jupyter server, seconds on a busy core, for nothing).
    for name in ("jupyterlab", "voila"):
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"{name} is not installed")
    return path


@pytest.fixture(scope="session")
def store(chromium, tmp_path_factory):
    """A loopback HTTPS dataset store with its own CA."""
    support = _data_support()
    if shutil.which("openssl") is None:
        pytest.skip("the openssl tool is needed to make test certificates")
    folder = tmp_path_factory.mktemp("browser-tls")
    ca_key, ca_cert = support._make_ca(folder, "kelvra-browser-ca")
    server = support.LocalStore(*support._make_server_cert(folder, ca_key, ca_cert, "server"))
    server.ca = str(ca_cert)
    yield server
    server.stop()


def _quiet_lab_settings(config_dir):
    """User settings under ``config_dir`` that keep JupyterLab's first-start questions away.

    A fresh JupyterLab asks in a notification whether to fetch Jupyter news; the
    question is answered here, and no update check is made: nothing may stand
    over the notebook or reach outside the machine.
    """
    folder = config_dir / "lab" / "user-settings" / "@jupyterlab" / "apputils-extension"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "notification.jupyterlab-settings").write_text(
        json.dumps({"fetchNews": "false", "checkForUpdates": False}))


@pytest.fixture(scope="session")
def notebook_server(chromium, store, tmp_path_factory):
    """A JupyterLab + Voila server on 127.0.0.1: {"url", "token", "root"}."""
    root = tmp_path_factory.mktemp("notebooks")
    token = secrets.token_hex(24)
    env = {key: value for key, value in os.environ.items() if key != "MPLBACKEND"}
    runtime = tempfile.mkdtemp(prefix="kv-rt-")
    package_parent = str(Path(kelvra.__file__).resolve().parents[1])
    env.update({
        # The kernels import the tests' kelvra and otherwise run as a user's do
        # (ZeroMQ's output queues keep their high-water mark).
        "PYTHONPATH": os.pathsep.join([package_parent]
                                      + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]),
        # Kernels talk to the server over Unix sockets in a folder of this
        # server's own: TCP ports are picked free and bound later, and on a
        # machine where many kernels start at once another process can take one
        # between the two (the kernel then fails to start again and again).
        # Socket paths must stay short, hence a folder directly under /tmp.
        "JUPYTER_RUNTIME_DIR": runtime,
        "JUPYTER_CONFIG_DIR": str(root / ".config"),
        "IPYTHONDIR": str(root / ".ipython"),
        "KELVRA_DATA_URL": store.base, "KELVRA_DATA_URL_INTERNAL": store.base,
        "KELVRA_CA_BUNDLE": store.ca, "KELVRA_DATA_CACHE": str(root / ".cache"),
    })
    _quiet_lab_settings(root / ".config")
    try:
        process, url = _lab_server.start_lab_server(
            lambda port: [
                sys.executable, "-m", "jupyterlab", "--no-browser", f"--ServerApp.port={port}",
                "--ServerApp.ip=127.0.0.1", "--ServerApp.port_retries=0", "--KernelManager.transport=ipc",
                f"--IdentityProvider.token={token}", f"--ServerApp.root_dir={root}",
                "--ServerApp.allow_root=True", "--ServerApp.terminals_enabled=False",
                "--LabApp.extension_manager=readonly", "--LabApp.expose_app_in_browser=True",
                "--LabApp.check_for_updates_class=jupyterlab.NeverCheckForUpdate"],
            token=token, env=env, cwd=root, log_path=root / "server.log", timeout=START_TIMEOUT)
    except RuntimeError as error:
        shutil.rmtree(runtime, ignore_errors=True)
        pytest.fail(str(error))
    yield {"url": url, "token": token, "root": root, "pid": process.pid}
    process.terminate()
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=15)
    shutil.rmtree(runtime, ignore_errors=True)


_BROWSER_ARGS = ["--no-sandbox", "--disable-dev-shm-usage"]

# Every browser context is a window of its own, and Chromium readies the
# drop-down of each window's address bar in a renderer of its own (about a
# second of processor time a window) although a headless window never shows
# it.  That drop-down is the browser's, not part of any page: turned off, the
# pages render as before.
_UNSHOWN_BROWSER_UI = ["WebUIOmniboxPopup", "WebUIOmniboxAimPopup"]


def _launch_switch(name):
    """The value of switch ``name`` on the command line of this process's Chromium (None where not told)."""
    table = _process_table()
    ours, todo = set(), [os.getpid()]
    while todo:
        pid = todo.pop()
        ours.add(pid)
        todo += [child for child, fields in table.items() if int(fields[1]) == pid and child not in ours]
    for pid in ours:
        try:
            args = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
        except OSError:
            continue
        if not any(arg.startswith("--type=") for arg in args):
            found = [arg.split("=", 1)[1] for arg in args if arg.startswith(name + "=")]
            if found:
                return found[-1]
    return None


def _launch(playwright, chromium):
    """Chromium with the features Playwright turns off, and the unshown window parts besides.

    Chromium keeps only the last ``--disable-features`` switch, and Playwright
    passes its own: the list is read from a first launch's command line and
    handed over whole.  Where it cannot be read, Playwright's own is kept.
    """
    first = playwright.chromium.launch(executable_path=chromium, headless=True, args=_BROWSER_ARGS)
    features = _launch_switch("--disable-features")
    if features is None:
        return first
    first.close()
    disabled = [name for name in features.split(",") if name] + _UNSHOWN_BROWSER_UI
    return playwright.chromium.launch(executable_path=chromium, headless=True,
                                      args=_BROWSER_ARGS + ["--disable-features=" + ",".join(disabled)])


@pytest.fixture(scope="session")
def browser(chromium):
    from playwright.sync_api import sync_playwright

    with sync_playwright() as playwright:
        launched = _launch(playwright, chromium)
        yield launched
        launched.close()


@pytest.fixture(scope="session")
def screenshots(tmp_path_factory):
    folder = Path(os.environ.get("KELVRA_SCREENSHOTS") or tmp_path_factory.mktemp("screenshots"))
    folder.mkdir(parents=True, exist_ok=True)
    yield folder
    print(f"\nDashboard screenshots: {folder}")


# The page's cells run after clicks on the rendered page, one cell a click,
# each as a notebook cell (last value shown, figures flushed) whose output
# lands in one Output area.  Voila itself then only runs this short cell: with
# long cells it can stop streaming between them on a busy machine although the
# kernel is idle.  One cell a click gives each cell a request of its own, as a
# notebook does: the front end routes a cell's output to the Output areas
# capturing that request, and with every cell under one request it could still
# route a cell's output by an earlier cell's area on a busy machine (a card
# drawn as a JavaScript error, later cards inside an earlier page's area).
# The button is enabled again once a cell has run and more are left.
_LAUNCHER = """
import ipywidgets as _kv_widgets
from IPython import get_ipython as _kv_ipython
from IPython.display import display as _kv_display
_kv_cells = {cells!r}
_kv_next = [0]
_kv_area = _kv_widgets.Output()
_kv_start = _kv_widgets.Button(description="Open the page")
_kv_start.add_class("kv-start")
def _kv_run(_):
    if _kv_next[0] >= len(_kv_cells):  # a click the front end sent before it saw the button disabled
        return
    _kv_start.disabled = True
    with _kv_area:
        ran = _kv_ipython().run_cell(_kv_cells[_kv_next[0]]).success
    _kv_next[0] += 1
    if ran and _kv_next[0] < len(_kv_cells):
        _kv_start.disabled = False
_kv_start.on_click(_kv_run)
_kv_display(_kv_start, _kv_area)
"""


def _launcher(cells):
    return _LAUNCHER.format(cells=list(cells))


def _write_notebook(path, cells):
    notebook = {
        "cells": [{"cell_type": "code", "execution_count": None, "id": f"c{i}", "metadata": {},
                   "outputs": [], "source": source} for i, source in enumerate(cells)],
        "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3", "language": "python"}},
        "nbformat": 4, "nbformat_minor": 5,
    }
    path.write_text(json.dumps(notebook))


# A page check waits on a real front end: a browser, a notebook server, a
# kernel and the messages between them, any of which a starved machine can
# stall (a lost widget message, a kernel that never answers). A check that
# timed out waiting runs once more from a fresh page; one that saw a wrong
# page (an assertion) fails at once. Each rerun is listed in the summary.
RERUN_ON = [r"TimeoutError", r"never showed"]


def pytest_collection_modifyitems(config, items):
    if not config.pluginmanager.hasplugin("rerunfailures"):
        return
    for item in items:
        if item.get_closest_marker("browser") and not item.get_closest_marker("flaky"):
            item.add_marker(pytest.mark.flaky(reruns=1, only_rerun=RERUN_ON))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Keep each phase's report on the test, so page fixtures can tell a failed test.
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


def _report_failed_pages(request, pages, server, folder):
    report = getattr(request.node, "report_call", None)
    if report is None or not report.failed:
        return
    for index, page in enumerate(pages):
        try:
            page.screenshot(path=str(folder / f"FAILED-{request.node.name}-{index}.png"), full_page=True)
        except Exception:  # the page may be closed already
            pass
        print(f"\n=== page {index} of the failed test ===\n" + describe_page(page, server["root"], server["pid"]))


def _process_table():
    """Every process's /proc stat fields after its name ({pid: fields}; fields[1] is its parent)."""
    table = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            table[int(stat.parent.name)] = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
    return table


def _children(pid):
    return [child for child, fields in _process_table().items() if int(fields[1]) == pid]


def kernel_stacks(server_pid):
    """The Python stacks of the server's kernels (py-spy, where installed): where a page hangs."""
    spy = shutil.which("py-spy") or shutil.which("py-spy", path=str(Path(sys.executable).parent))
    if spy is None or server_pid is None or not Path("/proc").is_dir():
        return ""
    dumps = []
    for pid in _children(server_pid):
        done = subprocess.run([spy, "dump", "--pid", str(pid)], capture_output=True, text=True, timeout=60)
        dumps.append(f"--- kernel {pid} ---\n{done.stdout[-6000:]}{done.stderr[-500:]}")
    return "\n".join(dumps)


_STATES_ASKED = "request_states"
_STATES_SENT = "update_states"
_LIST_ASKED = "comm_info_request"
_COMM_CLOSED = re.compile(r'"msg_type": ?"comm_close"')
# The widget manager of a Voila page asks the kernel for every widget's state
# and waits four seconds of the page's own time for the answer; when the page's
# script is starved longer than that, it gives up, asks for the list of widgets
# and each one's state, and on a busy machine can then draw widgets of later
# cells as "Error displaying widget: model not found" although the kernel holds
# them all. That wait is the front-end library's own, not the page's.
GAVE_UP = "gave up waiting, asked for the list of widgets"


def _watch_widget_load(socket, events, started):
    """Note on ``events`` when the front end asked the kernel for every widget's state, and what came back.

    A widget drawn as "model not found" is one the front end did not load: the
    note tells whether the kernel's answer lacked it or came too late (the
    front end waits four seconds, then asks widget by widget).
    """
    def head_of(payload):
        # A message's kind is told in its first bytes (header, then content's "method").
        head = payload[:4000]
        return head if isinstance(head, str) else head.decode("utf-8", "replace")

    def sent(payload):
        text = head_of(payload)
        if _STATES_ASKED in text:
            events.append((round(time.monotonic() - started, 2), "asked", None))
        elif _LIST_ASKED in text and not any(what == GAVE_UP for _, what, _ in events):
            # Only after its wait lapsed does the front end ask for the list of widgets (then each one's state).
            events.append((round(time.monotonic() - started, 2), GAVE_UP, None))

    def received(payload):
        head = head_of(payload)
        if _STATES_SENT in head:
            try:
                states = _message_part(payload, "content")["data"]["states"]
            except (ValueError, KeyError, TypeError, IndexError):
                states = None
            events.append((round(time.monotonic() - started, 2), "answered", states))
        elif _COMM_CLOSED.search(head):
            # A closed comm takes its model out of the page's manager: a later view of it is "model not
            # found".  (The text also names the parent of the kernel's answers to the page's own closes.)
            try:
                if _message_part(payload, "header")["msg_type"] == "comm_close":
                    closed = _message_part(payload, "content").get("comm_id")
                    events.append((round(time.monotonic() - started, 2), f"comm {closed} closed by the kernel", None))
            except (ValueError, KeyError, TypeError, IndexError, AttributeError):
                pass

    # A second socket to one kernel is the front end reconnecting: it may drop the comms it held.
    events.append((round(time.monotonic() - started, 2), f"socket opened: {socket.url.split('?')[0][-60:]}", None))
    socket.on("close", lambda _socket: events.append((round(time.monotonic() - started, 2), "socket closed", None)))
    socket.on("framesent", sent)
    socket.on("framereceived", received)


_MESSAGE_PARTS = ("channel", "header", "parent_header", "metadata", "content")


def _message_part(payload, part):
    """One part of a kernel message as the server's websocket sends it: JSON text, or the binary
    framing of protocol v1 (a count, that many 8-byte offsets, then channel, header, parent header,
    metadata, content and buffers)."""
    if isinstance(payload, str):
        return json.loads(payload)[part]
    index = _MESSAGE_PARTS.index(part)
    count = int.from_bytes(payload[:8], "little")
    offsets = [int.from_bytes(payload[8 * (i + 1):8 * (i + 2)], "little") for i in range(count)]
    return json.loads(payload[offsets[index]:offsets[index + 1]])


def _shown_inside(states):
    """(Output widget, widget it shows, that output's text form) for every widget shown inside an Output widget."""
    for holder, entry in states.items():
        for output in (entry.get("state") or {}).get("outputs") or ():
            data = output.get("data") or {}
            view = data.get("application/vnd.jupyter.widget-view+json") or {}
            if view.get("model_id"):
                yield holder, view["model_id"], str(data.get("text/plain"))[:80]


def _dangling_outputs(states):
    """Widgets shown inside Output widgets that the kernel does not hold: (what the output says it was)."""
    return [f"{states[holder]['state'].get('_model_name')} {holder} shows {shown} ({text})"
            for holder, shown, text in _shown_inside(states) if shown not in states][:8]


def front_end_gave_up(page):
    """Whether the page's widget manager gave up waiting for the kernel's widget states."""
    return any(what == GAVE_UP for _, what, _ in getattr(page, "kv_widget_load", []))


# The ids of the models a Voila page's widget manager holds (None where the page has no such manager).
_HELD_MODELS = """() => { const app = window.jupyterapp; const manager = app && app.widgetManager;
  return manager && manager._models ? Object.keys(manager._models) : null; }"""


def _unheld(page, states):
    """Widgets the kernel's answer named (at the top or inside Output widgets) that the page's manager lacks."""
    try:
        held = page.evaluate(_HELD_MODELS)
    except Exception:  # the page may be gone
        held = None
    if held is None:
        return []
    held = set(held)
    named = {key: entry.get("model_name") for key, entry in states.items()}
    for holder, shown, _ in _shown_inside(states):
        named.setdefault(shown, f"shown in {holder}")
    lacking = [f"{key} ({what}; {'in' if key in states else 'not in'} the answer)"
               for key, what in named.items() if key not in held]
    return [f"the page's manager holds {len(held)} models and lacks {len(lacking)}" + (f": {lacking[:6]}" if lacking else "")]


def _shown_ids(page):
    """The widgets the rendered notebook's outputs show (none until its whole answer came)."""
    try:
        return set(re.findall(r'"model_id": ?"([0-9a-f]+)"', page.kv_documents[-1].response().text()))
    except Exception:  # no page, or no rendered notebook
        return set()


def every_widget_held(page):
    """Whether the kernel's last answer held every widget the page shows, and the page's widget
    manager holds every widget of that answer (so nothing shown is missing or was closed)."""
    answers = [states for _, _, states in getattr(page, "kv_widget_load", []) if states is not None]
    if not answers:
        return False
    try:
        held = page.evaluate(_HELD_MODELS)
    except Exception:  # the page may be gone
        return False
    named = set(answers[-1]) | {shown for _, shown, _ in _shown_inside(answers[-1])}
    return held is not None and _shown_ids(page) <= set(answers[-1]) and named <= set(held)


def widget_load_story(page):
    """When the front end asked for the widgets' states, when they came, and which shown widgets they lacked."""
    events = getattr(page, "kv_widget_load", [])
    shown = _shown_ids(page)
    answered = {key for _, _, states in events if states for key in states}
    lines = []
    for at, what, states in events:
        if states is None:
            closed = re.match(r"comm (\w+) closed", what)
            lines.append(f"{at} s: {what}" + ("" if closed is None else
                         " (a widget the page shows)" if closed[1] in shown else
                         " (a widget of the answer)" if closed[1] in answered else ""))
        else:
            lacking = sorted(shown - set(states))
            lines.append(f"{at} s: {what}, {len(states)} widgets; of the {len(shown)} shown it lacks {len(lacking)}"
                         + (f": {lacking[:6]}" if lacking else ""))
            lines += _dangling_outputs(states) + _unheld(page, states)
    return "; ".join(lines) or "no widget state asked for over a page socket"


def describe_page(page, root, server_pid=None):
    """What a page showed, the server's last words and the kernels' stacks: the story of a failed wait."""
    try:
        text = page.inner_text("body", timeout=5_000)[-3000:]
    except Exception as exc:  # the page itself may be gone
        text = f"<no page text: {exc}>"
    log = root / "server.log"
    tail = log.read_text(errors="replace")[-3000:] if log.exists() else ""
    console = "\n".join(getattr(page, "kv_console", [])[-40:])
    return (f"--- page text ---\n{text}\n--- browser console ---\n{console}\n"
            f"--- widget load ---\n{widget_load_story(page)}\n--- server log ---\n{tail}\n"
            f"{kernel_stacks(server_pid)}")


class _OpenedPages:
    """The notebooks and browser tabs one test opened: reported when it fails, closed after it."""

    def __init__(self, server, browser, request, screenshots):
        self.server, self.browser, self.request, self.screenshots = server, browser, request, screenshots
        self.contexts, self.pages = [], []

    def new(self, prefix, cells):
        """Write ``cells`` as a notebook and open a fresh tab: (notebook name, page)."""
        name = f"{prefix}{self.request.node.name}-{len(self.contexts)}.ipynb"
        _write_notebook(self.server["root"] / name, cells)
        context = self.browser.new_context(viewport={"width": 1500, "height": 1000})
        self.contexts.append(context)
        page = context.new_page()
        # The front end's own console: the widget manager's errors, told in a failed check's story,
        # each with its time since the tab opened (as the widget-load story's times are).
        opened = time.monotonic()

        def since():
            return f"[{time.monotonic() - opened:.2f} s]"

        page.kv_console = []
        page.on("console", lambda message, lines=page.kv_console:
                lines.append(f"{message.type}: {message.text} {since()}"))
        page.on("pageerror", lambda error, lines=page.kv_console: lines.append(f"pageerror: {error} {since()}"))
        page.kv_widget_load = []
        page.on("websocket", lambda socket, events=page.kv_widget_load: _watch_widget_load(socket, events, opened))
        # The rendered notebook's requests whose whole answer came: the widgets its outputs show.  Only
        # finished ones: Voila streams the page while the cells run, and the body of one still
        # streaming (a stalled page) is never there to read.
        page.kv_documents = []
        page.on("requestfinished", lambda request, kept=page.kv_documents:
                kept.append(request) if "/voila/render/" in request.url else None)
        self.pages.append(page)
        page.set_default_timeout(STEP_TIMEOUT)
        return name, page

    def close(self):
        _report_failed_pages(self.request, self.pages, self.server, self.screenshots)
        for context in self.contexts:
            context.close()
        # A page's kernel outlives its closed tab: end them, one test's kernels at a time.
        _shut_down_kernels(self.server)


@pytest.fixture
def open_page(notebook_server, browser, request, screenshots):
    """Open ``cells`` as a Voila page; returns the Playwright page once ``ready`` shows.

    By default a launcher cell runs the cells one click at a time; with
    ``as_written=True`` they are the notebook's own cells.  A page that stalls
    is opened again ``reopen`` times (once by default, never with
    ``reopen=False``); ``page.kv_openings`` says how many openings it took.
    """
    opened = _OpenedPages(notebook_server, browser, request, screenshots)

    def open_(cells, ready, as_written=False, reopen=True):
        # ``as_written``: the cells themselves are the notebook, run by Voila
        # as it renders the page, as a user's notebook is.
        name, page = opened.new("", list(cells) if as_written else [_launcher(cells)])
        url = f"{notebook_server['url']}/voila/render/{name}?token={notebook_server['token']}"
        for attempt in range(1, 2 + int(reopen)):
            page.kv_openings = attempt
            # Voila streams the page while the kernel runs the launcher cell: wait
            # for the answer to start, then for the start button; the click runs
            # the cells, and the page is ready once ``ready`` shows.
            page.goto(url, timeout=PAGE_TIMEOUT, wait_until="commit")
            outcome = _wait_for_voila(page, ready if as_written else ".kv-start", notebook_server)
            if outcome == "ready" and as_written:
                return page
            if outcome == "ready":
                page.locator(".kv-start").click()
                outcome = _wait_for_voila(page, ready, notebook_server, started=True)
                if outcome == "ready":
                    return page
            story = describe_page(page, notebook_server["root"], notebook_server["pid"])
            if outcome == "stalled" and attempt <= int(reopen):
                # Voila stopped (every kernel idle, the page still "Executing" or the
                # cells' result never shown): open the page again in a fresh kernel.
                print(f"\nVoila stalled on {name}; opened again.\n{story}")
                warnings.warn(f"Voila stalled on {name}; the page was opened again.")
                _shut_down_kernels(notebook_server)
                continue
            pytest.fail(f"{ready!r} never showed ({outcome}).\n{story}")

    yield open_
    opened.close()


def _kernels(server):
    with urllib.request.urlopen(f"{server['url']}/api/kernels?token={server['token']}", timeout=10) as answer:
        return json.load(answer)


def _shut_down_kernels(server):
    try:
        for kernel in _kernels(server):
            request = urllib.request.Request(f"{server['url']}/api/kernels/{kernel['id']}?token={server['token']}",
                                             method="DELETE")
            urllib.request.urlopen(request, timeout=30).close()
    except OSError:
        pass  # a server that is gone has no kernels to end


STALL_SECONDS = 60 * SLOWDOWN  # every kernel idle this long and the page not moving on: Voila stalled


def _wait_for_voila(page, ready, server, started=False):
    """Wait for ``ready`` on a Voila page: "ready", "stalled" or "timeout".

    Before the page has started, Voila has stalled when every kernel stays idle
    while the page says "Executing"; once its cells were started (``started``),
    when every kernel stays idle and ``ready`` still does not show.  A kernel
    the server shows busy but that uses no processor time all that while
    counts as idle (its last "idle" lost on a starved machine).
    """
    deadline = time.monotonic() + PAGE_TIMEOUT / 1000
    idle_since = None
    quiet = (None, time.monotonic())  # (the kernels' processor seconds, since when) while they use none
    # Once started, the start button is enabled again after each cell: a click runs the next one.
    next_cell = page.locator(".kv-start button:not([disabled]), button.kv-start:not([disabled])")
    awaited = page.locator(ready).or_(next_cell) if started else page.locator(ready)
    while time.monotonic() < deadline:
        try:
            awaited.first.wait_for(timeout=5_000)
            if not started or page.locator(ready).count():
                return "ready"
            next_cell.first.click(timeout=5_000)
            idle_since, quiet = None, (None, time.monotonic())
            continue
        except Exception:
            pass
        try:
            executing = started or "Executing" in page.inner_text("body", timeout=5_000)
            idle = all(kernel["execution_state"] == "idle" for kernel in _kernels(server))
        except Exception:
            executing = idle = False
        used = _kernels_cpu_seconds(server["pid"])
        if used is None or quiet[0] is None or used - quiet[0] >= QUIET_CPU_SECONDS:
            quiet = (used, time.monotonic())
        if executing and used is not None and time.monotonic() - quiet[1] > STALL_SECONDS:
            return "stalled"
        if executing and idle:
            idle_since = idle_since or time.monotonic()
            if time.monotonic() - idle_since > STALL_SECONDS:
                return "stalled"
        else:
            idle_since = None
    return "timeout"


# JupyterLab's own application object (exposed by the server option): the
# notebook's panel by its path, its kernel state, and its cells' execution counts.
_LAB_PANEL = "path => [...window.jupyterapp.shell.widgets('main')].find(w => w.context && w.context.path === path)"

_LAB_RUN_ALL = f"""async path => {{
  const panel = ({_LAB_PANEL})(path);
  await panel.context.ready;
  await panel.sessionContext.ready;
  // Not awaited: the command settles only once every cell has run, and a
  // check may need to see what a cell shows while it runs.
  window.jupyterapp.commands.execute('notebook:run-all-cells', {{widgetId: panel.id}});
}}"""

_LAB_STATE = f"""path => {{
  const panel = ({_LAB_PANEL})(path);
  if (!panel) return null;
  const cells = panel.content.widgets.filter(c => c.model.type === 'code');
  // A cell that raised shows an error output: its name and value, else null.
  const raised = cells.map(c => {{
    const outputs = c.model.outputs;
    for (let i = 0; i < outputs.length; i++) {{
      const output = outputs.get(i).toJSON();
      if (output.output_type === 'error') return output.ename + ': ' + output.evalue;
    }}
    return null;
  }});
  return {{kernel: panel.sessionContext.kernelDisplayStatus,
           counts: cells.map(c => c.model.executionCount),
           prompts: cells.map(c => c.promptNode ? c.promptNode.textContent : ''),
           raised: raised}};
}}"""

# The kernel idle this long while cells are left without a count: their requests were lost.
NOTHING_RAN_SECONDS = 30 * SLOWDOWN
# Less processor time than this over that while is no work (a kernel at work gets its share of a core).
QUIET_CPU_SECONDS = 1.0

# From the first code cell without a count (never run, or shown waiting as
# "[*]") to the end of the notebook, run again.
_LAB_RUN_UNRUN = f"""path => {{
  const panel = ({_LAB_PANEL})(path);
  const cells = panel.content.widgets;
  const first = cells.findIndex(c => c.model.type === 'code' && c.model.executionCount === null);
  if (first < 0) return false;
  panel.content.activeCellIndex = first;
  window.jupyterapp.commands.execute('notebook:run-all-below', {{widgetId: panel.id}});
  return true;
}}"""


class CellRaised(AssertionError):
    """A notebook cell of a page raised: the page is wrong, not slow (never run again)."""


def _kernels_cpu_seconds(server_pid):
    """Processor seconds used so far by the server's kernels, their worker processes and
    their ended children; None without /proc."""
    if server_pid is None or not Path("/proc").is_dir():
        return None
    stats = _process_table()
    children = {}
    for pid, fields in stats.items():
        children.setdefault(int(fields[1]), []).append(pid)
    ticks, todo = 0, list(children.get(server_pid, []))
    while todo:
        pid = todo.pop()
        ticks += sum(int(value) for value in stats[pid][11:15])  # utime, stime, cutime, cstime
        todo += children.get(pid, [])
    return ticks / os.sysconf("SC_CLK_TCK")


class _LabProgress:
    """How long a notebook has waited on cells with nothing moving.

    Nothing moves while the front end shows the kernel idle, or while it shows
    it busy but no cell changes and the kernels use no processor time: on a
    starved machine the front end has been seen to show a kernel busy for good
    whose last cell had ended, the cells after it waiting as "[*]".
    """

    def __init__(self, server_pid):
        self.server_pid = server_pid
        self.reset()

    def reset(self):
        self.mark = None  # (cells as shown, kernels' processor seconds, since when, shown idle)

    def still_for(self, state):
        """Seconds the cells of ``state`` have waited with nothing moving (0 when none waits)."""
        if None not in state["counts"]:
            self.reset()
            return 0.0
        idle, now = state["kernel"] == "idle", time.monotonic()
        used = _kernels_cpu_seconds(self.server_pid)
        shown = json.dumps([state["counts"], state["prompts"]])
        if idle:
            moved = self.mark is None or not self.mark[3]
        else:
            moved = (self.mark is None or self.mark[3] or self.mark[0] != shown or used is None
                     or self.mark[1] is None or used - self.mark[1] >= QUIET_CPU_SECONDS)
        if moved:
            self.mark = (shown, used, now, idle)
        return now - self.mark[2]


def _run_cells_in_lab(page, name, ready, server_pid=None):
    """Run every cell of notebook ``name`` with JupyterLab's "Run All Cells" and wait for ``ready``.

    The command goes to the notebook's own panel, whatever holds the keyboard
    focus.  On a starved machine JupyterLab can lose the requests of some
    cells, or a kernel's last "idle": cells stay without a count (shown
    waiting as "[*]", or not at all) while the kernel does nothing.  Whenever
    that lasts, the notebook runs again from the first cell without a count;
    a page that stalls so again with its kernel shown busy is given up (a
    ``TimeoutError``: the check runs again on a fresh page).  A cell that
    raised fails at once.
    """
    page.wait_for_function(f"() => window.jupyterapp && ({_LAB_PANEL})({name!r})", timeout=PAGE_TIMEOUT)
    page.evaluate(_LAB_RUN_ALL, name)
    output = page.locator(f".jp-OutputArea {ready}").first
    deadline, progress, busy_reruns = time.monotonic() + PAGE_TIMEOUT / 1000, _LabProgress(server_pid), 0
    while time.monotonic() < deadline:
        try:
            output.wait_for(timeout=5_000)
            return
        except Exception:
            pass
        state = page.evaluate(_LAB_STATE, name)
        if state is None:
            progress.reset()
            continue
        raised = [(index, error) for index, error in enumerate(state["raised"]) if error]
        if raised:
            raise CellRaised(f"code cell {raised[0][0]} of {name} raised {raised[0][1]}; the notebook: {state}")
        if progress.still_for(state) > NOTHING_RAN_SECONDS:
            shown_busy = state["kernel"] != "idle"
            if shown_busy and busy_reruns:
                raise TimeoutError(f"the kernel of {name} shown busy twice with nothing running; the notebook: {state}")
            busy_reruns += shown_busy
            print(f"\nJupyterLab left cells of {name} unrun with nothing running; ran them again: {state}")
            warnings.warn(f"JupyterLab left cells of {name} unrun with nothing running "
                          f"(the kernel shown {state['kernel']}); they ran again.")
            page.evaluate(_LAB_RUN_UNRUN, name)
            progress.reset()
    raise TimeoutError(f"{ready!r} never showed; the notebook: {page.evaluate(_LAB_STATE, name)}")


@pytest.fixture
def open_lab(notebook_server, browser, request, screenshots):
    """Open ``cells`` as a notebook in JupyterLab and run them; returns the page once
    ``ready`` shows in the cells' outputs (``init_script``: JavaScript run in the page first)."""
    opened = _OpenedPages(notebook_server, browser, request, screenshots)

    def open_(cells, ready, init_script=None):
        name, page = opened.new("lab-", cells)
        if init_script is not None:  # runs in the page before JupyterLab's own scripts
            page.add_init_script(init_script)
        # "reset": a fresh workspace, without the notebooks an earlier test left open.
        page.goto(f"{notebook_server['url']}/lab/tree/{name}?reset&token={notebook_server['token']}",
                  timeout=PAGE_TIMEOUT)
        try:
            page.locator(".jp-Notebook .jp-Cell").first.wait_for(timeout=PAGE_TIMEOUT)
            _run_cells_in_lab(page, name, ready, notebook_server["pid"])
        except CellRaised as exc:
            page.screenshot(path=str(screenshots / f"FAILED-{name}.png"), full_page=True)
            pytest.fail(f"JupyterLab: {exc}\n" + describe_page(page, notebook_server["root"], notebook_server["pid"]))
        except Exception as exc:
            page.screenshot(path=str(screenshots / f"FAILED-{name}.png"), full_page=True)
            pytest.fail(f"{ready!r} never showed in JupyterLab: {exc}\n" + describe_page(page, notebook_server["root"], notebook_server["pid"]))
        return page

    yield open_
    opened.close()


def figure_sources(page, scope=".widget-output"):
    """The sources of the figures shown under ``scope``, in page order."""
    return page.evaluate("scope => Array.from(document.querySelectorAll(scope + ' img')).map(i => i.src)", scope)


def wait_for_new_figures(page, before, scope=".widget-output", settle_ms=1500, every=False):
    """Wait until the figures under ``scope`` differ from ``before``, as many as before,
    and have stayed so for ``settle_ms``; return them.  With ``every``, each figure
    must differ from the one in its place: views that redraw one after the other
    (the second one still computing) show a changed first figure beside the old second.

    A redrawn view is first cleared, and the front end may show its output in steps:
    waiting on "different" alone can catch a passing state.  ``before`` must hold a
    figure: nothing to compare with (read while the view was cleared) would
    never change into "as many as before".
    """
    assert before, f"no figure under {scope!r} to compare the redrawn view with"
    page.wait_for_function("""([scope, before, settle, every]) => {
        const now = Array.from(document.querySelectorAll(scope + ' img')).map(i => i.src), key = now.join("|");
        if (window.__kvFigures !== key) { window.__kvFigures = key; window.__kvSince = Date.now(); return false; }
        const changed = every ? now.every((src, i) => src !== before[i]) : key !== before.join("|");
        return now.length === before.length && changed && Date.now() - window.__kvSince > settle;
    }""", arg=[scope, before, settle_ms, every], polling=250)
    return figure_sources(page, scope)


def mark_shown(locator):
    """Mark the elements ``locator`` matches now: ``fresh(locator)`` then matches only those shown later.

    A view drawn again may show the same text, the same number of rows or
    figures, or a label its previous page had too: a wait on content alone
    can pass on the earlier state.  The front end draws every new output (a
    message, a table, a figure, a page of a card) in new elements, which
    carry no mark.
    """
    locator.evaluate_all("elements => elements.forEach(e => e.setAttribute('data-kv-seen', ''))")


def fresh(locator):
    """``locator`` narrowed to the elements shown since ``mark_shown`` marked the earlier ones."""
    return locator.and_(locator.page.locator(":not([data-kv-seen])"))


def show_page(page, tab_button, scope=".inner-padding"):
    """Click a card's tab button and wait until the card shows the chosen page anew.

    The card draws the chosen page in a new area; until that lands, the
    previous page (with its figures, tables and labels) is still the one shown.
    """
    mark_shown(page.locator(scope))
    tab_button.click()
    fresh(page.locator(scope)).first.wait_for()
