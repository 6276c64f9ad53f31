"""The notebook dashboards: ipywidgets pages over the workflow services.

Panels build pages, call services and show what comes back; they compute
nothing of the data themselves.  Shared building blocks live in
:mod:`kelvra.dashboard.component` (column forms, parameter editors) and
:mod:`kelvra.dashboard.utils` (notebook helpers, the stylesheet setting).
Importing this package builds no widget and displays nothing.
"""
