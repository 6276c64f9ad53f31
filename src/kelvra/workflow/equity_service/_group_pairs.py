"""Group-pair editing shared by the fairness services.

Both services hold a fairness engine as ``self.fairness`` and let the user edit
its reference and protected groups the same way; the calls that can be refused
come back as results with the engine's message.
"""

from ...diagnoser.fairness.diagnoser import replaced_reference_note
from ...utils import TestResult, safe_execute
from ._unchanged import unchanged_when_refused


class GroupPairsMixin:
    @safe_execute
    @unchanged_when_refused
    def add_reference(self, column, reference):
        """Set the reference group of ``column``; replacing one removes its pairs, which the message says."""
        note = replaced_reference_note(column, self.fairness.add_reference(column=column, reference=reference))
        return TestResult(msg=note, msg_type=None if note is None else "info")

    @safe_execute
    @unchanged_when_refused
    def add_protected(self, column, protected):
        self.fairness.add_protected(column=column, protected=protected)
        return TestResult()

    @safe_execute
    @unchanged_when_refused
    def add_weighted_pair(self, reference, protected, category=None):
        self.fairness.add_weighted_pair(reference, protected, category)
        return TestResult()

    def remove_pair(self, remove_id):
        self.fairness.remove_pair(remove_id=remove_id)

    def get_categories(self):
        return self.fairness.group_categories

    def get_reference(self):
        return self.fairness.reference_groups

    def get_protected(self):
        return self.fairness.protected_groups

    def get_group_df(self):
        return self.fairness.get_group_df()

    def get_df(self):
        return self.fairness.df
