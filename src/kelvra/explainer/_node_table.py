"""Trees given each with its own node numbers, joined into the one node table the tree SHAP engine reads."""

import numpy as np


def join_trees(trees):
    """One node table of trees given each with its own node numbers (root 0, leaves' children -1).

    None when a child is not numbered after its parent: the engine walks each
    tree from its root in that order.
    """
    if not trees:
        return None
    sizes = np.array([len(tree["feature"]) for tree in trees], dtype=np.int64)
    roots = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
    shift = np.repeat(roots, sizes)
    table = {name: np.concatenate([tree[name] for tree in trees])
             for name in ("feature", "threshold", "missing_left", "left", "right", "value")}
    split = table["feature"] >= 0
    own = np.arange(len(split)) - shift
    if np.any(split & ((table["left"] <= own) | (table["right"] <= own))):
        return None
    for side in ("left", "right"):
        table[side] = np.where(split, table[side] + shift, -1).astype(np.int64)
    table["feature"] = np.where(split, table["feature"], -1).astype(np.int64)
    table["threshold"] = np.ascontiguousarray(table["threshold"], dtype=float)
    table["missing_left"] = np.ascontiguousarray(table["missing_left"], dtype=np.uint8)
    table["value"] = np.ascontiguousarray(table["value"], dtype=float)
    table["roots"] = roots
    return table
