"""PerformanceCTA.calc_statistics on generated and edited result files against the straightforward
pandas read_csv + ast.literal_eval computation: same metrics table, trades and printed text, or
the same error."""
import csv
import io
import re
import sys
import tempfile
from pathlib import Path

import pytest
from hypothesis import strategies as st

from fuzz_harness import (CORPUS, ROOT, canon, corpus_test, expect_same, fuzz_test, outcome,
                          text_bytes)
from fuzz_strategies import INSTRUMENTS, literal_texts, render, result_files, result_rows

sys.path.insert(0, str(ROOT / "bench" / "statistics"))
from baseline import Baseline  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402
import lumora_trader.plugins.analysis.metrics as metrics_module  # noqa: E402
from lumora_trader.core.utility import try_parsing_datetime  # noqa: E402

FOLDER = Path(tempfile.mkdtemp(prefix="lt-fuzz-result-"))
NOTICE = "is not a valid date format"
COLUMNS = ["datetime", "strategy_portfolio_value", "close", "action"]


def error(e):
    # Parser messages name syntax-tree objects by address; the address is no part of them.
    return (type(e).__name__, re.sub(r" at 0x[0-9a-f]+", "", str(e)))


def native(path):
    cta = perf.PerformanceCTA(INSTRUMENTS, path)
    cta.calc_statistics()
    return cta


def reference(path):
    b = Baseline(INSTRUMENTS, path.replace("%20", " "), try_parsing_datetime, metrics_module)
    try:
        b.calc_statistics()
    except AttributeError:
        if not hasattr(b, "win_trades") or (b.win_trades and b.loss_trades):
            raise
        # Without a winning or without a losing trade the statistics are the implementer's
        # choice; the trades are still promised.
    return b


def results(obj):
    trades = [obj.win_trades, obj.loss_trades, obj.flat_trades]
    metrics = canon(obj.strategy_metrics.to_dict()) if trades[0] and trades[1] else "left open"
    return metrics, tuple(tuple(canon(t) for t in ts) for ts in trades)


def without_times(kept):
    # A row time nothing reads is the current time, taken a moment apart by the two readings:
    # the trades' date-time texts then differ in their seconds, all else must agree.
    kind, value, printed = kept
    if kind != "ok":
        return kept
    metrics, trades = value
    trades = tuple(tuple((t[0], t[1][:1] + t[1][5:]) for t in ts) for ts in trades)
    return (kind, (metrics, trades), printed)


# A closed trade whose opening side is neither LONG nor SHORT has no P&L formula: what it yields is
# the implementer's choice (the module refuses it), so such files promise nothing to compare.
UNSUPPORTED_SIDE = "Unsupported position side "


def check_path(path, data):
    got = outcome(native, path, error=error, result=results)
    if got[0] == "error" and got[1][0] == "ValueError" and got[1][1].startswith(UNSUPPORTED_SIDE):
        return
    expected = outcome(reference, path, error=error, result=results)
    if NOTICE in expected[2]:
        got, expected = without_times(got), without_times(expected)
    if expected[0] == "ok" and expected[1][0] == "left open":
        got, expected = got[:2], expected[:2]  # the printed table is left open as well
    expect_same("result_file", got, expected, data, ".csv")


def check(text):
    path = FOLDER / "result.csv"
    data = text_bytes(text)
    path.write_bytes(data)
    check_path(str(path), data)


test_result_file_corpus = corpus_test("result_file", check)
test_result_file_fuzz = fuzz_test("result_file", check, result_files())


any_literal_text = literal_texts()  # made once, as recursive strategies must be


@st.composite
def files_with_one_odd_cell(draw):
    """A well-formed file in which one cell of a column the statistics decode holds any literal
    text: the statistics' own cell decoding against the host's literal parser."""
    rows = draw(result_rows())
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(COLUMNS)
    odd_row, odd_column = draw(st.integers(0, len(rows) - 1)), draw(st.sampled_from(COLUMNS))
    for i, row in enumerate(rows):
        line = [repr(row[c]) for c in COLUMNS]
        if i == odd_row:
            like_own = render(row[odd_column])
            line[COLUMNS.index(odd_column)] = draw(st.one_of(like_own, any_literal_text))
        writer.writerow(line)
    return out.getvalue()


test_result_cell_fuzz = fuzz_test("result_cell", check, files_with_one_odd_cell())


# Path texts the host reads specially: NUL (refused), %20 (a blank), a lone surrogate, non-ASCII.
PATH_TAILS = ["result.csv", "result.csv\x00", "result.csv\x00x", "run%20one/result.csv",
              "run one/result.csv%20", "r\udcffsult.csv", "r\ud800sult.csv", "résult.csv",
              "./result.csv", "result.csv/"]


@pytest.mark.parametrize("tail", PATH_TAILS, ids=repr)
def test_result_path(tail):
    content = (CORPUS / "result_file" / "three-trade-kinds.csv").read_bytes()
    (FOLDER / "run one").mkdir(exist_ok=True)
    for where in ("result.csv", "run one/result.csv"):
        (FOLDER / where).write_bytes(content)
    check_path(str(FOLDER / tail), text_bytes(tail))
