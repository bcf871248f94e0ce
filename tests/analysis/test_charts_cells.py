"""Cell decoding of the charts: string_to_numbers, get_signal_from_action, argument checks."""
import ast
import collections
import io
import math
import re
import tokenize

from hypothesis import given, settings, strategies as st

import pandas as pd
import pytest

from lumora_trader.plugins.analysis import performance as P


def _same(a, b):
    """Equal values of the same types all the way down (1 and 1.0 and True differ)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def _outcome(fn, *args):
    try:
        return "value", fn(*args)
    except Exception as e:  # noqa: BLE001 - the error itself is the outcome
        return "error", (type(e), re.sub(r" at 0x[0-9a-f]+", "", str(e)))


# Texts a result file holds, and the ones whose reading must be left to the host's parser.
TEXTS = [
    "[1, 2.5, -3, +4, -0.0, 1e5, 1.e3, .5, 1E-3, 0, -0, 0.0001]",
    "['a', \"b\", '', 'gw1_A|x']", "[None, True, False]", "[[1], [2, 3], []]",
    "{'sec': 'A', 'offset': 'OPEN', 'side': 'LONG', 'qty': 1, 'close': 100.5, 'no': 3}",
    "{'a': 1, 'a': 2, 'b': [1, {'c': None}]}", "  [1]", "\t[1]", "[1,]", "{'a': 1,}", "{}", "[]",
    "['2024-01-02 09:30:00', '2024-01-02 09:31:00']", "['é', 'x€', '日本']", "[ 1 , 2 ]",
    "[12345678901234567890]", "[123456789012345678]", "[- 1]", "[1e999]", "[1e-400]",
    "(1, 2)", "{1, 2}", "'a' 'b'", "['a\\'b']", "['a\\nb']", "[00]", "[01]", "[1_000]", "[0x10]",
    "[1j]", "[1e5j]", "[--1]", "[1 2]", "[", "", "[1]\n", "{[1]: 2}", "'''x'''", "[True1]", "inf",
    "NaN", "[1.5.2]", "[1] # c", "[1.]", "[.]", "[1e]", "[-None]", "[1 + 2j]", "b'x'", "u'x'",
    "[None] [0]", "{'a' 1}", "{'a':}", "[,]",
    # "nan": a bare token reads as None; the letters inside quoted texts and longer names stay
    "['banana', nan]", "['nan']", '["nan", nan]', "['''nan''', nan]", "[nan, 'a\\'nan']",
    "{'nan': nan}", "[nan] # nan", "[nanx]", "[nan1]", "[xnan]", "[b'nan']", "[nan,nan]",
    "nan", "[1nan]", "[-nan]", "['nan", "[nan]\n", "[é, nan]", "[\"it's nan\", nan]",
]


def bare_nan_to_none(text):
    """The host's own tokenizer finds the bare nan names; texts it refuses stay as they are."""
    try:
        tokens = list(tokenize.generate_tokens(io.StringIO(text).readline))
    except (tokenize.TokenError, SyntaxError):
        return text
    starts = [0]
    for line in text.splitlines(keepends=True):
        starts.append(starts[-1] + len(line))
    out, at = [], 0
    for tok in tokens:
        if tok.type == tokenize.NAME and tok.string == "nan":
            begin = starts[tok.start[0] - 1] + tok.start[1]
            out.append(text[at:begin] + "None")
            at = begin + 3
    return "".join(out) + text[at:]


@pytest.mark.parametrize("text", TEXTS)
def test_string_to_numbers_matches_the_hosts_literal_parser(text):
    kind, got = _outcome(P.string_to_numbers, text)
    want_kind, want = _outcome(ast.literal_eval, bare_nan_to_none(text))
    assert kind == want_kind
    if kind == "value":
        assert _same(got, want), (got, want)
    else:
        assert got == want


@pytest.mark.parametrize("x, expected", [
    (float("nan"), None),
    ("[nan, 101.5]", [None, 101.5]),
    ("['banana']", ["banana"]),
    ("['banana', nan]", ["banana", None]),
    ("['nan']", ["nan"]),
    ("{'financial': nan}", {"financial": None}),
    (3, 3),
    ("3", 3),
    (2.5, 2.5),
    (None, None),
    ("['2023-01-03 09:15:00', None]", ["2023-01-03 09:15:00", None]),
    ("[[nan, 1.0], [nan]]", [[None, 1.0], [None]]),
])
def test_string_to_numbers_cases(x, expected):
    assert _same(P.string_to_numbers(x), expected)
    assert _same(P.string_to_numbers(x=x), expected)


_cell_entries = st.lists(st.one_of(st.none(), st.text(), st.floats(allow_nan=False, allow_infinity=False)),
                         max_size=6)


@settings(database=None)  # no example store left in the working tree
@given(_cell_entries)
def test_string_to_numbers_reads_nan_entries_and_keeps_texts(entries):
    # a run writes a missing entry as nan; texts holding the letters of nan come back unchanged
    cell = "[" + ", ".join("nan" if e is None else repr(e) for e in entries) + "]"
    assert _same(P.string_to_numbers(cell), entries)


@pytest.mark.parametrize("text, error", [
    ("NaN", ValueError), ("inf", ValueError), ("2023-01-03 09:15:00", SyntaxError),
    ("'\x00'", SyntaxError)])  # the host takes no NUL character in source text
def test_string_to_numbers_refuses_what_is_no_literal(text, error):
    with pytest.raises(error):
        P.string_to_numbers(text)


def _act(sec, offset, side, no=1, qty=1):
    return str({"sec": sec, "offset": offset, "side": side, "qty": qty, "close": 1.5, "no": no}) + "|"


@pytest.mark.parametrize("cell, expected", [
    (["", ""], ""),
    ([_act("A", "OPEN", "LONG"), _act("B", "CLOSE", "LONG")], "gw1_A_OPEN_LONG|gw2_B_CLOSE_SHORT"),
    ([_act("A", "CLOSE", "SHORT")], "gw1_A_CLOSE_LONG"),
    ([_act("A", "CLOSE", "BUY")], "gw1_A_CLOSE_SHORT"),
    ([_act("A", "OPEN", "SHORT")], "gw1_A_OPEN_SHORT"),
    # records differing only in qty, close or no give one piece
    ([_act("A", "OPEN", "LONG", no=1) + _act("A", "OPEN", "LONG", no=2, qty=3)], "gw1_A_OPEN_LONG"),
    ([_act("A", "OPEN", "LONG"), _act("A", "OPEN", "LONG")], "gw1_A_OPEN_LONG|gw2_A_OPEN_LONG"),
    (["|" + _act("A", "OPEN", "LONG") + "|"], "gw1_A_OPEN_LONG"),
    ([""] * 9 + [_act("X", "OPEN", "LONG")], "gw10_X_OPEN_LONG"),
    ([_act("A", "OPEN", "LONG") + _act("B", "OPEN", "SHORT") + _act("A", "OPEN", "LONG")],
     "gw1_A_OPEN_LONG|gw1_B_OPEN_SHORT"),
    ([str({"sec": 700, "offset": "OPEN", "side": "LONG"}) + "|"], "gw1_700_OPEN_LONG"),
    # lone surrogates are texts the host keeps: they join like any other text
    ([_act("\ud800", "OPEN", "LONG")], "gw1_\ud800_OPEN_LONG"),
    ([_act("A", "OPEN", "\udcff")], "gw1_A_OPEN_\udcff"),
    ([_act("A", "\ud83d", "LONG") + _act("\udc00", "CLOSE", "SHORT")], "gw1_A_\ud83d_SHORT|gw1_\udc00_CLOSE_LONG"),
    ([], ""),
])
def test_signal_text(cell, expected):
    assert P.get_signal_from_action(str(cell)) == expected
    assert P.get_signal_from_action(actions=str(cell)) == expected


@pytest.mark.parametrize("cell, error, message", [
    (str([str({"sec": "A", "side": "LONG"}) + "|"]), KeyError, "'offset'"),
    (str([str({"sec": "A", "offset": "OPEN"}) + "|"]), KeyError, "'side'"),
    (str([str({"offset": "OPEN", "side": "LONG"}) + "|"]), KeyError, "'sec'"),
    (str(["{'sec': 'A', |"]), SyntaxError, None),
    ("not a literal", SyntaxError, None),
    (str(["[1, 2]|"]), TypeError, None),
    ("[1]", TypeError, None),
    ("5", TypeError, None),
])
def test_signal_text_errors(cell, error, message):
    with pytest.raises(error) as info:
        P.get_signal_from_action(cell)
    if message is not None:
        assert str(info.value) == message


def _df():
    return pd.DataFrame({"datetime": ["['2024-01-02 09:30:00']"]})


@pytest.mark.parametrize("call, message", [
    (lambda: P.get_signal_from_action(), "get_signal_from_action() takes exactly 1 positional argument (0 given)"),
    (lambda: P.get_signal_from_action("[]", "[]"), "get_signal_from_action() takes exactly 1 positional argument (2 given)"),
    (lambda: P.get_signal_from_action(None), "Argument 'actions' has incorrect type (expected str, got NoneType)"),
    (lambda: P.get_signal_from_action(b"[]"), "Argument 'actions' has incorrect type (expected str, got bytes)"),
    (lambda: P.string_to_numbers(), "string_to_numbers() takes exactly 1 positional argument (0 given)"),
    (lambda: P.string_to_numbers(1, 2), "string_to_numbers() takes exactly 1 positional argument (2 given)"),
    (lambda: P.string_to_numbers(y=1), "string_to_numbers() got an unexpected keyword argument 'y'"),
    (lambda: P.plot_pnl(), "plot_pnl() takes at least 1 positional argument (0 given)"),
    (lambda: P.plot_pnl("r.csv", None, None, "1min", "t", False, 7), "plot_pnl() takes at most 6 positional arguments (7 given)"),
    (lambda: P.plot_pnl(1), "Argument 'result_path' has incorrect type (expected str, got int)"),
    (lambda: P.plot_pnl(None), "Argument 'result_path' has incorrect type (expected str, got NoneType)"),
    (lambda: P.plot_pnl("r.csv", freq=None), "Argument 'freq' has incorrect type (expected str, got NoneType)"),
    (lambda: P.plot_pnl("r.csv", title=3), "Argument 'title' has incorrect type (expected str, got int)"),
    (lambda: P.plot_pnl_with_category({}), "plot_pnl_with_category() takes at least 2 positional arguments (1 given)"),
    (lambda: P.plot_pnl_with_category({}, "r", None, None, None, None), "plot_pnl_with_category() takes at most 5 positional arguments (6 given)"),
    (lambda: P.plot_pnl_with_category(None, "r"), "Argument 'instruments' has incorrect type (expected dict, got NoneType)"),
    (lambda: P.plot_pnl_with_category({}, 5), "Argument 'result_path' has incorrect type (expected str, got int)"),
    (lambda: P.plot_pnl_with_category({}, "r", 1), "Argument 'category' has incorrect type (expected str, got int)"),
    (lambda: P.plot_monthly_pnl(), "plot_monthly_pnl() takes at least 1 positional argument (0 given)"),
    (lambda: P.plot_monthly_pnl("a", "b", "c"), "plot_monthly_pnl() takes at most 2 positional arguments (3 given)"),
    (lambda: P.plot_monthly_pnl(None), "Argument 'stats_path' has incorrect type (expected str, got NoneType)"),
    (lambda: P.plot_monthly_pnl(1, 2), "Argument 'stats_path' has incorrect type (expected str, got int)"),
    (lambda: P.plot_monthly_pnl("s.xlsx", None), "Argument 'target' has incorrect type (expected str, got NoneType)"),
    (lambda: P.plot_signals(_df()), "plot_signals() takes at least 2 positional arguments (1 given)"),
    (lambda: P.plot_signals(_df(), {}, None, 1), "plot_signals() takes at most 3 positional arguments (4 given)"),
    (lambda: P.plot_signals(_df(), []), "Argument 'instruments' has incorrect type (expected dict, got list)"),
    (lambda: P.plot_signals(_df(), {}, 3), "Argument 'save_path' has incorrect type (expected str, got int)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_dictionary_subtypes_are_refused():
    with pytest.raises(TypeError, match=r"^Argument 'instruments' has incorrect type \(expected dict, got "):
        P.plot_pnl_with_category(collections.OrderedDict(), "r.csv")


def test_functions_are_defined_after_the_class_in_load_order():
    names = [k for k in vars(P) if not k.startswith("__")]
    start = names.index("PerformanceCTA") + 1
    assert names[start:start + 6] == ["plot_pnl", "get_signal_from_action", "plot_pnl_with_category",
                                      "string_to_numbers", "plot_signals", "plot_monthly_pnl"]
    assert P.plot_pnl.__doc__.startswith(
        "Plot portfolio equity curve, and specify maximum drawdown of the curve")
    assert P.plot_signals.__doc__.splitlines() == [
        "Plot P&L and corresponding signals", ":param data: backtest resutls",
        ":param instruments: dictionary with security information",
        ":param show_fields: dictionary specifying fields to be plotted",
        ":param save_path: if not None, specify the saving path", ":return: plotly graph object (Go)"]


def test_result_file_cells_are_read_without_the_hosts_parser(monkeypatch):
    # The host's parser is the fallback for unusual texts only; the usual cells never reach it.
    def refuse(text):
        raise AssertionError(f"host parser asked for {text!r}")

    monkeypatch.setattr(P, "literal_eval", refuse)
    assert P.string_to_numbers("[[10.5, nan], [20]]") == [[10.5, None], [20]]
    assert P.get_signal_from_action(str([_act("A", "OPEN", "LONG"), ""])) == "gw1_A_OPEN_LONG"
    with pytest.raises(AssertionError, match="host parser"):
        P.string_to_numbers("(1, 2)")
