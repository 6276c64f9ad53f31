"""Reading a CSV table without moving any value.

pandas reads a row longer than the header by taking its leading fields as an
index, which the dataset then drops: every value of that row shifts to
another column.  Tables are therefore read with ``index_col=False``, and a
row with more fields than the header is refused with its line number.
"""

import csv
import io
import re
import warnings

import pandas as pd

from ..exceptions import KelvraError

# pandas' own words for a row longer than the header under index_col=False.
_LONG_ROW_WARNING = "Length of header or names does not match length of data"
# ... and for a longer row further down.
_FIELD_COUNT = re.compile(r"Expected (\d+) fields in line (\d+), saw (\d+)")


class CsvTableError(KelvraError):
    """The text is no regular CSV table; the message says why."""


def _first_long_row(lines):
    """(line number, fields, header fields) of the first row longer than the first one; None."""
    reader = csv.reader(lines)
    header = next(reader, None)
    if header is None:
        return None
    for row in reader:
        if len(row) > len(header):
            return reader.line_num, len(row), len(header)
    return None


def _ragged(line, fields, width):
    return (f"Line {line} has {fields} fields where the first line has {width}: the file is not "
            "a regular CSV table.")


def _long_row_message(lines):
    found = _first_long_row(lines)
    if found is None:
        return "A row has more fields than the first line: the file is not a regular CSV table."
    return _ragged(*found)


def read_csv_table(source, header=True):
    """The table of ``source`` (a path or a text stream), refusing rows longer than the header.

    With ``header`` False every line is a data row and the first one gives the
    number of columns.  Raises ``CsvTableError`` for ragged rows and for text
    the CSV reader rejects (empty, unbalanced quotes); ``UnicodeDecodeError``
    passes through for the caller to name the encoding.
    """
    start = source.tell() if hasattr(source, "tell") else None
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("error", message=_LONG_ROW_WARNING,
                                    category=pd.errors.ParserWarning)
            return pd.read_csv(source, header=0 if header else None, index_col=False)
    except pd.errors.ParserWarning:
        pass
    except pd.errors.EmptyDataError:
        raise CsvTableError("The file holds no data.") from None
    except pd.errors.ParserError as exc:
        counts = _FIELD_COUNT.search(str(exc))
        if counts is not None:
            width, line, fields = (int(value) for value in counts.groups())
            raise CsvTableError(_ragged(line, fields, width)) from None
        raise CsvTableError("The file is not a readable CSV table.") from None
    # A long row: find its line for the message.
    if start is not None:
        source.seek(start)
        message = _long_row_message(source)
    else:
        with open(source, newline="", encoding="utf-8") as stream:
            message = _long_row_message(stream)
    raise CsvTableError(message)


def read_csv_text(text, header=True):
    """``read_csv_table`` over text already decoded."""
    return read_csv_table(io.StringIO(text), header=header)
