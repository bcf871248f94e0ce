"""The native result-file reading against pandas' read_csv and the host's literal parser.

Each case is a small result file written one unusual way; calc_statistics must end exactly as the
straightforward pandas + ast.literal_eval computation ends: same metrics table and trades, or the
same error type and message.
"""
import csv
import io
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "statistics"))
from baseline import Baseline  # noqa: E402
from generate import action  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402
import lumora_trader.plugins.analysis.metrics as metrics_module  # noqa: E402
from lumora_trader.core.utility import try_parsing_datetime  # noqa: E402

INSTRUMENTS = {"security": {"G1": ["AAA", "BBB"], "G2": ["CCC"]},
               "lot": {"G1": [10, 2], "G2": [5]},
               "commission": {"G1": [1.0, 0.0], "G2": [0.0]},
               "slippage": {"G1": [0.25, 0.0], "G2": [0.0]}}
HEADER = ["datetime", "strategy_portfolio_value", "close", "action"]


def cells(day, hour, pv, closes, actions=("", "")):
    stamp = f"2023-01-{day:02d} {hour:02d}:00:00"
    return [repr([stamp, stamp]), repr(list(pv)), repr(closes), repr(list(actions))]


ROWS = [
    cells(2, 9, [1000.0, 500], [[10.0, 2.0], [5.0]],
          [action(sec="AAA", offset="OPEN", side="LONG", qty=2, close=10.0, no=1),
           action(sec="CCC", offset="OPEN", side="SHORT", qty=1, close=5.0, no=1)]),
    cells(2, 15, [1010.5, 505], [[11.0, 2.1], [4.5]]),
    cells(3, 10, [990.25, 495], [[9.0, None], [5.5]],
          [action(sec="AAA", offset="CLOSE", side="SHORT", qty=2, close=9.0, no=1), ""]),
    cells(4, 11, [1020, 510], [[12.0, 2.2], [4.0]],
          ["", action(sec="CCC", offset="CLOSE", side="LONG", qty=1, close=4.0, no=1)]),
    cells(5, 12, [1030, 500], [[12.5, 2.3], [4.0]],
          [action(sec="BBB", offset="OPEN", side="LONG", qty=1, close=2.3, no=2)
           + action(sec="BBB", offset="CLOSE", side="SHORT", qty=1, close=2.3, no=2), ""]),
]


def render(rows=ROWS, header=HEADER, **options):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n", **options)
    w.writerow(header)
    w.writerows(rows)
    return out.getvalue()


def with_cell(row, column, text):
    rows = [list(r) for r in ROWS]
    rows[row][HEADER.index(column)] = text
    return render(rows)


def outcome(run):
    try:
        obj = run()
    except Exception as e:  # noqa: BLE001 - the outcome under test is the error itself
        # Parser messages name syntax-tree objects by address; the address is no part of them.
        return ("error", type(e).__name__, re.sub(r" at 0x[0-9a-f]+", "", str(e)))
    return ("ok", obj.strategy_metrics.to_dict(), obj.win_trades, obj.loss_trades,
            obj.flat_trades)


def both(tmp_path, text, name="result.csv", encoding="utf-8"):
    path = tmp_path / name
    if text is not None:
        path.write_bytes(text.encode(encoding))

    def native():
        cta = perf.PerformanceCTA(INSTRUMENTS, str(path))
        cta.calc_statistics()
        return cta

    def reference():
        b = Baseline(INSTRUMENTS, str(path), try_parsing_datetime, metrics_module)
        b.calc_statistics()
        return b

    return outcome(native), outcome(reference)


def shuffled_with_extras():
    header = ["volume", "action", "close", "note", "datetime", "strategy_portfolio_value", "close"]
    rows = [[repr([[1, 2], [3]]), r[3], r[2], "x,y", r[0], r[1], "not a literal"] for r in ROWS]
    return render(rows, header)


CASES = {
    "plain": render(),
    "all fields quoted": render(quoting=csv.QUOTE_ALL),
    "crlf line ends": render().replace("\n", "\r\n"),
    "cr line ends": render().replace("\n", "\r"),
    "blank lines": "\n \t\n" + render().replace("\n", "\n\n  \n", 3) + "\n\n",
    "no final line end": render().rstrip("\n"),
    "byte-order mark": "\ufeff" + render(),
    "text beyond ascii": render([r[:3] + [r[3].replace("''", "'café'")] for r in ROWS]),
    "extra, reordered and duplicate columns": shuffled_with_extras(),
    "short line": render([ROWS[0], ROWS[1][:3]] + ROWS[2:]),
    "long line": render([ROWS[0], ROWS[1] + ["surplus"]] + ROWS[2:]),
    "unterminated quote": render()[:-2],
    "quote inside an unquoted field": with_cell(1, "action", "['', 'a\"b']"),
    "text after a closing quote": render().replace('"[1010.5, 505]"', '"[1010.5,"505]'),
    "header only": render([]),
    "empty file": "",
    "blank file": "\n\n",
    "doubled quotes in the header": render(header=['date"time'] + HEADER[1:]),
    "numeric portfolio column": render([[r[0], "1000", r[2], r[3]] for r in ROWS]),
    "numeric text in one cell": with_cell(2, "strategy_portfolio_value", "1000"),
    "true text in one cell": with_cell(2, "datetime", "True"),
    "tuple and spacing": with_cell(1, "datetime", "( '2023-01-02 15:00:00' ,'2023-01-02 14:00:00' , )"),
    "double-quoted texts": with_cell(1, "datetime", '["2023-01-02 15:00:00", "2023-01-02 15:00:00"]'),
    "escaped text": with_cell(1, "datetime", "['2023-01-02 15:00:00', '2023-01-02 15:00:0\\x30']"),
    "adjacent texts": with_cell(1, "datetime", "['2023-01-02 ' '15:00:00', '2023-01-02 15:00:00']"),
    "unparsable date text": with_cell(1, "datetime", "['someday', 'someday']"),
    "non-text date entry": with_cell(1, "datetime", "['2023-01-02 15:00:00', 5]"),
    "empty date list": with_cell(1, "datetime", "[]"),
    # Row times outside the nanosecond range of pandas' date-time columns.
    "date before 1677": with_cell(1, "datetime", "['1500-01-02 15:00:00']"),
    "date after 2262": with_cell(4, "datetime", "['2300-01-05 12:00:00', '2300-01-05 12:00:00']"),
    "not a literal": with_cell(1, "datetime", "[2023-01-02]"),
    "int and float sum": with_cell(1, "strategy_portfolio_value", "[1, 2.5, 3, 0.1, 0.2]"),
    "big integers": with_cell(1, "strategy_portfolio_value", "[9223372036854775807, 1]"),
    "underscored and signed numbers": with_cell(1, "strategy_portfolio_value", "[1_000, - 5, +.5, 1e2]"),
    "leading zeros": with_cell(1, "strategy_portfolio_value", "[007, 1]"),
    "huge float": with_cell(1, "strategy_portfolio_value", "[1e400, 1]"),
    "text in the sum": with_cell(1, "strategy_portfolio_value", "[1, 'a']"),
    "nan close entry": with_cell(1, "close", "[[nan, 2.0], [4.5]]"),
    "boolean and int closes": with_cell(1, "close", "[[True, 2], [4]]"),
    "signed None close": with_cell(1, "close", "[[+None, 2.0], [4.5]]"),
    "negated None close": with_cell(1, "close", "[[-None, 2.0], [4.5]]"),
    "short close cell": with_cell(3, "close", "[[12.0], [4.0]]"),
    "close entry not a list": with_cell(3, "close", "[5, [4.0]]"),
    "close cell and date cell both broken": with_cell(3, "close", "[[12.0, 2.2]]"),
    "mapping action cell": with_cell(1, "action", "{'a': 1}"),
    "NUL character in a text": with_cell(1, "action", "['\x00', '']"),
    "NUL character in a close cell": with_cell(1, "close", "[[10.0, 2.0], [4.5]]\x00"),
    "action pieces without a bar": with_cell(1, "action", "[\"{'sec': 'AAA'}\", '']"),
    "action text with spaces around": with_cell(
        1, "action", "[ \"{ 'sec' : 'AAA' , 'offset' : 'NONE' } | \" , '' ]"),
}
# pandas trims every ASCII blank around a number, form feeds and vertical tabs included.
for blank in ["\x0c", "\x0b", " \t"]:
    CASES[f"numbers with {blank!r} before them"] = render(
        [[r[0], blank + "1000", r[2], r[3]] for r in ROWS])
    CASES[f"numbers with {blank!r} after them"] = render(
        [[r[0], "1000" + blank, r[2], r[3]] for r in ROWS])
# Whole-number portfolio values beyond 2**53 differ from their nearest float; pandas keeps them
# exact, also when a day without rows turns the daily column into floats.
CASES["whole numbers above 2**53"] = render(
    [[r[0], repr([2**60 + 7 * k, 3 * k]), r[2], r[3]] for k, r in enumerate(ROWS)])
CASES["whole numbers above 2**53 with a day gap"] = render(
    [[r[0].replace("-04 ", "-09 ").replace("-05 ", "-10 "), repr([2**60 + 7 * k]), r[2], r[3]]
     for k, r in enumerate(ROWS)])
CASES["whole numbers beyond 64 bits"] = render(
    [[r[0], repr([2**70 + 7 * k, -3]), r[2], r[3]] for k, r in enumerate(ROWS)])
# Row times whose day, or the day after, starts outside pandas' nanosecond range.
CASES["first day pandas holds"] = with_cell(1, "datetime", "['1677-09-21 00:13:00']")
CASES["day after the first day pandas holds"] = with_cell(1, "datetime", "['1677-09-22 00:13:00']")
CASES["last day pandas holds"] = with_cell(4, "datetime", "['2262-04-11 23:00:00']")
for text in ["", "NA", "None", "nan", "NULL", "#N/A", "n/a", "<NA>", "-NaN", "1.#QNAN"]:
    CASES[f"missing text {text!r} in a date cell"] = with_cell(1, "datetime", text)
    CASES[f"missing text {text!r} in an action cell"] = with_cell(1, "action", text)
CASES["quoted missing text"] = render().replace('"[1010.5, 505]"', '"NA"')
for column in HEADER:
    CASES[f"no {column} column"] = render(
        [[c for h, c in zip(HEADER, r) if h != column] for r in ROWS],
        [h for h in HEADER if h != column])


@pytest.mark.parametrize("name", list(CASES))
def test_same_outcome_as_pandas(tmp_path, name, capsys):
    native, reference = both(tmp_path, CASES[name])
    assert native == reference


def test_missing_file(tmp_path):
    native, reference = both(tmp_path, None)
    assert native == reference and native[1] == "FileNotFoundError"


def test_plain_file_pairs_every_trade(tmp_path, capsys):
    native, _ = both(tmp_path, CASES["plain"])
    assert native[0] == "ok"
    assert [t[9] for t in native[2]] == [5.0]  # CCC short 5.0 -> 4.0, lot 5
    assert [t[9] for t in native[3]] == [-25.0]  # AAA long 10.0 -> 9.0 twice, lot 10, fees 5.0
    assert [t[9] for t in native[4]] == [0.0]
