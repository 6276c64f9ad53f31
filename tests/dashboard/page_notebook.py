"""Run a notebook's cells in a fresh kernel through nbclient, the executor Voila uses.

Voila's executor stands in for a front end while it runs a notebook: for an
``ipywidgets.Output`` that captures, it sends the area's outputs back to the
kernel.  ``run_notebook`` counts those sends, by the cell that was running.
"""

from pathlib import Path

import pytest

import kelvra


def run_notebook(cells, monkeypatch):
    """Run ``cells`` in a fresh kernel with the package on its path; (the notebook run, [(index of the cell
    that ran, message type) of every output sync the executor sent back])."""
    # Imported here, not at collection: nbformat's schema validator builds its grammars on import, seconds of
    # processor time that every test worker would spend, where one worker runs these checks.
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    from nbclient import output_widget

    sent, running = [], [None]
    publish = output_widget.OutputWidget._publish_msg

    def counted(self, msg_type, *args, **kwargs):
        sent.append((running[0], msg_type))
        return publish(self, msg_type, *args, **kwargs)

    def started(cell, cell_index):
        running[0] = cell_index

    monkeypatch.setattr(output_widget.OutputWidget, "_publish_msg", counted)
    monkeypatch.setenv("PYTHONPATH", str(Path(kelvra.__file__).resolve().parents[1]))
    monkeypatch.delenv("MPLBACKEND", raising=False)
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(source) for source in cells])
    nbclient.NotebookClient(notebook, timeout=300, kernel_name="python3", on_cell_start=started).execute()
    return notebook, sent
