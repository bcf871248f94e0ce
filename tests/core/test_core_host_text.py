"""Texts the host accepts, lone surrogates included, work wherever they reach native code."""
import datetime
import io
import os

from lumora_trader.core.constants import Exchange
from lumora_trader.core.security import Security
from lumora_trader.core.utility import (BlockingDict, cast_value, read_row_from_csv, timeit,
                                        try_parsing_datetime)

LONE = "a\udc80b"  # a lone low surrogate: valid host text with no UTF-8 form


def _text_stdout(monkeypatch):
    # The host's print writes such texts to a text stream; only encoding them to bytes would fail.
    out = io.StringIO()
    monkeypatch.setattr("sys.stdout", out)
    return out


def test_unreadable_date_text_gets_the_notice_and_the_default(monkeypatch):
    out = _text_stdout(monkeypatch)
    default = datetime.datetime(2001, 2, 3)
    assert try_parsing_datetime(LONE, default) is default
    assert try_parsing_datetime(text="2020-01-01 " + LONE, default=default) is default
    assert out.getvalue().splitlines() == [
        f"{LONE} is not a valid date format! Return default datetime instead.",
        f"2020-01-01 {LONE} is not a valid date format! Return default datetime instead.",
    ]


def test_records_with_such_texts_compare_and_hash():
    def record(name):
        return Security(LONE, name, exchange=Exchange.SEHK)

    one, same, other = record("n\ud800"), record("n\ud800"), record("n")
    assert one == same and not one == other
    assert hash(one) == hash(f"n\ud800|{LONE}|{Exchange.SEHK.value}")


def test_blocking_dict_keys_and_cast_value():
    d = BlockingDict()
    d.put(LONE, 1)
    assert d.get(LONE, timeout=0) == 1
    assert list(d) == [LONE]
    assert cast_value(LONE, if_="a\udc80b", then="x") == "x"


def test_csv_file_whose_name_needs_a_surrogate(tmp_path):
    # On a UTF-8 file system the host spells the byte 0x80 of a file name as "\udc80".
    raw = os.path.join(os.fsencode(tmp_path), b"rows\x80.csv")
    with open(raw, "w") as f:
        f.write("h1,h2\nv\u00e9,2\n")
    assert read_row_from_csv(os.fsdecode(raw), 2) == ["v\u00e9", "2"]


def test_timeit_names_a_function_with_such_a_name(monkeypatch):
    out = _text_stdout(monkeypatch)

    def work():
        return 5

    work.__name__ = LONE
    assert timeit(work)() == 5
    line = out.getvalue()
    assert line.startswith(f"{LONE} Elapsed time: ") and line.endswith(" seconds\n")
