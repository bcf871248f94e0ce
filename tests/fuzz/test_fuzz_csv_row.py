"""read_row_from_csv against the host's csv reader over the file opened as text."""
import tempfile
from pathlib import Path

import pytest
from hypothesis import strategies as st

import fuzz_reference as ref
from fuzz_harness import corpus_test, expect_same, fuzz_test, outcome
from fuzz_strategies import csv_bytes

import lumora_trader.core.utility as utility  # noqa: E402

FOLDER = Path(tempfile.mkdtemp(prefix="lt-fuzz-csv-"))
# Names the host refuses or reads specially: NUL, a lone surrogate, blanks, non-ASCII.
NAME_TAILS = ["", "", "", "\x00", "\x00x", "\udcff", "\ud800", " ", "é", "%20"]


def error(e):
    # UnicodeDecodeError counts positions within the block the text reader decoded; the kind of
    # fault and the byte are what a caller sees.
    if isinstance(e, UnicodeDecodeError):
        return (type(e).__name__, e.reason, e.object[e.start:e.end])
    if isinstance(e, UnboundLocalError):
        return type(e).__name__  # the name of the unset variable is the implementation's own
    return (type(e).__name__, str(e))


def check(data, rows, tail=""):
    path = FOLDER / "rows.csv"
    path.write_bytes(data)
    name = str(path) + tail
    for row in rows:
        native = outcome(utility.read_row_from_csv, name, row, error=error, result=list)
        reference = outcome(ref.read_row_from_csv, name, row, error=error, result=list)
        expect_same("csv_row", native, reference, data, ".csv")


# Record numbers beyond 64 bits, and numbers that are no whole number at all.
odd_rows = st.sampled_from([2 ** 31, 2 ** 63, 2 ** 64, -2 ** 63 - 1, 1e300, float("inf"),
                            float("nan"), True, -0.5])


def rows_of(data):
    return range(-1, data.count(b"\n") + data.count(b"\r") + 3)


def stored(path):
    data = path.read_bytes()
    return data, rows_of(data)


test_csv_row_corpus = corpus_test("csv_row", check, read=stored)


@pytest.mark.parametrize("tail", sorted(set(NAME_TAILS)), ids=repr)
def test_csv_row_file_names(tail):
    check(b"a,b\n1,2\n", [1, 2, 3], tail)


test_csv_row_fuzz = fuzz_test("csv_row", check, csv_bytes(), st.lists(
    st.one_of(st.integers(-1, 12), st.floats(0, 6), odd_rows), min_size=1, max_size=4))
