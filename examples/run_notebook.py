"""Build a notebook from a percent-format script, execute it headless, write HTML.

    python examples/run_notebook.py examples/quickstart.py examples/quickstart.html

Cells are separated by lines starting with ``# %%``; ``# %% [markdown]`` cells
hold markdown written as comment lines.
"""

import sys
from pathlib import Path

import nbformat
from nbclient import NotebookClient
from nbconvert import HTMLExporter


def script_to_notebook(text):
    cells, kind, lines = [], None, []

    def flush():
        body = "\n".join(lines).strip("\n")
        if kind == "markdown":
            body = "\n".join(line[2:] if line.startswith("# ") else line.lstrip("#") for line in body.splitlines())
            cells.append(nbformat.v4.new_markdown_cell(body))
        elif kind == "code" and body.strip():
            cells.append(nbformat.v4.new_code_cell(body))

    for line in text.splitlines():
        if line.startswith("# %%"):
            flush()
            kind, lines = ("markdown" if "[markdown]" in line else "code"), []
        elif kind is not None:
            lines.append(line)
    flush()
    return nbformat.v4.new_notebook(cells=cells)


def main(source, target):
    notebook = script_to_notebook(Path(source).read_text())
    NotebookClient(notebook, timeout=1200, kernel_name="python3",
                   resources={"metadata": {"path": str(Path(source).parent)}}).execute()
    nbformat.write(notebook, Path(target).with_suffix(".ipynb"))
    html, _ = HTMLExporter().from_notebook_node(notebook)
    Path(target).write_text(html)
    print(f"executed {source} -> {target}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: run_notebook.py SCRIPT.py OUTPUT.html")
    main(sys.argv[1], sys.argv[2])
