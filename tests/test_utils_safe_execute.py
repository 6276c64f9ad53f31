"""safe_execute on a toy service: reported failures become results, bugs propagate."""

import inspect

import pandas as pd
import pytest

from kelvra.exceptions import KelvraError, KelvraInfo, KelvraWarning
from kelvra.utils import TestResult, safe_execute


class ToyService:
    def __init__(self):
        self.calls = []

    def _dispatch(self, show, payload=None, *, figsize=(8, 6)):
        """Exploratory data analysis."""
        self.calls.append((show, payload, figsize))
        if show == "error":
            raise KelvraError("Unsupported value of <show>.")
        if show == "warn":
            raise KelvraWarning("Read this with care.")
        if show == "info":
            try:
                {}["missing"]
            except KeyError:
                raise KelvraInfo("No weak regions detected.")
        if show == "bug":
            raise ValueError("a real bug")
        return payload

    run = safe_execute(_dispatch)


@pytest.mark.parametrize(
    "show, msg_type, exc_type, text",
    [
        ("error", "error", KelvraError, "Unsupported value of <show>."),
        ("warn", "warn", KelvraWarning, "Read this with care."),
        ("info", "info", KelvraInfo, "No weak regions detected."),
    ],
)
def test_reported_failures_become_a_result(show, msg_type, exc_type, text):
    service = ToyService()
    res = service.run(show)
    assert isinstance(res, TestResult)
    assert (res.msg, res.msg_type) == (text, msg_type)
    assert res.data is None and res.figure is None
    assert type(res.exception) is exc_type
    with pytest.raises(exc_type) as info:
        res.raise_for_msg()
    assert info.value is res.exception
    assert service.calls == [(show, None, (8, 6))]


def test_implicit_chaining_survives():
    res = ToyService().run("info")
    assert isinstance(res.exception.__context__, KeyError)


def test_other_exceptions_propagate():
    with pytest.raises(ValueError, match="a real bug"):
        ToyService().run("bug")


@pytest.mark.parametrize("payload", [None, 0, ""])
def test_success_returns_the_result_unchanged(payload):
    assert ToyService().run("ok", payload) is payload


def test_a_result_comes_back_as_the_callers_own_copy():
    table = pd.DataFrame({"a": [1.0, 2.0]})
    payload = TestResult(data={"table": table, "rows": [table["a"].to_numpy()]}, msg="note", msg_type="info")
    result = ToyService().run("ok", payload)
    assert result is not payload and (result.msg, result.msg_type) == ("note", "info")
    result.data["table"]["a"] *= 2
    result.data["rows"][0] *= 2
    result.data["rows"].append("x")
    pd.testing.assert_frame_equal(payload.data["table"], pd.DataFrame({"a": [1.0, 2.0]}))
    assert len(payload.data["rows"]) == 1 and payload.data["rows"][0].tolist() == [1.0, 2.0]


def test_wrapper_binds_as_a_method_and_keeps_doc_and_signature():
    service = ToyService()
    assert service.run.__self__ is service
    assert ToyService.run.__doc__ == "Exploratory data analysis."
    assert ToyService.run.__name__ == "_dispatch"
    assert inspect.signature(ToyService.run) == inspect.signature(ToyService._dispatch)
    assert str(inspect.signature(service.run)) == "(show, payload=None, *, figsize=(8, 6))"
    service.run("ok", payload=3, figsize=(2, 2))
    assert service.calls == [("ok", 3, (2, 2))]


def test_signature_errors_are_not_swallowed():
    with pytest.raises(TypeError):
        ToyService().run("ok", 1, 2)


def test_an_unknown_keyword_is_a_message_naming_the_options():
    service = ToyService()
    res = service.run("ok", bogus=1)
    assert res.msg == "bogus is not an option of _dispatch. Its options are show, payload, figsize."
    assert service.calls == []

    @safe_execute
    def open_ended(show=None, **options):
        return options

    assert open_ended(show="a", anything=1) == {"anything": 1}
