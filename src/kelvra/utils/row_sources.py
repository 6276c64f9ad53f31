"""Which rows of another array the rows of a built array copy, said by the method that built them.

The explainers and perturbation checks build rows from rows they hold: a sample's rows with a feature set to a
grid value, a column shuffled across the rows, a hybrid of an explained row and a background row. On the model
scale a filled missing number and an equal number are one value, so the values alone cannot always tell which
of the user's cells a built cell copies; the method that built the rows knows, and notes it here with
``note_rows``. A registered model's adapter reads the note back (``cell_rows``) and gives the model the user's
own cell behind each copied one.

A note lives as long as the built array (it is kept by the array's identity) and is found from a slice of its
rows as well, so that a batch of the rows finds it. A note is a claim about the values as built: whoever reads
it checks each copied cell against the values it is given, since a working copy may be written after its note.
"""

import collections
import contextlib
import threading
import weakref

import numpy as np

# Claims of a cell: a row of the base array (>= 0), nothing said (NOT_SAID), or a value the method made (MADE).
NOT_SAID = -1
MADE = -2

_NOTES = {}
_LOCK = threading.Lock()
# Notes of arrays that have died, to be dropped by the next writer. The garbage collector calls a weak
# reference's callback at any allocation of any thread, inside a section that holds the lock too, so a
# callback only queues (a deque's append takes no lock) and never waits for the lock itself.
_DEAD = collections.deque()


class _Note:
    __slots__ = ("ref", "base", "rows", "cells", "made")

    def __init__(self, ref, base, rows, cells, made):
        self.ref, self.base, self.rows, self.cells, self.made = ref, base, rows, cells, made


def _forget(key, ref):
    _DEAD.append((key, ref))


def _drop_dead():
    """Drop the notes of the arrays that died (the lock held)."""
    while _DEAD:
        key, ref = _DEAD.popleft()
        note = _NOTES.get(key)
        # The key of a dead array may already name a new array's note: that one stays.
        if note is not None and note.ref is ref:
            del _NOTES[key]


def note_rows(array, base, rows, cells=None, made=()):
    """Say that row i of ``array`` copies row ``rows[i]`` of ``base`` (-1: a row of which nothing is said).

    ``base``: an array, the table's rows (``TableRows``: the array holds those rows on the model scale), or a
    list of arrays of as many columns whose rows are numbered one after the other.

    ``cells`` maps a column to the row of ``base`` whose cell each row holds in that column (a shuffled
    column), overriding ``rows`` there; the columns ``made`` hold values the method made (grid values,
    noise), which copy no cell. Returns ``array``.
    """
    if not isinstance(array, np.ndarray) or array.ndim != 2:
        return array
    rows = np.asarray(rows, dtype=np.int64).ravel()
    if len(rows) != len(array):
        raise ValueError("note_rows: one source row per row of the array.")
    cells = {int(j): np.asarray(source, dtype=np.int64).ravel() for j, source in (cells or {}).items()}
    key = id(array)
    ref = weakref.ref(array, lambda dead, key=key: _forget(key, dead))
    note = _Note(ref, base, rows, cells, tuple(int(j) for j in made))
    with _LOCK:
        _drop_dead()
        _NOTES[key] = note
    return array


def _pointer(array):
    return array.__array_interface__["data"][0]


def first_row_within(rows, array):
    """The row of the 2-D ``array`` that the 2-D ``rows`` starts at when ``rows`` is a slice of its rows (one
    row taken by an index and reshaped counts too); None otherwise."""
    if rows is array:
        return 0
    if not (isinstance(rows, np.ndarray) and isinstance(array, np.ndarray)) or rows.ndim != 2 or array.ndim != 2:
        return None
    # The array that numpy makes the base of every view of ``array``: ``array`` itself when it owns its memory
    # or lies over another kind of buffer (a memory mapping).
    owner = array.base if isinstance(array.base, np.ndarray) else array
    if rows.base is None or rows.base is not owner or rows.shape[1] != array.shape[1] or rows.dtype != array.dtype:
        return None
    if rows.strides[1] != array.strides[1] or (len(rows) > 1 and rows.strides[0] != array.strides[0]):
        return None
    step = array.strides[0]
    if step <= 0:
        return None
    first, rest = divmod(_pointer(rows) - _pointer(array), step)
    if rest or first < 0 or first + len(rows) > len(array):
        return None
    return int(first)


def _noted(array):
    """(note, first row) of ``array`` or of the noted array it is a slice of rows of; None when none is noted."""
    candidates = [array] if array.base is None else [array, array.base]
    for candidate in candidates:
        note = _NOTES.get(id(candidate))
        if note is None or note.ref() is not candidate:
            continue
        first = first_row_within(array, candidate)
        return None if first is None else (note, first)
    return None


def cell_rows(array):
    """(bases, claims) of a noted array (or a slice of its rows): ``claims[i, j]`` the row of the ``bases``
    (a list of arrays, their rows numbered one after the other) whose cell j row i copies, NOT_SAID or MADE;
    None when nothing is noted."""
    described = described_rows(array)
    if described is None:
        return None
    bases, rows, cells, made = described
    claims = np.repeat(rows[:, None], array.shape[1], axis=1)
    for j, source in cells.items():
        claims[:, j] = source
    if made:
        claims[:, list(made)] = MADE
    return bases, claims


def described_rows(array):
    """What the method that built ``array`` (or the noted array it is a slice of rows of) says of its rows,
    column by column: (bases, rows, cells, made) with ``rows[i]`` the row of the ``bases`` (a list of arrays,
    their rows numbered one after the other) that row i copies (NOT_SAID: nothing is said), ``cells`` the
    columns that copy other rows ({column: the row of the bases each row's cell copies}) and ``made`` the
    columns of values the method made; None when nothing is noted. Unlike ``cell_rows`` it builds no claim
    per cell: a reader that builds the rows column by column pays for the rows given, not for their cells."""
    if not isinstance(array, np.ndarray) or array.ndim != 2:
        return None
    with _LOCK:
        _drop_dead()
    found = _noted(array)
    if found is None:
        return None
    note, first = found
    stop = first + len(array)
    width = array.shape[1]
    made = tuple(j for j in note.made if j < width)
    cells = {j: source[first:stop] for j, source in note.cells.items() if j < width and j not in made}
    bases = list(note.base) if isinstance(note.base, (list, tuple)) else [note.base]
    return bases, note.rows[first:stop], cells, made


class TableRows:
    """Rows of a dataset's loaded table named by their positions (into the table), with no values built: what
    a model that reads rows by their description (one whose ``reads_described_rows`` is True) is asked about
    the table's own rows, so that no model-scale copy of them is made only to be taken back to the table. A
    slice of the rows (a batch) is named in turn."""

    def __init__(self, positions, width):
        self.positions = np.asarray(positions, dtype=np.int64)
        self.shape = (len(self.positions), int(width))

    def __len__(self):
        return self.shape[0]

    def __getitem__(self, rows):
        if not isinstance(rows, slice):
            raise TypeError("TableRows: only a slice of the rows can be taken.")
        return TableRows(self.positions[rows], self.shape[1])


class DescribedRows:
    """Rows told by their description alone, with no values built: row i copies row ``rows[i]`` of the 2-D
    ``base`` array (or ``TableRows``), but in each column of ``cells`` ({column: the row of ``base`` whose
    cell each row holds}).

    A method gives these, in place of the array it would build, to a model that reads rows by their
    description (one whose ``reads_described_rows`` is True): a shuffled copy of many rows is then never
    made. A slice of the rows (a batch) is described in turn; ``values()`` builds the array, noted.
    """

    def __init__(self, base, rows, cells=None):
        self.base = base
        self.rows = np.asarray(rows, dtype=np.int64).ravel()
        self.cells = {int(j): np.asarray(source, dtype=np.int64).ravel() for j, source in (cells or {}).items()}
        self.shape = (len(self.rows), np.shape(base)[1])

    def __len__(self):
        return self.shape[0]

    def __getitem__(self, rows):
        if not isinstance(rows, slice):
            raise TypeError("DescribedRows: only a slice of the rows can be taken.")
        return DescribedRows(self.base, self.rows[rows], {j: source[rows] for j, source in self.cells.items()})

    def values(self):
        """The rows as a new float64 array, noted with their description (``note_rows``)."""
        base = np.asarray(self.base, dtype=np.float64)
        out = base[self.rows]
        for j, source in self.cells.items():
            out[:, j] = base[source, j]
        return note_rows(out, self.base, self.rows, cells=self.cells)


def held_table_rows(array):
    """The positions (into the loaded table) of the rows that the read-only ``array`` (or a slice of its rows)
    holds whole on the model scale, as the method that built it noted them: over a ``TableRows`` base, with no
    column said to copy other rows or to hold made values; None otherwise. Only an array that cannot be
    written, nor the array it is a view of, is taken at its note's word: nothing has written it since."""
    owner = array
    while isinstance(owner, np.ndarray):
        if owner.flags.writeable:
            return None
        owner = owner.base
    described = described_rows(array)
    if described is None:
        return None
    bases, rows, cells, made = described
    if len(bases) != 1 or not isinstance(bases[0], TableRows) or cells or made or (rows < 0).any() \
            or bases[0].shape[1] != array.shape[1]:
        return None
    return bases[0].positions[rows]


def rows_kept(estimator, gathered=None):
    """A context within which a model that builds its own frames of the table's rows (a registered one) keeps
    the rows it gathered for the next frame of the same rows: for a method that asks about the same rows many
    times, changing only some columns. A model of any other kind is not told.

    ``gathered``: ``(table, positions, frame)``, the table's rows at ``positions`` that the caller gathered
    already (``frame``, renumbered 0..k-1), which the model starts from instead of gathering them again."""
    keeping = getattr(estimator, "keeping_rows", None)
    if not callable(keeping):
        return contextlib.nullcontext()
    return keeping() if gathered is None else keeping(gathered)


def reads_described_rows(estimator):
    """Whether ``estimator`` takes ``DescribedRows`` where it takes an array of rows."""
    return getattr(estimator, "reads_described_rows", False) is True


__all__ = ["MADE", "NOT_SAID", "DescribedRows", "TableRows", "cell_rows", "described_rows", "first_row_within",
           "held_table_rows", "note_rows", "reads_described_rows", "rows_kept"]
