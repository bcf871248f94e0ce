"""Session labels, holding periods and the named percentile aggregators."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from lumora_trader.plugins.analysis import metrics as M


@pytest.mark.parametrize("text, label", [
    ("09:29:59", "09:00:00"),
    ("09:30:00", "09:30:00"),
    ("9:47:10", "9:30:00"),     # hour kept as given, not padded
    ("12:05", "12:00:00"),      # no seconds
    ("12:75:00", "12:30:00"),   # minutes above 59 accepted
    ("23:00:00:junk", "23:00:00"),
    ("ab:+7", "ab:00:00"),      # int() rules: sign accepted, hour unchecked
    ("10: 45 ", "10:30:00"),    # int() rules: surrounding blanks
    ("10:٤٥", "10:30:00"),      # int() rules: other digit scripts
    ("10:0000000000000000000045", "10:30:00"),
    ("ä:29", "ä:00:00"),
])
def test_convert_time(text, label):
    assert M.convert_time(text) == label
    assert M.convert_time(time_=text) == label


class Text(str):
    pass


@pytest.mark.parametrize("value, error, message", [
    ("0930", ValueError, "need more than 1 value to unpack"),
    ("", ValueError, "need more than 1 value to unpack"),
    ("12::00", ValueError, "invalid literal for int() with base 10: ''"),
    ("12:3a:00", ValueError, "invalid literal for int() with base 10: '3a'"),
    (930, TypeError, "Argument 'time_' has incorrect type (expected str, got int)"),
    (None, TypeError, "Argument 'time_' has incorrect type (expected str, got NoneType)"),
    (Text("09:30"), TypeError, "Argument 'time_' has incorrect type (expected str, got Text)"),
])
def test_convert_time_errors(value, error, message):
    with pytest.raises(error) as info:
        M.convert_time(value)
    assert str(info.value) == message


def _trade(open_text, close_text):
    return {"open_datetime": open_text, "close_datetime": close_text}


@pytest.mark.parametrize("open_text, close_text, minutes", [
    ("2023-01-03 09:15:00", "2023-01-03 10:00:30", 45.5),
    ("2023-01-03 09:15:00", "2023-01-03 09:15:00", 0.0),
    ("2023-01-03 10:00:00", "2023-01-03 09:00:00", -60.0),   # closed before it opened
    ("2024-02-28 23:00:00", "2024-03-01 01:00:00", 1560.0),  # across a leap day
    ("2023-12-31 23:59:59", "2024-01-01 00:00:00", 1 / 60),
    ("1969-12-31 23:00:00", "1970-01-01 01:00:00", 120.0),
    ("0001-01-01 00:00:00", "9999-12-31 23:59:59", 5258964959.983333),
    # unpadded fields are read by the host's strptime, mixed with the native form
    ("2023-1-3 9:15:00", "2023-01-03 10:00:30", 45.5),
    ("2023-01-03 09:15:00", "2023-1-3 10:0:30", 45.5),
])
def test_holding_period(open_text, close_text, minutes):
    got = M.holding_period(_trade(open_text, close_text))
    assert isinstance(got, float) and got == pytest.approx(minutes, rel=1e-15)


def test_holding_period_of_a_trade_table_row():
    table = pd.DataFrame([_trade("2023-01-03 09:15:00", "2023-01-03 10:00:30"),
                          _trade("2023-01-04 13:00:00", "2023-01-04 13:00:30")])
    assert table.apply(M.holding_period, axis=1).tolist() == [45.5, 0.5]


@pytest.mark.parametrize("row, error, fragment", [
    ({"close_datetime": "2023-01-03 10:00:00"}, KeyError, "open_datetime"),
    # the opening time is read and parsed before the closing time is looked up
    ({"open_datetime": "2023-01-03 09:00:00"}, KeyError, "close_datetime"),
    ({"open_datetime": "x", "close_datetime": 5}, ValueError, "does not match format"),
    (_trade("2023-01-03T09:15:00", "2023-01-03 10:00:00"), ValueError, "does not match format"),
    (_trade("2023-02-30 09:15:00", "2023-03-01 10:00:00"), ValueError, "day is out of range"),
    (_trade("2023-01-03 09:15:60", "2023-01-03 10:00:00"), ValueError, "second must be in 0..59"),
    (_trade("2023-01-03 09:15:00", None), TypeError, "strptime() argument 1 must be str"),
])
def test_holding_period_errors(row, error, fragment):
    with pytest.raises(error) as info:
        M.holding_period(row)
    assert fragment in str(info.value)


@pytest.mark.parametrize("n, name", [
    (5, "percentile_5.0"),
    (95, "percentile_95.0"),
    (12.5, "percentile_12.5"),
    (True, "percentile_1.0"),
    (np.int64(20), "percentile_20.0"),
    (1e16, "percentile_1e+16"),
])
def test_percentile_names(n, name):
    agg = M.percentile(n)
    assert agg.__name__ == name
    assert agg.__qualname__ == "percentile.<locals>.percentile_"


@pytest.mark.parametrize("n, values, expected", [
    (5, [1, 2, 3, 4, 5], 1.2),          # linear interpolation
    (50, [4.0, 1.0, 3.0, 2.0], 2.5),
    (100, [1.0, np.nan, 7.0], 7.0),     # missing values skipped
    (0, [3.0, -1.0], -1.0),
    (12.5, [0.0, 8.0], 1.0),
])
def test_percentile_values(n, values, expected):
    assert M.percentile(n)(pd.Series(values)) == pytest.approx(expected)
    assert M.percentile(n)(x=pd.Series(values)) == pytest.approx(expected)


def test_percentile_errors_and_fresh_aggregators():
    with pytest.raises(TypeError, match=r"^Argument 'n' has incorrect type \(expected float, got str\)$"):
        M.percentile("5")
    with pytest.raises(ValueError):  # accepted when made, refused by pandas when used
        M.percentile(150)(pd.Series([1.0, 2.0]))
    with pytest.raises(AttributeError):  # a single value has no quantile
        M.percentile(5)(1.0)
    with pytest.raises(TypeError, match=r"^percentile_\(\) takes exactly 1 positional argument \(2 given\)$"):
        M.percentile(5)(pd.Series([1.0]), 2)
    assert M.percentile(5) is not M.percentile(5)


def test_percentile_aggregators_label_the_rows_of_a_series_aggregation():
    pnl = pd.Series([1.0, -2.0, 4.0])
    percents = (5, 10, 15, 20, 80, 85, 90, 95)
    got = pnl.agg(["sum", "mean"] + [M.percentile(p) for p in percents])
    assert list(got.index) == ["sum", "mean"] + [f"percentile_{float(p)}" for p in percents]
    expected = [pnl.quantile(p / 100) for p in percents]
    assert got.iloc[2:].tolist() == pytest.approx(expected)
    assert got["percentile_5.0"] == pytest.approx(-1.7)


def test_percentile_in_a_grouped_aggregation():
    table = pd.DataFrame({"side": ["LONG", "LONG", "SHORT"], "pnl": [1.0, 3.0, 5.0]})
    got = table.groupby("side")["pnl"].agg([M.percentile(50)])
    assert list(got.columns) == ["percentile_50.0"]
    assert got["percentile_50.0"].to_dict() == {"LONG": 2.0, "SHORT": 5.0}


_FIRST_CALLS_WITHOUT_MEMORY = r"""
import _testcapi
from lumora_trader.plugins.analysis import metrics as M

# Fail one allocation after another during the first calls, until a call gets through: every call
# either fails with MemoryError or answers correctly, and afterwards the function works.
for k in range(10_000):
    _testcapi.set_nomemory(k, k + 1)
    try:
        got = M.convert_time("09:45")
    except MemoryError:
        continue
    finally:
        _testcapi.remove_mem_hooks()
    assert got == "09:30:00", got
    break
else:
    raise AssertionError("no call got through")
assert M.convert_time("09:15") == "09:00:00"
assert M.convert_time("10:45") == "10:30:00"
print("ok")
"""


def test_convert_time_survives_failed_allocations_in_its_first_calls():
    pytest.importorskip("_testcapi")
    done = subprocess.run([sys.executable, "-c", _FIRST_CALLS_WITHOUT_MEMORY],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "ok\n"
