"""Names whose library loads with their first use: each is still reachable where it was, and is the library's
own object (the same one at every read), so isinstance checks, pickles and stand-ins set by tests hold."""

import pickle

import pandas as pd
import pytest


def test_library_classes_read_through_the_modules_are_the_libraries_own():
    import interpret.glassbox
    import pygam
    import pygam.callbacks
    import xgboost

    from kelvra.diagnoser import resilience
    from kelvra.models import ebm, gam
    from kelvra.models.xgb2 import xgb1
    from kelvra.models.xgb2 import xgboost as xgb2

    for module, names, library in ((ebm, ("ExplainableBoostingClassifier", "ExplainableBoostingRegressor"),
                                    interpret.glassbox),
                                   (xgb1, ("XGBClassifier", "XGBRegressor"), xgboost),
                                   (xgb2, ("XGBClassifier", "XGBRegressor"), xgboost),
                                   (resilience, ("XGBClassifier", "XGBRegressor"), xgboost),
                                   (gam, ("LinearGAM", "LogisticGAM"), pygam)):
        for name in names:
            assert getattr(module, name) is getattr(library, name)
        with pytest.raises(AttributeError, match=f"module '{module.__name__}' has no attribute 'Missing'"):
            module.Missing  # noqa: B018
    for model, library_class in ((ebm.EBMRegressor, interpret.glassbox.ExplainableBoostingRegressor),
                                 (ebm.EBMClassifier, interpret.glassbox.ExplainableBoostingClassifier),
                                 (xgb1.XGB1Regressor, xgboost.XGBRegressor),
                                 (xgb1.XGB1Classifier, xgboost.XGBClassifier)):
        assert model._booster_class is library_class and model()._booster_class is library_class
    steps = gam._IterationSteps
    assert steps is gam._IterationSteps and issubclass(steps, pygam.callbacks.CallBack)
    assert (steps.__module__, steps.__qualname__) == ("kelvra.models.gam", "_IterationSteps")
    assert pickle.loads(pickle.dumps(steps)) is steps


def test_widget_and_styler_names_of_the_helpers():
    from kelvra import utils
    from kelvra.utils import kvwidget, results

    assert utils.KvWidget is kvwidget.KvWidget is results.KvWidget and utils.kvwidget is kvwidget
    assert "KvWidget" in utils.__all__ and "KvWidget" in dir(utils)
    with pytest.raises(AttributeError, match="module 'kelvra.utils' has no attribute 'Missing'"):
        utils.Missing  # noqa: B018
    # The status looks are one table, whichever module names them.
    assert kvwidget._SIGNAL_STYLES is results._SIGNAL_STYLES
    frame = pd.DataFrame({"a": [1.5]})
    styled = frame.style
    assert results.Styler is type(styled)
    assert results._is_styler(styled) and not results._is_styler(frame)
