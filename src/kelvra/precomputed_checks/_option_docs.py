"""Documentation entries of the scored-data test options.

Each test function documents its own options in the entry format of the
shared "Parameters" text: a header line indented by four spaces, description
lines by eight, one empty line between entries. The entries repeat across
the functions, so they are written once here.
"""

_SLICE_METRICS = "{'MSE', 'MAE', 'R2', 'ACC', 'AUC', 'F1', 'LogLoss', 'Brier'}"
_METRIC_LINES = ["Performance metric.",
                 "'ACC', 'AUC', 'F1', 'LogLoss' and 'Brier' are for classification tasks;",
                 "'MSE', 'MAE' and 'R2' are for regression tasks."]
_DISTANCE_LINES = ["The distance metric.",
                   "If None, it will be 'PSI'.",
                   "- 'PSI': Population stability index.",
                   "- 'WD1': Wasserstein distance (1D).",
                   "- 'KS': Kolmogorov-Smirnov test."]

# name -> (header after "name : ", description lines)
ENTRIES = {
    "slice_features": ("list, default=None", ["List of slicing features (at most 2)"]),
    "slice_method": ("{'histogram', 'tree'}, default=None",
                     ["The slicing method for FrailZone and Overfit tests.",
                      "If None, it will be 'histogram'.",
                      "- 'histogram': default, use equal-space binning;",
                      "- 'tree': fit a decision tree to generate regions."]),
    "metric": (f"{_SLICE_METRICS}, default=None", _METRIC_LINES),
    "bins": ("int, default=None", ["The number of bins.", "If None, it will be 10."]),
    "frailzone_threshold": ("float, default=None",
                            ["The performance ratio to the overall performance that marks a weak region.",
                             "If None, it will be 1.1."]),
    "overfit_threshold": ("float, default=None",
                          ["The minimal error gap for an overfit region.", "If None, it will be 1.1."]),
    "reliability_threshold": ("float, default=None",
                              ["The threshold to determine whether data are inside or outside coverage.",
                               "If None, it will be 1.1."]),
    "min_samples": ("int, default=None",
                    ["The minimal sample size for selected regions.", "If None, it will be 20."]),
    "use_test": ("bool, default=None", ["Whether to use test data or not.", "If None, it will be False."]),
    "show_feature": ("str, default=None",
                     ["Decide the feature of interest in the plot (usually the x-axis)."]),
    "resilience_show_feature": ("str, default=None",
                                ["Determines the feature of interest in the plot (usually the x-axis)."]),
    "figsize": ("tuple, default=None", ["Figure size of the plot, (width, height) in inches.",
                                        "1 to 5,000 pixels a side at the figure's dpi (0.01 to 50 inches at 100 dpi).",
                                        "If None, it will be (8, 6)."]),
    "reliability_alpha": ("float, default=None",
                          ["The error rate in Split Conformal Prediction (only for regression tasks).",
                           "If None, it will be 0.1."]),
    "resilience_alpha": ("float, default=None",
                         ["It determines the ratio for worst sampling, which can only be 0.1, 0.2, ..., 0.9.",
                          "If None, it will be 0.1."]),
    "distance_metric": ("{'PSI', 'WD1', 'KS'}, default=None", _DISTANCE_LINES),
    "resilience_method": ("{'worst-sample', 'hard-sample', 'outer-sample', 'worst-cluster'}, default=None",
                          ["The method used for selecting worst samples.",
                           "If None, it will be 'worst-sample'.",
                           "- 'worst-sample': Select the worst samples according to the loss of each sample; "
                           "the worst samples are related to models.",
                           "- 'hard-sample': Use a deep XGB model to distinguish hard and easy samples; "
                           "the worst samples are the same for different models.",
                           "- 'outer-sample': Use the Euclidean distance of each sample to the mean of X as a "
                           "surrogate of worstness; the worst samples are the same for different models.",
                           "- 'worst-cluster': Fit a K-means using the X, and then select the worst performing "
                           "cluste as the worst samples; the worst samples are related to models."]),
    "immu_feature": ("str, default=None",
                     ["The name of immutable feature.", "If None, it will be an empty list."]),
    "n_clusters": ("int, default=None",
                   ["The number of clusters in K-means used when `resilience_method` = 'worst-cluster'.",
                    "If None, it will be 10."]),
    "psi_buckets": ("{'uniform', 'quantile'}, default=None",
                    ["Bucketing strategy for PSI metric.", "If None, it will be 'uniform'."]),
}


def option_docs(*names):
    """Decorator: the function's own text documents ``names`` (an entry key, or
    "option=entry key" where one option has a wording of its own)."""
    blocks = []
    for name in names:
        option, _, key = name.partition("=")
        header, lines = ENTRIES[key or option]
        blocks.append("\n".join([f"    {option} : {header}"] + [f"        {line}" for line in lines]))
    text = "\n" + "\n\n".join(blocks) + "\n"

    def wrapper(func):
        func.__doc__ = text
        return func

    return wrapper


__all__ = ["option_docs"]
