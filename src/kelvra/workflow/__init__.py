"""Workflow services: the objects a notebook or a dashboard drives.

Each service lives in its own module and is imported from there, e.g.
``from kelvra.workflow.records_service import DataAPI``; importing the package
loads none of them.
"""
