"""is_trading_time, get_kline_dfield_from_seconds and read_row_from_csv."""
import datetime as dt
import os
import subprocess
import sys

import pytest

from lumora_trader.core.utility import (
    Time, get_kline_dfield_from_seconds, is_trading_time, read_row_from_csv)


def session(start, end, day=1, end_day=None):
    return (dt.datetime(2024, 1, day, *start), dt.datetime(2024, 1, end_day or day, *end))


DAY = session((9, 30), (16, 0), day=2, end_day=9)
NIGHT = session((21, 0), (2, 0))


@pytest.mark.parametrize("sessions,cur,expected", [
    ([DAY], Time(9, 30), True),
    ([DAY], Time(16, 0), True),
    ([DAY], Time(16, 0, 0, 1), False),
    ([DAY], Time(9, 29, 59, 999999), False),
    ([NIGHT], Time(21), True),
    ([NIGHT], Time(23, 59, 59, 999999), True),
    ([NIGHT], Time(0), True),
    ([NIGHT], Time(2), True),
    ([NIGHT], Time(12), False),
    ([NIGHT], Time(2, 0, 0, 1), False),
    ([session((10, 0), (10, 0))], Time(10), True),
    ([session((10, 0), (10, 0))], Time(10, 0, 0, 1), False),
    ([], Time(10), False),
    ([DAY, NIGHT], Time(22), True),
    ([DAY, None], Time(10), True),  # the malformed second session is never looked at
])
def test_is_trading_time(sessions, cur, expected):
    assert is_trading_time(cur, sessions) is expected


def test_zoned_items_count_by_their_own_wall_clock():
    hk = dt.timezone(dt.timedelta(hours=8))
    s = (dt.datetime(2024, 1, 1, 9, 30, tzinfo=hk), dt.datetime(2024, 1, 1, 16, tzinfo=hk))
    assert is_trading_time(Time(9, 30), [s])
    assert not is_trading_time(Time(1, 30), [s])


@pytest.mark.parametrize("sessions,cur,error", [
    ((DAY,), Time(10), TypeError),
    (None, Time(10), TypeError),
    ([None], Time(10), TypeError),
    ([(DAY[0],)], Time(10), IndexError),
    ([{}], Time(10), KeyError),
    ([("09:30", "16:00")], Time(10), AttributeError),
    ([DAY], dt.datetime(2024, 1, 1, 10), TypeError),
    ([DAY], "10:00", TypeError),
])
def test_is_trading_time_errors(sessions, cur, error):
    with pytest.raises(error):
        is_trading_time(cur, sessions)


def test_list_subclass_is_refused():
    class Sessions(list):
        pass

    with pytest.raises(TypeError) as err:
        is_trading_time(Time(10), Sessions([DAY]))
    assert str(err.value) == (
        "Argument 'trading_sessions' has incorrect type (expected list, got Sessions)")


@pytest.mark.parametrize("step,name", [
    (1, "K_1S"), (59, "K_59S"), (0, "K_0S"), (-5, "K_-5S"), (-10**30, f"K_{-10**30}S"),
    (60, "K_1M"), (300, "K_5M"), (59 * 60, "K_59M"), (3600, "K_1H"), (7200, "K_2H"),
    (23 * 3600, "K_23H"), (86400, "K_1D"), (59.9, "K_59S"), (60.5, "K_1M"), (True, "K_1S"),
])
def test_bar_field_names(step, name):
    assert get_kline_dfield_from_seconds(step) == name
    assert get_kline_dfield_from_seconds(time_step=step) == name


@pytest.mark.parametrize("step,beginning", [
    (90, "Given timestep should be multiple of 60 seconds, but "),
    (5400, "Given timestep should be multiple of 3600 seconds, but "),
    (86401, "Given timestep can not exceed 3600*24 seconds, but "),
    (2 * 86400, "Given timestep can not exceed 3600*24 seconds, but "),
    (10**30, "Given timestep can not exceed 3600*24 seconds, but "),
])
def test_bar_field_assertions(step, beginning):
    with pytest.raises(AssertionError) as err:
        get_kline_dfield_from_seconds(step)
    assert str(err.value) == f"{beginning}{step}*1,000 was given."


def test_bar_field_assertions_are_skipped_under_O():
    code = ("from lumora_trader.core.utility import get_kline_dfield_from_seconds as k\n"
            "print(k(90), k(5400), k(86401), k(2 * 86400), k(10**30))")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=60)
    assert out.stdout == "K_1M K_1H K_1D K_1D K_1D\n", out.stderr


@pytest.mark.parametrize("step", ["60", None, b"60"])
def test_bar_field_type_error(step):
    with pytest.raises(TypeError, match=r"^Argument 'time_step' has incorrect type \(expected int"):
        get_kline_dfield_from_seconds(step)


@pytest.fixture
def csv_file(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text('code,name,note\n700,Tencent,"a, b"\n5,HSBC,"say ""hi"""\n')
    return str(path)


@pytest.fixture
def open_files(monkeypatch):
    """Tracks the files the function opens, to check they are closed."""
    import builtins

    opened = []
    real_open = builtins.open

    def tracking_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(builtins, "open", tracking_open)
    return opened


@pytest.mark.parametrize("row,fields", [
    (1, ["code", "name", "note"]),
    (2, ["700", "Tencent", "a, b"]),
    (3, ["5", "HSBC", 'say "hi"']),
    (2.9, ["700", "Tencent", "a, b"]),
])
def test_read_row(csv_file, open_files, row, fields):
    assert read_row_from_csv(csv_file, row) == fields
    assert read_row_from_csv(filename=csv_file, row=row) == fields
    assert open_files and all(f.closed for f in open_files)


@pytest.mark.parametrize("row,error", [
    (4, StopIteration), (0, UnboundLocalError), (-3, UnboundLocalError), (10**30, StopIteration)])
def test_read_row_failures_close_the_file(csv_file, open_files, row, error):
    with pytest.raises(error):
        read_row_from_csv(csv_file, row)
    assert open_files and all(f.closed for f in open_files)


def test_reader_error_closes_the_file(tmp_path, open_files):
    import csv

    path = tmp_path / "big.csv"
    path.write_text("a," + "b" * 100 + "\n")
    limit = csv.field_size_limit(10)
    try:
        with pytest.raises(csv.Error):
            read_row_from_csv(str(path), 1)
    finally:
        csv.field_size_limit(limit)
    assert open_files and all(f.closed for f in open_files)


def test_read_row_argument_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_row_from_csv(str(tmp_path / "missing.csv"), 1)
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got PosixPath\)"):
        read_row_from_csv(tmp_path / "x.csv", 1)
    with pytest.raises(TypeError, match=r"^Argument 'row' has incorrect type \(expected int, got str\)"):
        read_row_from_csv(str(tmp_path / "x.csv"), "1")
