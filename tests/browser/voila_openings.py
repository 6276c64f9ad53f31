"""How often Voila draws every card of the nine-card notebook on a busy core.

A notebook server (with its kernels) and a busy loop run pinned to one core;
Chromium opens the nine-card notebook in Voila again and again, each time in
a fresh kernel (with ``--browser-core``, Chromium itself is pinned to a core
too, the busy one if so given), and every opening is told as

- "whole": every card drawn, no widget drawn as an error;
- "errors": a widget drawn as "Error displaying widget" (the page's console quoted);
- "undrawn": the notebook ran, but a card was not drawn two minutes later;
- "stalled": the notebook never finished running ("Executing k of n").

Run from the repository's root, with the package's source on the path::

    PYTHONPATH=src python tests/browser/voila_openings.py --openings 10 --core 3
    PYTHONPATH=src python tests/browser/voila_openings.py --openings 10 --core 3 --browser-core 3
"""

import argparse
import collections
import importlib.util
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

# What each card shows once drawn: (card, CSS selector, text the element shows; None: any).
NINE_CARDS = [("summary", ".data-summary-tab", None),
              ("prepare", ".kv-notification span", "Default Data Preparation Done"),
              ("feature select", ".widget-toggle-button", "Conditional Independence"),
              ("eda", "h4", "Multivariate:"), ("train", "h4", "Choose Model"),
              ("segmented", ".widget-toggle-button", "Distribution"),
              ("fairness", ".widget-toggle-button", "Binning"),
              ("fairness comparison", ".widget-toggle-button", "Segment"),
              ("diagnose", ".widget-toggle-button", "FrailZone")]

# The cards not (yet) drawn, and whether any widget is drawn as "Error displaying widget".
UNDRAWN = """cards => [cards.filter(([name, selector, text]) => ![...document.querySelectorAll(selector)].some(
    el => text === null || (el.textContent || "").trim() === text)
  ).map(([name]) => name),
  Boolean(document.querySelector(".jupyter-widgets-error-widget"))
  || document.body.innerText.includes("Error displaying widget")]"""


def _nine_card_cells():
    path = Path(__file__).resolve().parents[1] / "dashboard" / "page_models.py"
    location = importlib.util.spec_from_file_location("_kelvra_page_models_of_openings", path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module.NINE_CARD_CELLS


def _notebook(cells):
    return {"nbformat": 4, "nbformat_minor": 5, "metadata": {"kernelspec": {
        "name": "python3", "display_name": "Python 3", "language": "python"}},
        "cells": [{"cell_type": "code", "id": f"c{index}", "metadata": {}, "execution_count": None,
                   "outputs": [], "source": source} for index, source in enumerate(cells)]}


def _lab_server():
    path = Path(__file__).resolve().parent / "lab_server.py"
    location = importlib.util.spec_from_file_location("_kelvra_lab_server_of_openings", path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def _api(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(request, timeout=30) as answer:
        body = answer.read()
    return json.loads(body) if body else None


def _start_server(root, core):
    token = secrets.token_hex(16)
    env = dict(os.environ, JUPYTER_CONFIG_DIR=str(root / ".config"), IPYTHONDIR=str(root / ".ipython"),
               JUPYTER_RUNTIME_DIR=tempfile.mkdtemp(prefix="kv-vo-"))
    env.pop("MPLBACKEND", None)
    # The kernels run in the notebooks' folder: a relative entry (``PYTHONPATH=src``) would
    # leave them the installed package instead of these sources.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(entry)
                                        for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry)
    process, url = _lab_server().start_lab_server(
        lambda port: ["taskset", "-c", str(core), sys.executable, "-m", "jupyterlab", "--no-browser",
                      f"--ServerApp.port={port}", "--ServerApp.ip=127.0.0.1", "--ServerApp.port_retries=0",
                      "--KernelManager.transport=ipc", f"--IdentityProvider.token={token}",
                      f"--ServerApp.root_dir={root}", "--ServerApp.allow_root=True",
                      "--ServerApp.terminals_enabled=False"],
        token=token, env=env, cwd=root, log_path=root / "server.log", timeout=300)
    return process, url, token


def _shut_down_kernels(url, token):
    for kernel in _api(f"{url}/api/kernels?token={token}"):
        _api(f"{url}/api/kernels/{kernel['id']}?token={token}", method="DELETE")


def _pinned_browser(chromium, core, folder):
    """An executable that starts ``chromium`` pinned to ``core``: every process it starts stays there."""
    launcher = folder / "chromium-on-core"
    launcher.write_text(f'#!/bin/sh\nexec taskset -c {int(core)} "{chromium}" "$@"\n')
    launcher.chmod(0o755)
    return str(launcher)


def open_once(browser, url, token, ready_seconds=300, draw_seconds=120):
    """One opening of the notebook: (outcome, cards not drawn, the console's widget errors)."""
    page = browser.new_page(viewport={"width": 1400, "height": 1000})
    console = []
    page.on("console", lambda message: console.append(f"{message.type}: {message.text}"))
    page.on("pageerror", lambda error: console.append(f"pageerror: {error}"))
    try:
        page.goto(f"{url}/voila/render/nine.ipynb?token={token}", wait_until="commit", timeout=ready_seconds * 1000)
        try:
            page.wait_for_selector("text=nine cards open", timeout=ready_seconds * 1000)
        except Exception:
            # Where the notebook stopped: Voila's "Executing k of n" line.
            shown = page.evaluate("() => document.body.innerText.match(/Executing[^\\n]*/) || []")
            return "stalled", None, list(shown)
        deadline = time.monotonic() + draw_seconds
        while True:
            undrawn, error = page.evaluate(UNDRAWN, NINE_CARDS)
            errors = [line for line in console if line.startswith(("error", "pageerror"))
                      and "ERR_NAME_NOT_RESOLVED" not in line]
            if error:
                return "errors", undrawn, errors
            if not undrawn:
                return "whole", [], errors
            if time.monotonic() > deadline:
                return "undrawn", undrawn, errors
            page.wait_for_timeout(1000)
    finally:
        page.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--openings", type=int, default=10)
    parser.add_argument("--core", type=int, default=0, help="the core of the server, its kernels and the busy loop")
    parser.add_argument("--ready-seconds", type=int, default=300,
                        help="how long the notebook may take to run before the opening counts as stalled")
    parser.add_argument("--browser-core", type=int, default=None,
                        help="the core Chromium runs on (by default it may run on any core)")
    args = parser.parse_args()
    from playwright.sync_api import sync_playwright

    root = Path(tempfile.mkdtemp(prefix="kv-voila-openings-"))
    (root / "nine.ipynb").write_text(json.dumps(_notebook(_nine_card_cells())))
    busy = subprocess.Popen(["taskset", "-c", str(args.core), sys.executable, "-c", "while True: pass"])
    server, url, token = _start_server(root, args.core)
    outcomes = collections.Counter()
    try:
        with sync_playwright() as playwright:
            chromium = os.environ.get("KELVRA_CHROMIUM") or shutil.which("chromium")
            if args.browser_core is not None:
                chromium = _pinned_browser(chromium, args.browser_core, root)
            browser = playwright.chromium.launch(executable_path=chromium)
            for opening in range(1, args.openings + 1):
                started = time.monotonic()
                outcome, undrawn, errors = open_once(browser, url, token, ready_seconds=args.ready_seconds)
                outcomes[outcome] += 1
                print(f"opening {opening}: {outcome} in {time.monotonic() - started:.0f} s"
                      + (f"; cards not drawn: {undrawn}" if undrawn else "")
                      + (f"; console: {errors[:3]}" if errors else ""), flush=True)
                _shut_down_kernels(url, token)
            browser.close()
    finally:
        for process in (busy, server):
            process.terminate()
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                # A server still shutting its kernels down is not left running.
                process.kill()
                process.wait(20)
    print(f"{outcomes['whole']} of {args.openings} openings drew every card: {dict(outcomes)}")


if __name__ == "__main__":
    main()
