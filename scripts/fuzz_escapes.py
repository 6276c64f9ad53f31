"""Calls through the experiment that once escaped or misled, tried again with their neighbours.

Not a test: it runs each call on small generated tables and prints every one
whose answer is no answer in words (an exception other than the project's
own, or a result without the message the case expects), then the count.  The
exit status is the number of escapes, so that it can gate a run.

    PYTHONPATH=src python scripts/fuzz_escapes.py [params|figures|features|options|messages]

Families: hyper-parameters past the float range, regions at a vanishing
threshold, features named twice or as lists, options that a key does not
read (every option of every key of the explanation, interpretation,
segmented, comparison, exploration, data-quality and fairness dispatchers), and the messages of
calls without a model or without a view.
"""

import inspect
import sys
import traceback
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import kelvra  # noqa: E402
from kelvra.config import model_param_items  # noqa: E402
from kelvra.exceptions import KelvraException  # noqa: E402
from kelvra.utils import TestResult  # noqa: E402

HUGE = {"10**400": 10**400, "-10**400": -10**400, "10**5000": 10**5000, "2**63": 2**63, "1e308": 1e308,
        "5e-324": 5e-324, "nan": float("nan"), "inf": float("inf")}
UNREAD_VALUE = 3  # any value: an option a key does not read is refused whatever it holds


def credit(n=300, seed=0, spaced=False):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({"income": gen.lognormal(10, 0.4, n), "debt": gen.uniform(0, 1, n),
                          "age": gen.integers(20, 70, n).astype(float),
                          "gender": gen.choice([" male", "female"] if spaced else ["male", "female"], n)})
    logit = 0.00005 * (frame["income"] - frame["income"].mean()) - 3 * (frame["debt"] - 0.5)
    frame["default"] = (gen.uniform(size=n) < 1 / (1 + np.exp(logit))).astype(int)
    return frame


def experiment(frame, target, task, models):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target=target, task_type=task, test_ratio=0.3, random_state=0, silent=True)
    if models:
        exp.model_train(model=models)
    return exp


class Run:
    def __init__(self):
        self.calls, self.escapes = 0, []

    def check(self, label, call, expect=None):
        """``expect``: None (any answer in words), a text the message holds, or a function of the result."""
        self.calls += 1
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = call()
        except KelvraException as exc:
            result = TestResult(msg=str(exc), msg_type="error")
        except Exception as exc:  # noqa: BLE001 - an escape is what this script looks for
            self.escapes.append((label, f"{type(exc).__name__}: {exc}",
                                 "".join(traceback.format_tb(exc.__traceback__)[-2:])))
            return None
        finally:
            plt.close("all")
        message = getattr(result, "msg", None)
        if callable(expect):
            fine = expect(result)
        elif expect is not None:
            fine = message is not None and expect in message
        else:
            fine = isinstance(result, TestResult) or result is None
        if not fine:
            self.escapes.append((label, f"answered {message!r}", ""))
        return result


def params(run):
    exp = experiment(credit(), "default", "classification", None)
    for model in ("glm", "xgb1", "xgb2", "reludnn"):
        for name, entry in model_param_items[model].items():
            if entry[0] not in ("BoundedFloatText", "BoundedIntText"):
                continue
            for shown, value in HUGE.items():
                run.check(f"model_train {model} {name}={shown}",
                          lambda: exp.model_train(model=model, params={model: {name: value}}),
                          # Accepted, or refused with the range ("should be" ours, "must be" the estimator's).
                          lambda r: r.msg is None or r.msg_type != "error" or "should be" in r.msg
                          or "must be" in r.msg)
    for shown, value in (("[10**400]", [10**400]), ("[2**63]", [2**63]), ("[0]", [0]), ("[8, -1]", [8, -1])):
        run.check(f"model_train reludnn hidden_layer_sizes={shown}",
                  lambda: exp.model_train(model="reludnn", params={"reludnn": {"hidden_layer_sizes": value,
                                                                               "max_epochs": 1}}))


def figures(run):
    exp = experiment(credit(), "default", "classification", ["xgb2"])
    for show in ("frailzone", "overfit"):
        for threshold in (5e-324, 1e-300, 1e300, 0):
            for features in (["income"], ["income", "debt"], ["gender"]):
                run.check(f"model_diagnose {show} threshold={threshold} {features}",
                          lambda: exp.model_diagnose(model="xgb2", show=show, slice_features=features,
                                                     threshold=threshold))


def features(run):
    exp = experiment(credit(), "default", "classification", ["glm", "xgb2"])
    names = list(exp.dataset.feature_names)
    run.check("eda multivariate names*2", lambda: exp.eda(show="multivariate", multi_features=names * 2),
              "more than once")
    run.check("eda multivariate [a, a, b]", lambda: exp.eda(show="multivariate", multi_features=names[:1] + names[:2]),
              "more than once")
    run.check("eda bivariate [a, a, b]", lambda: exp.eda(show="bivariate", bi_features=names[:1] + names[:2]),
              "more than once")
    for model, show in (("glm", "glm_coef_plot"), ("xgb2", "global_effect_plot")):
        for pair in ([["age"], ["income"]], [{"a": 1}, "age"], [None, None]):
            run.check(f"model_interpret {show} bi_features={pair}",
                      lambda: exp.model_interpret(model=model, show=show, bi_features=pair), "bi_features")
    for name in ("xgb2", "nope", ["xgb2"], None):
        run.check(f"get_model({name!r})", lambda: exp.model_api.get_model(name), "register")


def _unread_cases(service, reads):
    """(show, option) for every option of the dispatcher a key does not read."""
    parameters = [name for name in inspect.signature(service).parameters if name not in ("self", "show")]
    for show, read in reads.items():
        for option in parameters:
            if option not in read:
                yield show, option


def options(run):
    from kelvra.workflow import attribution_service, contrast_service, explore_service, insight_service
    from kelvra.workflow import partition_checkup_service, records_health_service
    from kelvra.workflow.equity_service import equity_contrast_service, equity_service

    exp = experiment(credit(), "default", "classification", ["glm", "xgb2", "tree"])
    dispatchers = [
        ("model_explain", {"model": "xgb2"}, attribution_service.ExplainAPI.model_explain, attribution_service._READS),
        ("segmented_diagnose", {"model": "xgb2"}, partition_checkup_service.SegmentedDiagnoseAPI.segmented_diagnose,
         partition_checkup_service._READS),
        ("model_compare", {"models": ["glm", "xgb2"]}, contrast_service.CompareAPI.model_compare,
         contrast_service._READS),
        ("eda", {}, explore_service.EdaAPI.eda, explore_service._READS),
        ("data_quality", {}, records_health_service.DataQualityAPI.data_quality, records_health_service._READS),
        ("model_fairness", {"model": "xgb2"}, equity_service.FairnessAPI.model_fairness, equity_service._READS),
        ("model_fairness_compare", {"models": ["glm", "xgb2"]},
         equity_contrast_service.FairnessCompareAPI.compare_fairness, equity_contrast_service._READS),
    ]
    for model in ("glm", "xgb2", "tree"):
        reads = {key: insight_service._READS[key] for key in kelvra.config.INTERPRET_SUPPORT[model]}
        dispatchers.append(("model_interpret", {"model": model}, insight_service.InterpretAPI.model_interpret, reads))
    for name, fixed, service, reads in dispatchers:
        for show, option in _unread_cases(service, reads):
            run.check(f"{name}({fixed}) show={show} {option}=",
                      lambda: getattr(exp, name)(**fixed, show=show, **{option: UNREAD_VALUE}),
                      f"{option} is not an option of {show}.")
    run.check("ice reads the first of bi_features",
              lambda: exp.model_explain(model="xgb2", show="ice", bi_features=["age", "income"]),
              lambda r: r.msg is None and r.data.columns[0] == "age")


def messages(run):
    exp = experiment(credit(spaced=True), "default", "classification", ["glm", "xgb2"])
    for name in ("model_diagnose", "model_explain", "model_interpret", "segmented_diagnose", "model_fairness"):
        run.check(f"{name}() lists its keys", lambda: getattr(exp, name)(), "The choices are")
    run.check("model_diagnose without a model takes the first", lambda: exp.model_diagnose(show="accuracy_table"),
              'Model "glm", the first of "glm", "xgb2"')
    run.check("model_interpret(model='glm')", lambda: exp.model_interpret(model="glm"), "Give show")
    from sklearn.ensemble import RandomForestClassifier

    exp.model_train(model=RandomForestClassifier(n_estimators=5, random_state=0), name="rf")
    run.check("model_interpret on an outside model", lambda: exp.model_interpret(model="rf", show="global_fi"),
              "model_explain explains any model")
    run.check("segment table quotes edge spaces",
              lambda: exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="gender"),
              lambda r: '" male"' in list(getattr(r.data, "data", r.data)["Segment"]))
    run.check("weak-spot table quotes edge spaces",
              lambda: exp.model_diagnose(model="xgb2", show="frailzone", slice_features=["gender"], threshold=0.5),
              lambda r: r.data is None or any('" male"' in cell for cell in r.data["gender"]))
    run.check("update_outlier([]) says what it restored", lambda: exp.dataset.update_outlier([]), "rows are in use")
    frame = credit()[["income", "default"]]
    one = experiment(frame, "default", "classification", ["glm"])
    run.check("hstats of one feature", lambda: one.model_explain(model="glm", show="hstats"), "one feature")


FAMILIES = {"params": params, "figures": figures, "features": features, "options": options, "messages": messages}


def main(chosen):
    run = Run()
    for name in chosen or FAMILIES:
        FAMILIES[name](run)
    for label, what, where in run.escapes:
        print(f"ESCAPE {label}: {what}\n{where}")
    print(f"{run.calls} calls, {len(run.escapes)} escapes")
    return len(run.escapes)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
