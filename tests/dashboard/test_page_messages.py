"""A page sends few kernel output messages when it opens, counted in a real kernel.

A kernel's output queue drops what lies past 1,000 messages for a front end
that lags; a page that sends hundreds at once loses widgets on a busy machine.
Each page opened on a 600-row table with two models stays within 400
messages, and the seven busiest pages together within 2,000.
"""

from pathlib import Path

import pytest

from .page_messages import PAGES, SEVEN, count_pages

pytest.importorskip("jupyter_client")
pytest.importorskip("ipykernel")


@pytest.fixture(scope="module")
def counts():
    import kelvra

    return count_pages(paths=[Path(kelvra.__file__).resolve().parents[1]])


def test_every_page_opens_within_400_messages_and_the_seven_within_2000(counts):
    totals = {name: sum(kinds.values()) for name, kinds in counts.items()}
    assert set(totals) == set(PAGES)
    assert {name: total for name, total in totals.items() if total > 400} == {}
    assert sum(totals[name] for name in SEVEN) <= 2000, totals
    # Every page did draw: widgets were opened and the cell ended.
    assert all(kinds["comm_open"] > 0 and kinds["status"] == 2 for kinds in counts.values()), counts
