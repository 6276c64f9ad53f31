"""Drawings of scikit-learn tree structures, from any node and to any depth.

scikit-learn's own ``plot_tree`` starts at the root only; these draw the
subtree below a chosen node, or the nodes a sample's decision path touches.
A split node reads "feature <= threshold" (the tree sends a row left when its
value is at or below the threshold); with the data's units a categorical split
names the categories sent left, "feature in {a, b}". A threshold is written
with four significant digits, or as many more as it takes to send the rows it
is read on the way the tree does (``split_bounds``). A leaf shows its value: the prediction
of a regression tree, the class-1 fraction of a classification tree.
"""

import numpy as np

from ..utils.figures import new_figure, show_figure
from ..utils.original_units import categories_between, categories_text, held_bounds, original_values
from ._interpret_plots import cut_text, rows_below, value_text

_PATH_COLOR = "#ff7f0e"
_NODE_COLOR = "#dbe9f6"
# Sized to its content, a diagram leaves this gap between two neighbouring node
# boxes, and this much height per level (a box holds four lines of 8 pt text).
_BOX_GAP_PX = 24
_LEVEL_PX = 90
# The largest figure side the dispatchers accept (5,000 px at 100 dpi).
_LARGEST_SIDE_IN = 50


def subtree_nodes(tree, root, depth):
    """Node ids of the subtree below ``root`` down to ``depth`` levels (root counts as level 1), in drawing order."""
    left, right = tree.children_left, tree.children_right
    nodes, frontier = [], [(int(root), 1)]
    while frontier:
        node, level = frontier.pop(0)
        nodes.append(node)
        if level < depth and left[node] != -1:
            frontier.append((int(left[node]), level + 1))
            frontier.append((int(right[node]), level + 1))
    return nodes


def drawn_levels(tree, nodes, root):
    """How many levels the ``nodes`` of a subtree below ``root`` span (root counts as level 1)."""
    left, right = tree.children_left, tree.children_right
    drawn, level, frontier = set(int(n) for n in nodes), 0, [int(root)]
    while frontier:
        level += 1
        frontier = [int(c) for n in frontier for c in (left[n], right[n]) if c != -1 and int(c) in drawn]
    return level


def node_value_text(tree, node, classifier, positive=None):
    """A node's value; a classifier's as the share of class 1, named ``positive`` (its code and label: 1 ("yes"))
    where given."""
    value = np.asarray(tree.value[node])
    if classifier:
        fractions = value[0] / value[0].sum() if value[0].sum() > 0 else value[0]
        return f"P(class {positive or 1}) = {fractions[-1]:.3f}"
    if value.shape[0] == 1:
        return f"value = {value[0, 0]:.4g}"
    return "value = [" + ", ".join(f"{v:.3g}" for v in value[:, 0]) + "]"


def _feature_name(feature_names, j):
    return feature_names[j] if 0 <= j < len(feature_names) else f"X{j}"


def split_bounds(tree, nodes, feature_names, scaler, rows):
    """{node: (threshold, text)} of the numerical splits among ``nodes``, in the figure's units.

    The tree sends a row left when its model-scale value, in single precision
    as the tree reads it, is at most the node's threshold. With a ``scaler``
    the threshold is mapped back to the data's units; where float rounding
    would put a row of ``rows`` on the other side of it, it is the decimal
    that parts those rows as the tree does. The text is what the figure
    writes: the threshold to four significant digits, or to as many more as it
    takes to part the rows the same way. ``rows``: the model-scale rows the
    tree is read on (n x features); without them the text is None (the
    figure then writes four significant digits).
    A categorical split in the data's units names its categories instead and is
    left out.
    """
    out = {}
    for node in dict.fromkeys(int(n) for n in nodes):
        if tree.children_left[node] == -1:
            continue
        j = int(tree.feature[node])
        name = _feature_name(feature_names, j)
        threshold = float(tree.threshold[node])
        if scaler is not None and scaler(name, np.array([threshold]))[1] == "categorical":
            continue
        if rows is None or not 0 <= j < np.shape(rows)[1]:
            shown = threshold if scaler is None else float(original_values(scaler, name, [threshold])[0])
            out[node] = (shown, None)
            continue
        column = np.asarray(rows, dtype=float)[:, j]
        read = np.sort(column.astype(np.float32).astype(float))
        units = np.sort(column if scaler is None else original_values(scaler, name, column))
        left = int(np.searchsorted(read, threshold, side="right"))

        def parts(value):
            return rows_below(units, value, True) == left

        if scaler is None:
            shown = threshold
        else:
            shown = float(original_values(scaler, name, [threshold])[0])
            if not parts(shown):
                shown = float(held_bounds(scaler, name, [threshold], read, [True], units=units)[0])
        out[node] = (shown, cut_text(shown, parts))
    return out


def split_text(tree, node, feature_names, scaler, bounds=None):
    """"age <= 0.2339" on the model's scale; with a ``scaler`` "age <= 32.5", or "education in {a, b}" for
    a categorical feature (the categories whose codes go left). ``bounds``: ``split_bounds``' answer, whose
    text is written where it has the node."""
    j = int(tree.feature[node])
    name = _feature_name(feature_names, j)
    threshold = float(tree.threshold[node])
    if bounds is not None and bounds.get(node, (None, None))[1] is not None:
        return f"{name} <= {bounds[node][1]}"
    if scaler is not None:
        labels, kind = scaler(name, np.array([threshold]))
        if kind == "categorical":
            return f"{name} in {categories_text(categories_between(scaler, name, 0, threshold))}"
        return f"{name} <= {value_text(float(np.ravel(labels)[0]))}"
    return f"{name} <= {threshold:.4g}"


def _content_size(fig, boxes, x_span, y_span):
    """Inches that hold the drawn boxes side by side without overlap, and no wider.

    A narrow diagram (a few levels) then fits the page it is shown on with its
    root in view, where a fixed wide canvas would open on blank space; a deep
    one grows with its leaves, its texts still legible.
    """
    renderer = fig.canvas.get_renderer()
    widest = max(box.get_window_extent(renderer).width for box in boxes)
    # A box's rounded frame pads its text by 0.3 of the font size on each side.
    step_px = widest + 2 * 0.3 * 8 * fig.dpi / 72 + _BOX_GAP_PX
    width = x_span * step_px / fig.dpi
    height = y_span * _LEVEL_PX / fig.dpi + 0.6
    return min(max(width, 4.0), _LARGEST_SIDE_IN), min(max(height, 2.0), _LARGEST_SIDE_IN)


def draw_nodes(tree, nodes, feature_names, classifier, scaler, figsize, highlighted=(), title="", rows=None,
               positive=None):
    """Draw the given nodes of one tree (each with its parent among them linked), return the figure.

    With ``figsize`` None the figure is as wide as its leaves' boxes need side by side. ``rows``: the
    model-scale rows whose sides the thresholds are written to keep (``split_bounds``); ``positive``: a
    classifier's class 1 in words (``node_value_text``)."""
    bounds = split_bounds(tree, nodes, feature_names, scaler, rows)
    nodes = list(dict.fromkeys(int(n) for n in nodes))
    chosen = set(nodes)
    left, right = tree.children_left, tree.children_right
    parent = {}
    for node in nodes:
        for child in (left[node], right[node]):
            if child in chosen:
                parent[int(child)] = node
    roots = [n for n in nodes if n not in parent]

    # Leaves of the drawn forest take consecutive x positions; a parent sits above its children's middle.
    positions, next_x = {}, [0.0]

    def place(node, level):
        children = [int(c) for c in (left[node], right[node]) if c in chosen]
        if not children:
            positions[node] = (next_x[0], -level)
            next_x[0] += 1.0
            return
        for child in children:
            place(child, level + 1)
        xs = [positions[c][0] for c in children]
        positions[node] = ((min(xs) + max(xs)) / 2, -level)

    for root in roots:
        place(root, 0)

    fig, ax = new_figure(figsize or (8, 6))
    for child, par in parent.items():
        (x0, y0), (x1, y1) = positions[par], positions[child]
        on_path = child in highlighted and par in highlighted
        ax.plot([x0, x1], [y0, y1], color=_PATH_COLOR if on_path else "grey", linewidth=2 if on_path else 1,
                zorder=1)
        ax.text((x0 + x1) / 2, (y0 + y1) / 2, "yes" if child == left[par] else "no", fontsize=8,
                ha="center", va="center", color="grey")
    boxes = []
    for node in nodes:
        x, y = positions[node]
        lines = [f"#{node}"]
        if left[node] != -1:
            lines.append(split_text(tree, node, feature_names, scaler, bounds))
        lines.append(node_value_text(tree, node, classifier, positive))
        lines.append(f"samples = {int(tree.n_node_samples[node])}")
        boxes.append(ax.text(x, y, "\n".join(lines), ha="center", va="center", fontsize=8, zorder=2,
                             bbox={"boxstyle": "round",
                                   "facecolor": _PATH_COLOR if node in highlighted else _NODE_COLOR,
                                   "alpha": 0.9}))
    xs = [p[0] for p in positions.values()] or [0.0]
    ys = [p[1] for p in positions.values()] or [0.0]
    ax.set_xlim(min(xs) - 0.7, max(xs) + 0.7)
    ax.set_ylim(min(ys) - 0.7, max(ys) + 0.7)
    if figsize is None and boxes:
        fig.set_size_inches(_content_size(fig, boxes, max(xs) - min(xs) + 1.4, max(ys) - min(ys) + 1.4))
    ax.axis("off")
    if title:
        ax.set_title(title, fontsize=15)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig
