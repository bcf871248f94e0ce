"""try_parsing_datetime: the native fast path and the host's table-ordered parse must agree."""
import _strptime
import datetime as dt
import random

import pytest

from lumora_trader.core import utility

# Written out here, independently of the module, as the behaviour the framework relies on.
FORMATS = [
    "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y%m%d  %H:%M:%S", "%Y%m%d %H:%M:%S",
    "%m/%d/%Y  %H:%M:%S", "%m/%d/%Y  %H:%M",
    "%Y%m%d  %H:%M:%S Asia/Hong_Kong", "%Y%m%d %H:%M:%S Asia/Hong_Kong",
    "%Y%m%d  %H:%M:%S Asia/Shanghai", "%Y%m%d %H:%M:%S Asia/Shanghai",
    "%Y%m%d  %H:%M:%S US/Eastern", "%Y%m%d %H:%M:%S US/Eastern",
    "%Y%m%d  %H:%M:%S US/Central", "%Y%m%d %H:%M:%S US/Central",
    "%Y%m%d", "%Y%m%d Asia/Hong_Kong", "%Y%m%d Asia/Shanghai", "%Y%m%d US/Eastern",
    "%Y%m%d US/Central",
]
FALLBACK = ["%Y%m%d %H:%M:%S", "%Y%m%d  %H:%M:%S", "%Y-%m-%d %H:%M:%S"]
NOTICE = " is not a valid date format! Return default datetime instead.\n"
DEFAULT = dt.datetime(1999, 12, 31, 23, 59, 59)


def reference(text):
    """The table-ordered algorithm in plain Python: a date-time, or None for 'notice + default'."""
    for fmt in FORMATS:
        try:
            return dt.datetime.strptime(text, fmt)
        except ValueError:
            pass
    parts = text.strip().rsplit(" ", 1)
    if len(parts) == 2 and ("/" in parts[1] or parts[1] in ("UTC", "GMT")):
        for fmt in FALLBACK:
            try:
                return dt.datetime.strptime(parts[0], fmt)
            except ValueError:
                pass
    return None


@pytest.fixture
def host_parses(monkeypatch):
    """Counts the host's strptime calls (datetime.strptime looks this function up at each call)."""
    calls = []
    real = _strptime._strptime_datetime

    def counting(cls, text, fmt):
        calls.append(fmt)
        return real(cls, text, fmt)

    monkeypatch.setattr(_strptime, "_strptime_datetime", counting)
    return calls


def check_against_reference(text, capsys, host_parses=None):
    got = utility.try_parsing_datetime(text, DEFAULT)
    printed = capsys.readouterr().out
    asked_host = list(host_parses) if host_parses is not None else None
    want = reference(text)
    if want is None:
        assert got is DEFAULT
        assert printed == text + NOTICE
    else:
        assert printed == ""
        assert type(got) is dt.datetime and got.tzinfo is None
        assert got == want, text
    return asked_host


# (text, read natively without asking the host)
CASES = [
    ("2024-01-05 10:11:12.123456", True),
    ("2024-01-05 10:11:12.5", True),
    ("2024-01-05 10:11:12.000001", True),
    ("2024-01-05 10:11:12.1234567", False),  # seven digits: no format takes it
    ("2024-01-05 10:11:12.", False),
    ("2024-01-05 10:11:12", True),
    ("2024-01-05  10:11:12", True),
    ("2024-01-05\t10:11:12", True),
    ("2024-01-05\u300010:11:12", False),  # a Unicode blank: still the host's \s, left to it
    ("2024-01-05\n10:11:12", False),
    ("20240105  10:11:12", True),
    ("20240105 10:11:12", True),
    ("20241231 23:59:59", True),
    ("20240105 10:11:12 Asia/Hong_Kong", True),
    ("20240105  10:11:12 US/Central", True),
    ("20240105 10:11:12 asia/SHANGHAI", True),  # zone names match whatever their letter case
    ("20240105 10:11:12 Asia/Hong_KongX", False),
    ("20240105 10:11:12Asia/Hong_Kong", False),
    ("20240105", True),
    ("20240229", True),
    ("20240105 US/Eastern", True),
    ("20240105  Asia/Hong_Kong", True),
    ("00010101", True),
    ("99991231 23:59:59", True),
    # Left to the host: impossible dates and times, short fields, other forms.
    ("20230229", False),
    ("2023-02-29 10:00:00", False),
    ("2024-04-31 10:00:00", False),
    ("00000101", False),
    ("0000-01-01 00:00:00", False),
    ("2024-01-05 10:11:60", False),
    ("2024-01-05 10:11:61", False),
    ("2024-01-05 24:00:00", False),
    ("2024-13-05 10:00:00", False),
    ("2024-00-05 10:00:00", False),
    ("20241301", False),
    ("20240132", False),
    ("2024-1-5 9:3:7", False),
    ("2024115 10:11:12", False),
    ("2024011", False),
    ("2024-01-05", False),
    ("01/05/2024  10:11:12", False),
    ("01/05/2024 10:11", False),
    ("1/5/2024 10:11", False),
    ("2024-01-05T10:11:12", False),
    ("\uff12\uff10\uff12\uff14-01-05 10:11:12", False),  # full-width digits are the host's \d
    # Second chance after the zone word is cut off.
    ("2024-01-05 10:11:12 UTC", False),
    ("20240105 10:11:12 GMT", False),
    ("20240105  10:11:12 Europe/London", False),
    ("  20240105 10:11:12 Europe/London  ", False),
    ("2024-01-05 10:11:12 utc", False),
    ("01/05/2024  10:11:12 GMT", False),
    ("20240105 Europe/London", False),
    ("2024-01-05 10:11:12.5 UTC", False),
    ("2024-01-05 10:11:12\tUTC", False),
    (" 2024-01-05 10:11:12", False),
    ("2024-01-05 10:11:12 ", False),
    ("", False),
    ("not a date", False),
]


@pytest.mark.parametrize("text,native", CASES)
def test_agrees_with_table_order(text, native, capsys, host_parses):
    asked_host = check_against_reference(text, capsys, host_parses)
    # The common zero-padded forms never reach the host's parser; the rest go through it.
    if native:
        assert asked_host == []
    else:
        assert asked_host[: len(FORMATS)] == FORMATS[: len(asked_host)]


def test_host_path_tries_formats_in_table_order(host_parses, capsys):
    host_parses.clear()
    assert utility.try_parsing_datetime("2024-01-05 10:11:12 UTC") == dt.datetime(2024, 1, 5, 10, 11, 12)
    assert host_parses == FORMATS + FALLBACK
    assert capsys.readouterr().out == ""


def test_random_texts_agree_with_reference(capsys):
    rnd = random.Random(20240105)
    years = ["2024", "1999", "0001", "0000", "9999", "202", "20245"]
    months = ["01", "02", "09", "10", "12", "13", "00", "1", "2"]
    days = ["01", "09", "10", "28", "29", "30", "31", "32", "00", "3", " 5"]
    hours = ["00", "09", "19", "23", "24", "7"]
    minutes = ["00", "59", "60", "5"]
    seconds = ["00", "59", "60", "61", "5"]
    blanks = [" ", "  ", "\t", " \t ", ""]
    fractions = ["", ".1", ".123456", ".1234567", "."]
    zones = ["", " Asia/Hong_Kong", " us/eastern", "  US/Central", " UTC", " GMT", " Europe/Paris",
             " utc", "Asia/Shanghai"]
    for _ in range(3000):
        y, mo, d = rnd.choice(years), rnd.choice(months), rnd.choice(days)
        date = rnd.choice([f"{y}-{mo}-{d}", f"{y}{mo}{d}", f"{mo}/{d}/{y}"])
        time = f"{rnd.choice(hours)}:{rnd.choice(minutes)}:{rnd.choice(seconds)}"
        shape = rnd.randrange(4)
        if shape == 0:
            text = date + rnd.choice(zones)
        elif shape == 1:
            text = date + rnd.choice(blanks) + time + rnd.choice(fractions)
        else:
            text = date + rnd.choice(blanks) + time + rnd.choice(zones)
        check_against_reference(text, capsys)


def test_unreadable_text_without_default_gives_now(capsys):
    before = dt.datetime.now()
    got = utility.try_parsing_datetime("garbage")
    after = dt.datetime.now()
    assert before <= got <= after and got.tzinfo is None
    assert capsys.readouterr().out == "garbage" + NOTICE


def test_empty_text_notice_starts_with_its_blank(capsys):
    utility.try_parsing_datetime("", DEFAULT)
    assert capsys.readouterr().out == NOTICE


def test_default_subclass_is_returned_itself(capsys):
    class Stamp(dt.datetime):
        pass

    default = Stamp(2001, 2, 3)
    assert utility.try_parsing_datetime("x", default=default) is default


def test_bad_default_is_refused_after_the_notice(capsys):
    with pytest.raises(ValueError) as err:
        utility.try_parsing_datetime("x", "2020-01-01")
    assert str(err.value) == "default = 2020-01-01 is of type <class 'str'>, only datetime is valid."
    assert capsys.readouterr().out == "x" + NOTICE
    # A date is not a date-time.
    with pytest.raises(ValueError, match=r"^default = 2020-01-01 is of type <class 'datetime.date'>"):
        utility.try_parsing_datetime("x", dt.date(2020, 1, 1))


def test_readable_text_ignores_a_bad_default(capsys):
    assert utility.try_parsing_datetime("20240105", 42) == dt.datetime(2024, 1, 5)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text", [None, b"20240105", 20240105])
def test_text_must_be_exactly_str(text, capsys):
    with pytest.raises(TypeError) as err:
        utility.try_parsing_datetime(text)
    assert str(err.value) == (
        f"Argument 'text' has incorrect type (expected str, got {type(text).__name__})")
    assert capsys.readouterr().out == ""


def test_str_subclass_is_refused():
    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Text"):
        utility.try_parsing_datetime(Text("20240105"))


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "try_parsing_datetime() missing 1 required positional argument: 'text'"),
    (("a", None, None), {}, "try_parsing_datetime() takes from 1 to 2 positional arguments but 3 were given"),
    (("a",), {"fmt": 1}, "try_parsing_datetime() got an unexpected keyword argument 'fmt'"),
])
def test_argument_count_errors(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        utility.try_parsing_datetime(*args, **kwargs)
    assert str(err.value) == message


def test_keywords(capsys):
    assert utility.try_parsing_datetime(text="20240105", default=DEFAULT) == dt.datetime(2024, 1, 5)


def test_other_parse_errors_pass_through(monkeypatch):
    def broken(cls, text, fmt):
        raise KeyError(fmt)

    monkeypatch.setattr(_strptime, "_strptime_datetime", broken)
    with pytest.raises(KeyError):
        utility.try_parsing_datetime("not native")


def test_format_tables_are_module_constants():
    assert list(utility.dt_formats) == FORMATS
    assert list(utility.dt_fallback_formats) == FALLBACK
