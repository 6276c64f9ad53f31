"""The columns a fairness study may cut into segments: one rule for the services and their pages."""


def segment_features(dataset):
    """The model's features, then the target: the columns whose segments the study can score.

    Excluded columns (an id, say) are left out: the model never saw them.
    """
    return list(dataset.feature_names) + [dataset.target_name]
