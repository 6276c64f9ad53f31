"""Accuracy diagnostics: one model's train/test/gap metrics, errors, residuals and
classification curves (``Accuracy``), and several models side by side
(``AccuracyComp``)."""

import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import confusion_matrix, precision_recall_curve, roc_curve

from ..utils.kernel import display
from ..config import CLS_METRICS, REG_METRICS
from ..plots import scale_plot_ticks
from ..utils import TestDataResult
from ..utils.figures import labels_set_after, new_figure, show_figure
from ..utils.results import mark_shown
from ..threads import limited_call
from .base import BaseDiagnoser
from .utils import get_scoring_metric
from ._model_features import of_model

# A lowess trend line needs at least this many points of a class.
_MIN_TREND_POINTS = 2


def _boxplot(**kwargs):
    """seaborn's box plot, without the deprecation notices that seaborn's own
    calls of newer matplotlib raise (nothing the caller could act on)."""
    import seaborn as sns
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="seaborn")
        warnings.filterwarnings("ignore", message=".*vert: bool was deprecated.*")
        return sns.boxplot(**kwargs)


def _boxes_read_as_codes(scaler, x):
    """``scaler`` for a box plot's category axis: the box at position i is the i-th smallest code of ``x``.

    seaborn places the categories it draws side by side from 0; a position
    without a box is no category (its label stays empty).
    """
    codes = np.unique(np.asarray(x, dtype=float))
    codes = codes[np.isfinite(codes)]

    def read(feature, positions):
        positions = np.asarray(positions, dtype=float)
        at = np.rint(positions)
        drawn = np.isfinite(at) & (at == positions) & (at >= 0) & (at < codes.size)
        values = np.full(positions.shape, np.nan)
        values[drawn] = codes[at[drawn].astype(int)]
        return scaler(feature, values)

    return read


def _trend(x, y):
    """The lowess trend of ``y`` over ``x``, its points sorted and each once.

    Where many rows share one ``x`` (a feature of few values) statsmodels
    divides zero by zero inside a local fit and warns of it, a library detail
    the user can do nothing about: the warning is not passed on, and a point
    that did not come out finite is left out of the line.
    """
    from statsmodels.nonparametric.smoothers_lowess import lowess  # loads with the first trend line

    with np.errstate(invalid="ignore", divide="ignore"):
        fitted = lowess(y, x, frac=0.1)
    fitted = fitted[np.isfinite(fitted).all(axis=1)]
    return np.unique(fitted, axis=0)


class Accuracy(BaseDiagnoser):
    """Accuracy Test

    Parameters
    ----------
    estimator : object or None
        The fitted model, or None when the predictions are given to ``fit``.
    task_type : {"regression", "classification"} or None
        None lets ``fit`` settle the task from the model or the predictions.
    random_state : int
        Seed of the diagnostics that draw samples.
    """

    def __init__(self, estimator, task_type=None, random_state=0):
        super().__init__(estimator, task_type, random_state)
        self.scoring = None
        self.score_names = None

    def fit(self, x, y, prediction=None, prediction_proba=None, train_idx=None, test_idx=None, sample_weight=None,
            feature_names=None, feature_types=None, target_name=None, predict_name=None):
        """Fit performance diagnoser"""
        super().fit(x, y, prediction, prediction_proba, train_idx, test_idx, sample_weight, feature_names,
                    feature_types, target_name, predict_name)
        self.get_scoring()

    def get_scoring(self):
        """Get metrics result"""
        metrics = []
        self.score_names = []
        metric_list = self.get_metric()
        # Each part's rows are gathered once for every metric, not once per metric.
        if self.train_idx is None:
            parts = [self._part_arrays(None)]
        else:
            parts = [self._part_arrays(self.train_idx), self._part_arrays(self.test_idx)]
        for metric in metric_list:
            score_name, _, scoring_func, needs_proba, _ = get_scoring_metric(metric, average=True)
            values = [scoring_func(y, proba if needs_proba else pred, sample_weight=weight)
                      for y, pred, proba, weight in parts]
            if self.train_idx is not None:
                values.append(values[1] - values[0])  # the gap: test minus train
            metrics.append(np.array(values).reshape(-1, 1))
            self.score_names.append(score_name)
        self.scoring = np.concatenate(metrics, 1)
        return self.scoring

    def _part_arrays(self, rows):
        """(y, prediction, probability, weights) of the given rows, or of all rows when None."""
        def pick(values):
            if values is None:
                return None
            return values if rows is None else np.asarray(values)[rows]
        return pick(self.y), pick(self.pred), pick(self.pred_proba), pick(self.sample_weight)

    def _errors(self, transform):
        parts = []
        for idx in (self.train_idx, self.test_idx):
            diff = self.pred[idx].ravel() - self.y[idx].ravel()
            parts.append(transform(diff))
        return parts

    def get_squared_error(self):
        """Per-sample squared errors: [training rows, test rows]."""
        return self._errors(lambda diff: diff ** 2)

    def get_absolute_error(self):
        """Per-sample absolute errors: [training rows, test rows]."""
        return self._errors(np.abs)

    def get_residual(self, feature_name, use_test=False):
        """Residuals of the training (or test) rows against a feature, the prediction or the target."""
        type_ = None
        residual = None
        choose_idx = self.test_idx if use_test else self.train_idx
        if self.task_type == "classification":
            residual = self.y[choose_idx].ravel() - self.pred_proba[choose_idx].ravel()
        elif self.task_type == "regression":
            residual = self.y[choose_idx].ravel() - self.pred[choose_idx].ravel()

        if feature_name == self.predict_name:
            if self.estimator is None or self.model_answers_held():
                # Scored data, or the model's own answers held since fit: they are the ones given.
                x = np.asarray(self.pred[choose_idx]).ravel()
            else:
                x = np.asarray(limited_call(self.estimator.predict, self.x[choose_idx])).ravel()
            if self.task_type == "classification":
                type_ = "categorical"
            elif self.task_type == "regression":
                type_ = "numerical"
            plot_type = "no_class"
        elif feature_name == self.target_name:
            x = self.y[choose_idx].ravel()
            if self.task_type == "regression":
                type_ = "numerical"
            elif self.task_type == "classification":
                type_ = "categorical"
            plot_type = "no_class"
        else:
            col = self.feature_names.index(feature_name)
            x = self.x[choose_idx, col]
            type_ = self.feature_types[col]
            plot_type = "with_class"

        value = {
            "task_type": self.task_type,
            "feature": feature_name,
            "type": type_,
            "plot_type": plot_type,
            "data": {"x": x, "residual": residual},
        }
        return TestDataResult(key="accuracy_residual", value=value)

    def get_classification_plot(self):
        """Precision-recall curve, ROC curve and confusion matrix of the test rows."""
        y_true = self.y[self.test_idx]
        scores = self.pred_proba[self.test_idx]
        labels = self.pred[self.test_idx]
        weights = None if self.sample_weight is None else self.sample_weight[self.test_idx]
        precision, recall, _ = precision_recall_curve(y_true, scores, sample_weight=weights)
        fpr, tpr, _ = roc_curve(y_true, scores, sample_weight=weights, pos_label=1)
        # Both classes always have their row and column, also when the test
        # rows hold or predict a single one.
        mat = confusion_matrix(y_true, labels, labels=[0, 1], sample_weight=weights)
        if weights is not None:
            # The cells are sums of the weights: in the weights' own unit, as given.
            mat = np.ldexp(np.asarray(mat, dtype=float), getattr(self, "weight_exponent", 0))
        value = {"precision": precision, "recall": recall, "fpr": fpr, "tpr": tpr, "confusion_matrix": mat}
        return TestDataResult(key="accuracy_plot", value=value)

    def get_result(self):
        """Get metrics result."""
        return TestDataResult(key="accuracy_result", value={"data": self.scoring, "col": self.score_names})

    @staticmethod
    def display_table(diagnose_result):
        """Show the metric table with the rows Train, Test and Gap (four decimals) and return it, as numbers."""
        df_data = np.asarray(diagnose_result.value["data"], dtype=float)
        labels = ["Train", "Test", "Gap"] if df_data.shape[0] == 3 else None
        table = pd.DataFrame(df_data, columns=list(diagnose_result.value["col"]),
                             index=pd.Index(labels, name=" ") if labels else None)
        display(table.apply(lambda column: ["{:.4f}".format(v) for v in column]))
        mark_shown(table)
        return table

    @staticmethod
    def plot_classification_metrics(diagnose_result, figsize=(18, 6)):
        """Confusion matrix, ROC curve and recall-precision curve side by side."""
        value = diagnose_result.value
        fig = new_figure(figsize, axes=False)

        ax = fig.add_subplot(133, aspect="equal", xlim=[0, 1], ylim=[0, 1])
        ax.plot(value["recall"], value["precision"])
        ax.set_title("Recall-Precision Curve", fontsize=15)
        ax.set_xlabel("Recall", fontsize=12)
        ax.set_ylabel("Precision", fontsize=12)

        ax = fig.add_subplot(132, aspect="equal", xlim=[0, 1], ylim=[0, 1])
        ax.plot(value["fpr"], value["tpr"])
        ax.set_title("ROC Curve", fontsize=15)
        ax.set_xlabel("FPR", fontsize=12)
        ax.set_ylabel("TPR", fontsize=12)

        ax = fig.add_subplot(131, aspect="equal")
        matrix = value["confusion_matrix"]
        ax.matshow(matrix)
        for (x, y), cell in np.ndenumerate(np.transpose(matrix)):
            ax.text(x, y, cell, va="center", ha="center", color="white", size=15, weight="bold")
        ax.set_xlabel("Predicted label", fontsize=12)
        ax.set_ylabel("True label", fontsize=12)
        class_names = value.get("class_names")
        if class_names is not None:
            ticks = np.arange(len(class_names))
            ax.set_xticks(ticks, labels=class_names)
            ax.set_yticks(ticks, labels=class_names)

        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_residual(diagnose_result, scaler=None, sample_size=5000, figsize=(8, 6)):
        """Residuals against the chosen quantity: points, boxes or class-split clouds with trends."""
        # The sample behind the trend lines is drawn from a generator of this
        # call's own, seeded 0: the figure is reproducible and the user's
        # global numpy stream is left alone.
        random_state = np.random.RandomState(0)
        v = diagnose_result.value
        if v["task_type"] == "regression":
            fig, ax = new_figure(figsize, ticks_when_needed=True)
            if v["type"] == "numerical":
                ax.scatter(v["data"]["x"], v["data"]["residual"])
                ax.axhline(y=0, color="black", linestyle="-")
            else:
                table = pd.DataFrame(
                    np.concatenate([v["data"]["x"].reshape(-1, 1), v["data"]["residual"].reshape(-1, 1)], 1),
                    columns=["feature", "residual"],
                )
                with labels_set_after(ax):  # both labelled below
                    _boxplot(x="feature", y="residual", data=table, color="#1f77b4", ax=ax)
        else:
            residual_ = np.concatenate(
                [np.array(v["data"]["x"]).reshape(-1, 1), np.array(v["data"]["residual"]).reshape(-1, 1)], 1
            )
            residual_1 = residual_[residual_[:, -1] >= 0]
            residual_0 = residual_[residual_[:, -1] < 0]
            residual_0[:, -1] = np.abs(residual_0[:, -1])
            fig, ax = new_figure(figsize, ticks_when_needed=True)
            if v["type"] == "numerical":
                ax.scatter(residual_0[:, 0].ravel(), residual_0[:, 1].ravel(), label="Class 0", alpha=0.4,
                           color="#1f77b4")
                ax.scatter(residual_1[:, 0].ravel(), residual_1[:, 1].ravel(), label="Class 1", alpha=0.4,
                           color="#e1812c")
                ax.legend(loc=1, title="True Label")
                for rows, label, color in ((residual_0, "Class 0", "#34788c"), (residual_1, "Class 1", "#d97c2c")):
                    n = rows.shape[0]
                    if n < _MIN_TREND_POINTS:
                        continue  # no trend through fewer points
                    k = sample_size if sample_size < n else n
                    chosen = random_state.choice(np.arange(n), size=k, replace=False)
                    fitted = _trend(rows[chosen, 0], rows[chosen, 1])
                    ax.plot(fitted[:, 0], fitted[:, 1], linewidth=3, label=label, color=color)
            else:
                n0, n1 = residual_0.shape[0], residual_1.shape[0]
                stacked = np.concatenate([
                    np.concatenate([residual_0, np.array(["Class 0"] * n0).reshape(-1, 1)], 1),
                    np.concatenate([residual_1, np.array(["Class 1"] * n1).reshape(-1, 1)], 1),
                ])
                curve = pd.DataFrame(stacked, columns=["feature", "residual", "class"])
                curve["feature"] = curve["feature"].astype(float)
                curve["residual"] = curve["residual"].astype(float)
                with labels_set_after(ax):  # both labelled below
                    if v["plot_type"] == "no_class":
                        _boxplot(x="feature", y="residual", data=curve, color="#1f77b4", ax=ax)
                    else:
                        _boxplot(x="feature", y="residual", hue="class", data=curve, width=0.6, ax=ax)
                        ax.legend(loc=1, title="True Label")

        ax.set_xlabel(v["feature"], fontsize=12)
        ax.set_title("Residual Plot", fontsize=15)
        if scaler is not None:
            if v["type"] != "numerical" and v["plot_type"] == "with_class":
                # The boxes stand at 0, 1, ... in the order of the codes drawn, not at the codes: where a
                # category has no row here (a segment, a level absent from the test rows) they differ.
                scaler = _boxes_read_as_codes(scaler, v["data"]["x"])
            scale_plot_ticks(ax=ax, feature=v["feature"], scaler=scaler, axis=0)
        ax.set_ylabel("Residual", fontsize=12)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


def _error_boxes(ax, table, column, means=None):
    """Boxes of ``column`` per model (along x) and side (dodged, coloured), with the mean marked.

    The boxes are matplotlib's own statistics of each group (quartiles,
    whiskers at 1.5 interquartile ranges, no fliers), drawn as seaborn's
    grouped box plot lays them out; grouping a million rows per model by code
    costs a fraction of the plotting library's own grouping.
    ``means`` maps (model, side) to the mark of that group: the legend names
    the mark by the metric, and with sample weights the metric is the
    weighted mean of the errors, not their plain mean (a group it leaves out
    is marked at its plain mean).
    """
    from matplotlib import cbook
    from matplotlib.patches import Patch
    labels = {}
    for label in ("Model", "type_"):
        codes, uniques = pd.factorize(table[label])  # categories in order of appearance
        labels[label] = (codes, [str(u) for u in uniques])
    values = table[column].to_numpy(dtype=float)
    (model_codes, models), (side_codes, sides) = labels["Model"], labels["type_"]
    width = 0.6 / len(sides)
    mean_style = {"marker": "o", "markerfacecolor": "white", "markeredgecolor": "black", "markersize": 10}
    for k, side in enumerate(sides):
        stats, positions = [], []
        for m in range(len(models)):
            group = values[(model_codes == m) & (side_codes == k)]
            if group.size:
                stats.append(cbook.boxplot_stats(group, whis=1.5)[0])
                if means is not None and (models[m], side) in means:
                    stats[-1]["mean"] = means[(models[m], side)]
                positions.append(m + (k - (len(sides) - 1) / 2) * width)
        ax.bxp(stats, positions=positions, widths=width * 0.98, showmeans=True, showfliers=False,
               patch_artist=True, meanprops=mean_style, boxprops={"facecolor": f"C{k}", "edgecolor": "0.25"},
               medianprops={"color": "0.25"}, whiskerprops={"color": "0.25"}, capprops={"color": "0.25"},
               manage_ticks=False)
    ax.set_xticks(range(len(models)))
    ax.set_xticklabels(models)
    ax.set_xlim(-0.5, len(models) - 0.5)
    ax.legend(handles=[Patch(facecolor=f"C{k}", edgecolor="0.25", label=side) for k, side in enumerate(sides)],
              title="type_")
    return ax


def _error_table(blocks, column):
    """Per-sample errors of every (model, side, values) block, stacked in block order.

    "Model" and "type_" are categories in order of appearance: one small code
    per row instead of a text object per row (a million rows per model), and
    the box plots group them by code.
    """
    models = list(dict.fromkeys(model for model, _, _ in blocks))
    sides = list(dict.fromkeys(side for _, side, _ in blocks))
    lengths = [len(values) for _, _, values in blocks]
    model_codes = np.repeat([models.index(model) for model, _, _ in blocks], lengths)
    side_codes = np.repeat([sides.index(side) for _, side, _ in blocks], lengths)
    return pd.DataFrame({"Model": pd.Categorical.from_codes(model_codes, categories=models),
                         "type_": pd.Categorical.from_codes(side_codes, categories=sides),
                         column: np.concatenate([np.asarray(v, dtype=float).ravel() for _, _, v in blocks])})


class AccuracyComp:
    """Accuracy Comparison

    Parameters
    ----------
    estimators : Dict
        Models dictionary
    task_type : {"regression", "classification"} or None
    """

    def __init__(self, estimators, task_type=None):
        self.estimators = estimators
        self.task_type = task_type
        if task_type == "regression":
            self.metrics = list(REG_METRICS)
        elif task_type == "classification":
            self.metrics = list(CLS_METRICS)
        self.scoring = []
        self.squared_error = []
        self.absolute_error = []

    def fit(self, x, y, sample_weight=None, train_idx=None, test_idx=None, feature_names=None, target_name=None,
            feature_types=None):
        """Fit performance comparer."""
        per_model = isinstance(x, dict)
        for name, estimator in self.estimators.items():
            if per_model:
                data = (x[name], y[name], None if sample_weight is None else sample_weight[name],
                        train_idx[name], test_idx[name])
            else:
                data = (x, y, sample_weight, train_idx, test_idx)
            model_x, model_y, model_weight, model_train, model_test = data
            diagnoser = Accuracy(estimator=estimator)
            diagnoser.fit(model_x, model_y, sample_weight=model_weight, train_idx=model_train,
                          test_idx=model_test, feature_names=of_model(feature_names, name), target_name=target_name,
                          feature_types=of_model(feature_types, name))
            scores = diagnoser.get_scoring()
            names = list(diagnoser.get_metric())
            positions = [np.where(np.array(names) == metric)[0][0] for metric in self.metrics]
            self.scoring.append([name, "train"] + [float(scores[0, p]) for p in positions])
            self.scoring.append([name, "test"] + [float(scores[1, p]) for p in positions])
            for errors, target in ((diagnoser.get_squared_error(), self.squared_error),
                                   (diagnoser.get_absolute_error(), self.absolute_error)):
                target.extend((str(name), side, values) for side, values in zip(("train", "test"), errors))

        self.scoring = pd.DataFrame(self.scoring, columns=["Model", " "] + self.metrics)
        for metric in self.metrics:
            self.scoring[metric] = self.scoring[metric].astype(float)
        self.squared_error = _error_table(self.squared_error, "Squared Error")
        self.absolute_error = _error_table(self.absolute_error, "Absolute Error")

    def diagnose_metric(self, metric):
        """The comparison of one metric: the score table and the per-sample error tables."""
        if metric is None:
            metric = self.metrics[0]
        if metric in self.metrics:
            value = {"metric": metric, "data": self.scoring, "se": self.squared_error, "ae": self.absolute_error}
        else:
            value = {}
        return TestDataResult(key="accuracy_plot", value=value)

    @staticmethod
    def plot_metric(compare_result, figsize=(8, 6)):
        """Bars of the metric per model and side, or boxes of the per-sample errors for MSE and MAE."""
        from matplotlib.lines import Line2D
        import seaborn as sns
        value = compare_result.value
        if value == {}:
            print("Metric is not compatible with this task type.")
            return None
        fig, ax = new_figure(figsize)
        name = value["metric"]
        if name not in REG_METRICS or name == "R2":
            with labels_set_after(ax):
                sns.barplot(data=value["data"], x="Model", y=name, hue=" ", ax=ax)
            ax.legend_.set_title(None)
            ax.set_ylabel(name, fontsize=12)
            ax.set_xlabel("", fontsize=12)
            if name == "R2":
                column = value["data"][name]
                min_b = np.round(column.min() - 0.1, 1)
                max_b = np.round(column.max() + 0.1, 1)
                ax.set_ylim(min_b, min(max_b, 1))
        else:
            table, column = (value["se"], "Squared Error") if name == "MSE" else (value["ae"], "Absolute Error")
            # The mark is the score the table gives each model and side (weighted where the rows are).
            scores = value["data"]
            means = {(str(model), str(side)): float(score)
                     for model, side, score in zip(scores["Model"], scores[" "], scores[name])}
            _error_boxes(ax, table, column, means)
            legend_elements = list(ax.get_legend().legend_handles) + [
                Line2D([], [], color="black", marker="o", markersize=10, markerfacecolor="white", label=name)
            ]
            ax.legend(handles=legend_elements)
            ax.set_ylabel(column, fontsize=12)
            ax.set_xlabel("", fontsize=12)
        ax.set_title("Predictive Performance", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


__all__ = ["Accuracy", "AccuracyComp"]
