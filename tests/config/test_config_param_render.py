import pytest

from kelvra.config import estimator_settings as es
from kelvra.config.estimator_settings import param_render
from kelvra.exceptions import KelvraError

FLIS = ["a", "b", "c"]

RENDERED = [
    # Layer sizes: brackets optional, blanks and empty pieces skipped.
    ("gaminet", "subnet_size_main_effect", "[20,]", None, [20]),
    ("gaminet", "subnet_size_main_effect", "[20]", None, [20]),
    ("gaminet", "subnet_size_interaction", "[20,20]", None, [20, 20]),
    ("gaminet", "subnet_size_interaction", "[40, 40]", None, [40, 40]),
    ("gaminet", "subnet_size_interaction", "20,20", None, [20, 20]),
    ("gaminet", "subnet_size_interaction", " [ 8 , 4 ] ", None, [8, 4]),
    # Comma-separated numbers; only truly empty pieces are dropped.
    ("gaminet", "max_epochs", "1000, 1000, 1000", None, [1000, 1000, 1000]),
    ("gaminet", "max_epochs", "1000,,1000", None, [1000, 1000]),
    ("gaminet", "max_epochs", "", None, []),
    ("gaminet", "learning_rates", "1e-3, 1e-3, 1e-4", None, [0.001, 0.001, 0.0001]),
    ("reludnn", "hidden_layer_sizes", "[40,40]", None, [40, 40]),
    # Constraints: positions into flis, or quoted names; always a list.
    ("xgb1", "mono_increasing_list", "0,2", FLIS, ["a", "c"]),
    ("xgb1", "mono_decreasing_list", "-1", FLIS, ["c"]),
    ("xgb2", "mono_increasing_list", "1, 1", FLIS, ["b", "b"]),
    ("xgb2", "mono_decreasing_list", "", None, []),
    ("gaminet", "mono_increasing_list", '"a","c"', None, ["a", "c"]),
    ("gaminet", "mono_decreasing_list", '"a"', None, ["a"]),
    ("gaminet", "mono_decreasing_list", '"a",', None, ["a"]),
    # Flags: exactly "True" is true, for every detector that marks one.
    ("if", "bootstrap", "True", None, True),
    ("if", "standardization", "False", None, False),
    ("cb", "use_weights", "true", None, False),
    ("pca", "whiten", "True", None, True),
    ("cbtree", "standardization", "True", None, True),
    ("knn", "standardization", "False", None, False),
    ("hbos", "standardization", "True", None, True),
    ("ocsvm", "standardization", "False", None, False),
    ("ecod", "standardization", "False", None, False),
    ("cb", "clustering_method", "KMeans", None, "kmeans"),
    ("cb", "clustering_method", "Gaussian Mixture Model", None, "gmm"),
]


@pytest.mark.parametrize("model, param, value, flis, expected", RENDERED)
def test_render_converts_marked_parameters(model, param, value, flis, expected):
    out = param_render(model, param, value, flis=flis)
    assert out == expected
    assert type(out) is type(expected)
    if isinstance(expected, list):
        assert [type(x) for x in out] == [type(x) for x in expected]


UNCHANGED = [
    ("xgb2", "max_depth", [1, 2]),       # not marked for the model
    ("glm", "l1_regularization", 0.5),
    ("pca", "standardization", True),    # already a bool
    ("xgb1", "mono_increasing_list", ["b", "a"]),  # tags-input form
    ("cb", "clustering_method", "DBSCAN"),
    ("cb", "clustering_method", ["KMeans"]),
    ("pca", "score_type", "mahalanobis"),
]


@pytest.mark.parametrize("model, param, value", UNCHANGED)
def test_render_returns_other_values_as_the_same_object(model, param, value):
    assert param_render(model, param, value, flis=FLIS) is value


INVALID = [
    ("gaminet", "subnet_size_main_effect", "", None),
    ("gaminet", "subnet_size_main_effect", "[]", None),
    ("gaminet", "subnet_size_interaction", "[20.5, 3]", None),
    ("gaminet", "subnet_size_interaction", "[[20]]", None),
    ("gaminet", "subnet_size_interaction", [20, 20], None),
    ("gaminet", "max_epochs", "1000, ,1000", None),
    ("gaminet", "max_epochs", "10.5", None),
    ("gaminet", "learning_rates", "fast", None),
    ("reludnn", "hidden_layer_sizes", "[40,", None),
    ("reludnn", "hidden_layer_sizes", None, None),
    ("reludnn", "hidden_layer_sizes", "[" * 100_000, None),
    ("xgb1", "mono_increasing_list", "0,7", FLIS),
    ("xgb1", "mono_increasing_list", "0", None),
    ("xgb1", "mono_increasing_list", "a,b", FLIS),
    ("xgb1", "mono_increasing_list", ",0", FLIS),
    ("xgb2", "mono_decreasing_list", '"a" "b', None),
    ("xgb2", "mono_decreasing_list", '"a", 1', None),
    ("xgb2", "mono_decreasing_list", '"a", ("b",)', None),
]


@pytest.mark.parametrize("model, param, value, flis", INVALID)
def test_unparsable_editor_text_raises_a_clear_error(model, param, value, flis):
    with pytest.raises(KelvraError) as info:
        param_render(model, param, value, flis=flis)
    assert str(info.value) == f"Invalid value of `{param}`."
    # Callers that catch ValueError, as parse errors usually are, catch it too.
    assert isinstance(info.value, ValueError)


def test_constraint_text_is_never_executed(monkeypatch):
    calls = []
    monkeypatch.setattr("builtins.print", lambda *a, **k: calls.append(a))
    with pytest.raises(KelvraError):
        param_render("xgb1", "mono_increasing_list", '"a", print("x")', flis=FLIS)
    assert calls == []


def test_unknown_model_key_is_a_key_error():
    with pytest.raises(KeyError):
        param_render("svm", "anything", 1)


def test_marks_are_read_at_every_call(monkeypatch):
    monkeypatch.setitem(es.NEED_RENDER_PARAMS, "ebm", ["max_bins"])
    value = 256
    # Marked but without a conversion of its own: the value passes through.
    assert param_render("ebm", "max_bins", value) is value
    monkeypatch.setitem(es.NEED_RENDER_PARAMS, "reludnn", [])
    assert param_render("reludnn", "hidden_layer_sizes", "[40,40]") == "[40,40]"
