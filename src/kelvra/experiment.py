"""The user's entry point: one object that owns the data, the models and the services."""

import numpy as np
import pandas as pd

from .exceptions import KelvraError
from .utils import TestResult, safe_execute
from .workflow.records_service import DataAPI


def _in_notebook():
    try:
        from .dashboard.utils import is_jupyter_notebook
    except ImportError:
        try:
            from IPython import get_ipython
        except ImportError:
            return False
        shell = get_ipython()
        return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"
    return bool(is_jupyter_notebook())


def _show(page):
    from IPython.display import display

    display(page)


class Experiment:
    """Holds one dataset service, the trained pipelines by name and the services over them.

    Every method forwards to a service with the same keyword arguments and
    returns that service's result object; called with no argument inside a
    notebook, it shows that service's dashboard panel instead.

    Parameters
    ----------
    platform : "jupyter" or "colab"
        The notebook front end the panels are laid out for.
    mode : "external" or "internal"
        Address mode of the online dataset store tried first.
    highcode_mode : bool
        Kept on the services for callers that switch the dashboards' detail.
    """

    def __init__(self, platform="jupyter", mode="external", highcode_mode=False):
        self._services = {}
        self.platform = platform
        self.data_api = DataAPI(dataset=None, highcode_mode=highcode_mode, mode=mode)

    @property
    def dataset(self):
        """The current dataset object (None before data is loaded)."""
        return self.data_api.dataset

    def _require_data(self):
        if self.data_api.dataset is None:
            raise KelvraError('Need to run "data_loader" first.')

    # ---------------------------------------------------------------- data
    @safe_execute
    def data_loader(self, data=None, spark_path=None, sample_size=None, sample_by_feature=None,
                    sample_fractions=None, random_state=0, mode=None):
        """Load the experiment's data and return ``TestResult(data=<its table>)``.

        ``data`` is a demonstration dataset name, a DataFrame or a 2-D array;
        or give ``spark_path`` (with the sampling options of
        ``DataAPI.load_spark_data``) to draw a Spark table.
        """
        api = self.data_api
        if data is None and spark_path is None:
            if _in_notebook():
                from .dashboard.records_board import DataLoaderPanel
                from .config.misc_settings import DATASET_NAMES

                _show(DataLoaderPanel(api).ingester_panel(list(DATASET_NAMES)
                                                          + ["Upload new data"]))
                return None
            raise KelvraError("data should be a dataset name, a DataFrame or a 2-D array.")
        if data is not None and spark_path is not None:
            raise KelvraError("Give either data or spark_path, not both.")
        if spark_path is not None:
            loaded = api.load_spark_data(spark_path, sample_size=sample_size,
                                         sample_by_feature=sample_by_feature,
                                         sample_fractions=sample_fractions,
                                         random_state=random_state)
        elif isinstance(data, str):
            loaded = api.load_online_data(data, mode=api.mode if mode is None else mode)
        elif isinstance(data, (pd.DataFrame, np.ndarray)):
            loaded = TestResult(data=data)
        else:
            raise KelvraError("data should be a dataset name, a DataFrame or a 2-D array.")
        if loaded.msg is not None:
            return loaded
        if loaded.data is None:
            from .config.misc_settings import DATASET_NAMES

            raise KelvraError("Unsupported value of data; the demonstration datasets are %s."
                              % ", ".join(DATASET_NAMES))
        failed = api.ingest(data=loaded.data)
        if failed is not None:
            return failed
        return TestResult(data=api.get_dataframe())

    @safe_execute
    def data_summary(self, feature_type=None, feature_exclude=None, silent=False):
        """Types, exclusions and the summary tables of the data (``DataAPI.data_summary``)."""
        self._require_data()
        if feature_type is None and feature_exclude is None and silent is False \
                and _in_notebook():
            from .dashboard.records_board import DataPanel

            _show(DataPanel(self.data_api, self.platform).data_summary_panel())
            return None
        return self.data_api.data_summary(feature_type=feature_type,
                                          feature_exclude=feature_exclude, silent=silent)

    @safe_execute
    def data_prepare(self, **kwargs):
        """Target, sample weight, task type and split (``DataAPI.prepare_data``)."""
        self._require_data()
        if not kwargs and _in_notebook():
            from .dashboard.records_board import DataPanel

            _show(DataPanel(self.data_api, self.platform).data_prepare_panel())
            return None
        return self.data_api.prepare_data(**kwargs)

    @safe_execute
    def feature_select(self, **kwargs):
        """Select features by "pfi", "cor", "dcor" or "rcit" (``DataAPI.select_feature``)."""
        self._require_data()
        if not kwargs and _in_notebook():
            from .dashboard.variable_pick_board import FeatureSelectPanel

            _show(FeatureSelectPanel(self.data_api, self.platform).variable_pick_board())
            return None
        if self.data_api.dataset.train_idx is None:
            # The service's flag survives a new dataset; ask the data itself.
            raise KelvraError('Need to run "data_prepare" first.')
        return self.data_api.select_feature(**kwargs)
