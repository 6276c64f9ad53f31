"""The original-scale table of the rows a fairness service studies.

The fairness diagnosers join the model's predictions to this table by
position, so it must list exactly the rows behind the model-scale data, in
the same order: the dataset's raw rows at the pipeline's row positions,
renumbered 0..n-1.
"""

import numpy as np

from ...diagnoser.fairness.diagnoser import is_regression_model


def original_rows(pipeline, positions, model_y):
    """The raw rows at ``positions`` (dataset column order), ready to be a diagnoser's ``ori_x``.

    For a classifier the target column holds the model-scale labels ``model_y``
    (0/1): the precision and recall ratios and the performance scores compare
    the predictions with class 1, which a text target ("good"/"bad") never equals.
    """
    dataset = pipeline.dataset
    if callable(getattr(dataset, "raw_part_rows", None)) and positions is dataset.part_positions("test"):
        # The test rows, which every fairness service studies, are gathered once for all of them.
        table = dataset.raw_part_rows("test")
    else:
        table = dataset.get_raw_rows(positions)
    if not is_regression_model(pipeline.estimator):
        table[pipeline.get_target_name()] = np.asarray(model_y, dtype=float)
    return table


def test_rows(pipeline, model_y):
    """``original_rows`` of the rows of ``get_removed_data()``."""
    return original_rows(pipeline, pipeline.get_row_positions(test=True), model_y)


def test_output(pipeline):
    """The model's output on the rows of ``get_removed_data()`` as the diagnoser reads it, when the pipeline
    holds its predictions already (values of a regressor, class-1 probabilities of a classifier); else None."""
    held = getattr(pipeline, "held_predictions", None)
    predictions = held(test=True) if callable(held) else None
    if predictions is None:
        return None
    regression = is_regression_model(pipeline.estimator)
    if regression != (pipeline.dataset.task_type == "regression"):
        return None  # the pipeline predicted otherwise than the diagnoser reads the model
    values, proba = predictions
    return values if regression else proba


def all_rows(pipeline, model_y):
    """``original_rows`` of the rows of ``get_data()`` without flags."""
    return original_rows(pipeline, pipeline.get_row_positions(), model_y)


def unweighted_note(pipelines):
    """What every fairness number says on data prepared with a weight column: the weights are not applied.

    The groups' rates, means and distances and the performance scores beside
    them count each test row once (a weighted pair's rows by their group
    weight), where accuracy and the other diagnostics weigh the rows.  None
    when no pipeline's data carries sample weights.
    """
    names = []
    for pipeline in pipelines:
        name = getattr(getattr(pipeline, "dataset", None), "sample_weight_name", None)
        if name is not None and name not in names:
            names.append(name)
    if not names:
        return None
    shown = " and ".join(f'"{name}"' for name in names)
    return (f"The sample weights {shown} are not applied: every fairness number here counts each test row once "
            "(a weighted pair's rows by their group weight), unlike accuracy and the other diagnostics.")
