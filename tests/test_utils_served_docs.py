"""The experiment's calls show the whole help text of the service call they forward to."""

import inspect
import pydoc

import pytest

from kelvra import Experiment
from kelvra.data.ingest import load_spark_data
from kelvra.utils import safe_execute
from kelvra.utils.served_docs import serves
from kelvra.workflow.attribution_service import ExplainAPI
from kelvra.workflow.contrast_service import CompareAPI
from kelvra.workflow.diagnose_api import DiagnoseAPI
from kelvra.workflow.equity_service.equity_contrast_service import FairnessCompareAPI
from kelvra.workflow.equity_service.equity_partner_service import FairnessAPI_solas
from kelvra.workflow.equity_service.equity_service import FairnessAPI
from kelvra.workflow.explore_service import EdaAPI
from kelvra.workflow.insight_service import InterpretAPI
from kelvra.workflow.partition_checkup_service import SegmentedDiagnoseAPI
from kelvra.workflow.records_health_service import DataQualityAPI
from kelvra.workflow.records_service import DataAPI

SERVED = [
    ("data_loader", [DataAPI.load_online_data, load_spark_data]),
    ("data_summary", [DataAPI.data_summary]),
    ("data_prepare", [DataAPI.prepare_data]),
    ("feature_select", [DataAPI.select_feature]),
    ("eda", [EdaAPI.eda]),
    ("data_quality", [DataQualityAPI.data_quality]),
    ("model_diagnose", [DiagnoseAPI.model_diagnose]),
    ("model_explain", [ExplainAPI.model_explain]),
    ("model_interpret", [InterpretAPI.model_interpret]),
    ("model_compare", [CompareAPI.model_compare]),
    ("segmented_diagnose", [SegmentedDiagnoseAPI.segmented_diagnose]),
    ("model_fairness", [FairnessAPI.model_fairness]),
    ("model_fairness_compare", [FairnessCompareAPI.compare_fairness]),
]


def _own_options(call):
    return [name for name, p in inspect.signature(call).parameters.items()
            if name != "self" and p.kind is not inspect.Parameter.VAR_KEYWORD]


@pytest.mark.parametrize("name, services", SERVED, ids=[name for name, _ in SERVED])
def test_help_shows_the_own_lines_then_every_service_text_and_names_the_options(name, services):
    call = getattr(Experiment, name)
    shown = pydoc.render_doc(getattr(Experiment(), name), renderer=pydoc.plaintext)
    text = inspect.getdoc(call)
    own = text.split("\n\nForwarded to ")[0]
    # The call's own lines say what it adds, in words, not a pointer to another call.
    assert own.splitlines()[0].endswith(".") and "(show=..." not in own
    for service in services:
        served = inspect.getdoc(service)
        assert f"Forwarded to ``{service.__qualname__}``:\n\n{served}" in text
        # help() indents the text, nothing else.
        assert all(line.strip() in shown for line in served.splitlines())
    signature = inspect.signature(call)
    for service in services:
        for option in _own_options(service):
            if option == "path" or option == "dataset" and name == "data_loader":
                continue  # data_loader names them spark_path and data
            assert option in signature.parameters, option
    # Each option is named once, the experiment's own first.
    own_names = ["self"] + _own_options(call.__wrapped__)
    assert list(signature.parameters)[:len(own_names)] == own_names
    assert len(set(signature.parameters)) == len(signature.parameters)


def test_the_texts_are_read_from_the_services_not_copied():
    # A text the service holds appears in the experiment's help from there,
    # so a change of the service's words reaches it.
    fairness_rules = "lower included, upper excluded"
    assert fairness_rules in inspect.getdoc(FairnessAPI.model_fairness)
    assert fairness_rules in inspect.getdoc(FairnessCompareAPI.compare_fairness)
    assert fairness_rules in inspect.getdoc(FairnessAPI_solas.model_fairness)
    source = inspect.getsource(Experiment)
    for rule in (fairness_rules, "the share of the total importance", "largest value of the searched rows is closed"):
        assert rule not in source
        assert rule in inspect.getdoc(Experiment.model_fairness) + inspect.getdoc(Experiment.feature_select) \
            + inspect.getdoc(Experiment.model_diagnose)


def test_the_options_reach_the_service_and_unknown_ones_are_its_to_refuse():
    seen = []

    class Service:
        @safe_execute
        def run(self, show=None, alpha=0.1, bins=10):
            """Run.

            alpha : the share.
            """
            seen.append((show, alpha, bins))
            return show

    class Facade:
        @serves(Service.run)
        @safe_execute
        def run(self, model=None, show=None, **options):
            """Forward."""
            return Service().run(show=show, **options)

    assert str(inspect.signature(Facade.run)) == "(self, model=None, show=None, *, alpha=0.1, bins=10)"
    assert inspect.getdoc(Facade.run) == "Forward.\n\nForwarded to ``test_the_options_reach_the_service_and_" \
        "unknown_ones_are_its_to_refuse.<locals>.Service.run``:\n\nRun.\n\nalpha : the share."
    assert Facade().run(show="a", bins=3) == "a" and seen == [("a", 0.1, 3)]
    refused = Facade().run(show="a", nope=1)
    assert refused.msg.startswith("nope is not an option of run.")

    class OpenService:
        def run(self, show=None, **options):
            """Open."""

    class OpenFacade:
        @serves(OpenService.run)
        def run(self, model=None, show=None, **options):
            """Forward."""

    # A service that names no option keeps the open keywords.
    assert str(inspect.signature(OpenFacade.run)) == "(self, model=None, show=None, **options)"


def test_the_interpretation_help_names_every_key_of_every_model():
    from kelvra.config import INTERPRET_SUPPORT

    shown = pydoc.render_doc(Experiment().model_interpret, renderer=pydoc.plaintext)
    entries = " ".join(line for line in shown.splitlines() if line.strip().startswith("show :"))
    words = " ".join(shown.split())
    for model, keys in INTERPRET_SUPPORT.items():
        for key in keys:
            assert f'"{key}"' in entries, (model, key)
        if model != "gaminet":  # no model stands behind the key: the help lists the others' keys
            assert f"{model}: " in words or f"{model} and " in words, model
