"""The user's entry point: one object that owns the data, the models and the services."""


class Experiment:
    """Holds one dataset service, the trained pipelines by name and the services over them.

    Every method forwards to a service dispatcher with the same keyword arguments
    and returns that service's result object.
    """

    def __init__(self):
        self._services = {}
