"""A classification target's classes by their codes and by the labels the target holds.

The target is encoded 0 and 1 in the sorted order of its labels: with the
labels "approved" and "denied", class 1 is "denied".  Every view that names a
class names its label beside its code, and every option that asks for a class
takes the label as well as the code.
"""

import numbers

import numpy as np


def _plain(label):
    return label.item() if isinstance(label, np.generic) else label


def _is_code_itself(label, code):
    """Whether a label reads as its own code (a 0/1 target): then the code alone names the class."""
    label = _plain(label)
    return (isinstance(label, numbers.Number) and not isinstance(label, bool)
            and float(label) == float(code))


def class_name(classes, code):
    """The class of ``code`` (0 or 1) in words: ``1 ("Yes")`` for a text label, ``1`` where the label is 1.

    ``classes``: the target's labels in code order, or None (no labels known).
    """
    code = int(code)
    if classes is None or not 0 <= code < len(classes) or _is_code_itself(classes[code], code):
        return str(code)
    label = _plain(classes[code])
    return f'{code} ("{label}")' if isinstance(label, str) else f"{code} (target value {label})"


def class_code(classes, value):
    """The code (0 or 1) of ``value`` given as a code or as one of the target's labels; None when it is neither.

    A code is read first: with the labels 1 and 2, the value 1 is class 1 (the label 2).
    """
    value = _plain(value)
    if not isinstance(value, (str, numbers.Number)):
        return None  # a list, an array, a dict...: no class (the option's check says what it takes)
    if isinstance(value, numbers.Integral) and not isinstance(value, bool) and value in (0, 1):
        return int(value)
    if isinstance(value, float) and value in (0.0, 1.0):
        return int(value)
    if classes is None:
        return None
    for code, label in enumerate(classes):
        label = _plain(label)
        # The same kind of value: the text "1" is no label 1, nor True a label 1.
        if (isinstance(label, str) == isinstance(value, str) and isinstance(label, bool) == isinstance(value, bool)
                and label == value):
            return code
    return None


def class_choices(classes):
    """What an option asking for a class takes: the codes 0 and 1, then the labels that are not codes."""
    labels = [] if classes is None else [_plain(label) for code, label in enumerate(classes)
                                         if not _is_code_itself(label, code) and class_code(None, label) is None]
    return [0, 1] + labels





def asked_class(dataset, value):
    """An option's class as its code when it names one of a classification target's classes; else as given."""
    if value is None or getattr(dataset, "task_type", None) != "classification":
        return value
    code = dataset.class_code(value)
    return value if code is None else code


def class_options(dataset):
    """The values an option asking for a class takes on this dataset (a regression's 0 and 1: lower, higher)."""
    if getattr(dataset, "task_type", None) != "classification":
        return [0, 1]
    return dataset.class_choices()


def class_namer(dataset):
    """The dataset's ``class_name`` for a classification target; None otherwise (a class is its code)."""
    if getattr(dataset, "task_type", None) != "classification" or not hasattr(dataset, "class_name"):
        return None
    return dataset.class_name
__all__ = ["asked_class", "class_choices", "class_code", "class_name", "class_namer", "class_options"]
