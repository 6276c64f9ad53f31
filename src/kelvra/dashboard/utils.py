"""Notebook helpers shared by the dashboards, and the icon stylesheet setting.

Importing this module builds no widget and displays nothing: panel modules bind
these names at import time.
"""

import html
import sys
from urllib.parse import urlsplit

from ..exceptions import KelvraError

# Where the dashboards load the Font Awesome 4.7.0 stylesheet from.  The icons
# of ipywidgets buttons come with the widget library's own front end; the link
# only completes them on front ends that lack the font, so no control depends
# on it (icon buttons also carry a tooltip).  The address is absolute https: a
# protocol-relative one would follow an http:// notebook page to a third party
# without transport security.
_FONT_AWESOME_PATH = "/font-awesome/4.7.0/css/font-awesome.min.css"
_DEFAULT_STYLESHEET = {
    "url": "https://maxcdn.bootstrapcdn.com" + _FONT_AWESOME_PATH,
    # Subresource integrity of the published 4.7.0 file at that address.
    "integrity": "sha384-wvfXpqpZZVQGK6TAh5PVlGOfQNHSoD2xbE+QkPxCAFlNEevoEH3Sl0sibVcOQVnN",
}
_stylesheet = dict(_DEFAULT_STYLESHEET)


def set_stylesheet(url=None, integrity=None):
    """Choose where the icon stylesheet comes from; no argument restores the default.

    ``url`` must be an absolute https:// address.  ``integrity`` is an optional
    subresource-integrity value ("sha384-...") that the browser checks.
    """
    if url is None:
        _stylesheet.clear()
        _stylesheet.update(_DEFAULT_STYLESHEET)
        return
    if not isinstance(url, str):
        raise KelvraError("url should be a string.")
    parts = urlsplit(url)
    if parts.scheme != "https" or not parts.netloc:
        raise KelvraError("url should be an absolute https:// address.")
    if integrity is not None and not isinstance(integrity, str):
        raise KelvraError("integrity should be a string.")
    _stylesheet.clear()
    _stylesheet.update({"url": url, "integrity": integrity})


def stylesheet_link():
    """The HTML ``<link>`` element of the icon stylesheet, attributes escaped."""
    attributes = f'rel="stylesheet" href="{html.escape(_stylesheet["url"], quote=True)}"'
    if _stylesheet.get("integrity"):
        attributes += (f' integrity="{html.escape(_stylesheet["integrity"], quote=True)}"'
                       ' crossorigin="anonymous"')
    return f"<link {attributes}/>"


def chosen_stylesheet_link():
    """The icon stylesheet link only when ``set_stylesheet`` chose an address, else "".

    For pages that show no icon of their own: they never make the browser
    fetch the public default from outside the machine, yet still load a copy
    that the user pointed the setting at.
    """
    if _stylesheet.get("url") == _DEFAULT_STYLESHEET["url"]:
        return ""
    return stylesheet_link()


def expand_colab_cell_height(platform):
    """Let a Colab output cell grow with its dashboard; a silent no-op elsewhere.

    Any value is accepted and the result is None.  Panel constructors call
    this, so nothing here may raise: the Colab module is imported and used
    under one guard.
    """
    if platform != "colab":
        return None
    try:
        from google.colab import output

        output.eval_js("google.colab.output.setIframeHeight(0, true, {maxHeight: 5000})")
    except Exception:
        # Not Colab after all, or a Colab without that call: the page still works.
        pass
    return None


def is_jupyter_notebook():
    """True inside a Jupyter kernel (Notebook, JupyterLab, Voila) outside Colab."""
    if "google.colab" in sys.modules:
        return False
    try:
        from IPython import get_ipython
    except ImportError:
        return False
    shell = get_ipython()
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"


# Long dashboards must not collapse into a small scroll box: the classic
# notebook's auto-scroll and JupyterLab's "scrolled outputs" are lifted.  Plain
# CSS, no script.
_NO_SCROLL_STYLE = (
    "<style>"
    "div.output_scroll{height:auto !important;box-shadow:none !important;}"
    ".jp-CodeCell.jp-mod-outputsScrolled .jp-Cell-outputArea"
    "{max-height:none !important;overflow-y:visible !important;}"
    "</style>"
)


def expand_notebook_scroll():
    """Show a stylesheet that keeps tall outputs at full height in Jupyter."""
    from IPython.display import HTML, display

    display(HTML(_NO_SCROLL_STYLE))


__all__ = ["chosen_stylesheet_link", "expand_colab_cell_height", "expand_notebook_scroll", "is_jupyter_notebook",
           "set_stylesheet", "stylesheet_link"]
