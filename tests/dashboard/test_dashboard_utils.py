"""Notebook helpers and the stylesheet setting."""

import sys
import types

import pytest

from kelvra.dashboard import utils
from kelvra.exceptions import KelvraError


class _ColabOutput:
    def __init__(self, fail=False):
        self.calls, self.fail = [], fail

    def eval_js(self, script):
        self.calls.append(script)
        if self.fail:
            raise RuntimeError("no frame")


@pytest.fixture
def fake_colab(monkeypatch):
    def install(fail=False):
        output = _ColabOutput(fail)
        colab = types.ModuleType("google.colab")
        colab.output = output
        google = types.ModuleType("google")
        google.colab = colab
        monkeypatch.setitem(sys.modules, "google", google)
        monkeypatch.setitem(sys.modules, "google.colab", colab)
        return output
    return install


@pytest.mark.parametrize("platform", ["Colab", "jupyter", "", None, 3])
def test_colab_helper_is_a_silent_no_op_elsewhere(platform, fake_colab, capsys):
    output = fake_colab()
    assert utils.expand_colab_cell_height(platform) is None
    assert output.calls == [] and capsys.readouterr() == ("", "")


def test_colab_helper_acts_in_colab_and_never_raises(fake_colab):
    output = fake_colab()
    utils.expand_colab_cell_height("colab")
    assert len(output.calls) == 1
    failing = fake_colab(fail=True)
    utils.expand_colab_cell_height("colab")
    assert len(failing.calls) == 1


def test_colab_helper_without_colab(monkeypatch):
    monkeypatch.setitem(sys.modules, "google.colab", None)
    assert utils.expand_colab_cell_height("colab") is None


@pytest.mark.parametrize("shell_name, expected", [("ZMQInteractiveShell", True),
                                                  ("TerminalInteractiveShell", False), (None, False)])
def test_is_jupyter_notebook(monkeypatch, shell_name, expected):
    import IPython

    shell = None if shell_name is None else type(shell_name, (), {})()
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    monkeypatch.delitem(sys.modules, "google.colab", raising=False)
    assert utils.is_jupyter_notebook() is expected


def test_expand_notebook_scroll_shows_a_style_without_script(monkeypatch):
    shown = []
    import IPython.display

    monkeypatch.setattr(IPython.display, "display", shown.append)
    utils.expand_notebook_scroll()
    assert len(shown) == 1
    text = shown[0].data
    assert "<style>" in text and "<script" not in text


def test_stylesheet_setting_is_off_by_default_https_or_local_and_escaped():
    try:
        # Nothing is fetched from another machine unless the user asks for it.
        assert utils.stylesheet_link() == ""
        utils.set_stylesheet("https://cdn.example/fa.css", integrity="sha384-abc")
        link = utils.stylesheet_link()
        assert link == ('<link rel="stylesheet" href="https://cdn.example/fa.css" integrity="sha384-abc"'
                        ' crossorigin="anonymous"/>')
        utils.set_stylesheet('https://cdn.example/fa.css?a="x"&b=<y>')
        link = utils.stylesheet_link()
        assert '"x"' not in link and "<y>" not in link and "integrity" not in link
        utils.set_stylesheet("/files/font-awesome.min.css")
        assert utils.stylesheet_link() == '<link rel="stylesheet" href="/files/font-awesome.min.css"/>'
        utils.set_stylesheet("")
        assert utils.stylesheet_link() == ""
        for bad in ["//cdn.example/fa.css", "http://cdn.example/fa.css", "javascript:alert(1)", "/\\cdn.example/x",
                    " //cdn.example/x", "files/a b.css", 3]:
            with pytest.raises(KelvraError):
                utils.set_stylesheet(bad)
    finally:
        utils.set_stylesheet()
    assert utils.stylesheet_link() == ""


def test_importing_the_helpers_builds_and_shows_nothing():
    import subprocess

    code = ("import ipywidgets, IPython.display as d\n"
            "d.display = lambda *a, **k: (_ for _ in ()).throw(SystemExit('displayed'))\n"
            "before = len(ipywidgets.Widget.widgets)\n"
            "import kelvra.dashboard.utils, kelvra.dashboard.component, kelvra.dashboard.records_board\n"
            "assert len(ipywidgets.Widget.widgets) == before, 'widget built'\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert done.returncode == 0, done.stderr
