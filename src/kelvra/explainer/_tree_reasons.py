"""Why a tree model goes the permutation way instead of the tree engine, in the sentence the result shows."""

CATEGORICAL_NOTE = "The tree engine does not read categorical splits."


class TreeNotRead(Exception):
    """A tree model whose trees the engine's table cannot hold; the message is the sentence shown."""


def classes_note(model, n_classes=None):
    """The sentence for a classifier of more than two classes (one tree per class and round)."""
    classes = getattr(model, "classes_", None)
    count = len(classes) if classes is not None else n_classes
    if count is None:
        return "The tree engine reads one score per row; this model's trees score several."
    return f"The tree engine reads one score per row; this model's trees score each of its {count} classes."
