"""calc_statistics and save on hostile inputs: paths the host refuses, interrupts while a cell is
decoded, and warnings the module's own calls must not raise."""
import os
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "statistics"))
from generate import action, write_rows  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402

INSTRUMENTS = {"security": {"G1": ["AAA"]}, "lot": {"G1": [10]},
               "commission": {"G1": [1.0]}, "slippage": {"G1": [0.0]}}


def rows(close_cells):
    out = []
    for k, close in enumerate(close_cells):
        act = [""]
        if k == 0:
            act = [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=10.0, no=1)]
        elif k == len(close_cells) - 1:
            act = [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=12.0, no=1)]
        out.append({"datetime": [f"2023-01-0{2 + k} 10:00:00"],
                    "strategy_portfolio_value": [1000 + 10 * k], "close": close, "action": act})
    return out


def test_path_with_a_nul_character_is_refused(tmp_path):
    # The host's file functions refuse such a path; it must not be cut at the NUL and another
    # file read in its place.
    write_rows(tmp_path / "run.csv", rows([[[10.0]], [[11.0]], [[12.0]]]))
    cta = perf.PerformanceCTA(INSTRUMENTS, str(tmp_path / "run.csv") + "\0x")
    with pytest.raises(ValueError, match="embedded null byte"):
        cta.calc_statistics()
    assert not hasattr(cta, "strategy_metrics")


INTERRUPTED_ONCE = """
import ast, sys
real = ast.literal_eval
calls = []

def interrupted_once(text):
    if not calls and text.startswith("(("):
        calls.append(text)
        raise {error}("while decoding")
    return real(text)

ast.literal_eval = interrupted_once  # before the module first looks the parser up
from lumora_trader.plugins.analysis.performance import PerformanceCTA
cta = PerformanceCTA({instruments!r}, {path!r})
try:
    cta.calc_statistics()
except {error} as e:
    print("raised", type(e).__name__, e)
cta.calc_statistics()  # and the same file reads fine without the interrupt
print("trades", [t[9] for t in cta.win_trades])
"""


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "MemoryError"])
def test_interrupt_while_decoding_a_close_cell_passes_through(tmp_path, error):
    # A tuple close cell is read by the host's literal parser. The parser is interrupted once;
    # the interrupt must reach the caller as it is, not be swallowed or turned into another error.
    path = tmp_path / "result.csv"
    write_rows(path, rows([[[10.0]], ((11.0,),), [[12.0]]]))
    code = INTERRUPTED_ONCE.format(error=error, instruments=INSTRUMENTS, path=str(path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=os.environ.copy())
    assert out.stdout.splitlines()[:1] == [f"raised {error} while decoding"], out.stderr
    assert "trades [18.0]" in out.stdout


def test_save_shows_no_warning_and_keeps_the_aggregations(tmp_path, capsys):
    path = tmp_path / "result.csv"
    write_rows(path, rows([[[10.0]], [[11.0]], [[12.0]]]))
    cta = perf.PerformanceCTA(INSTRUMENTS, str(path))
    cta.calc_statistics()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cta.save()
    # The class attribute still holds NumPy's function, and the "std" row is the same number
    # pandas gives for it.
    assert perf.PerformanceCTA.metrics[5] is np.std
    book = pd.read_excel(tmp_path / "stats.xlsx", sheet_name=None, index_col=0)
    pnl = pd.concat([cta.win_trades_df])["pnl"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        expected = pnl.agg(perf.PerformanceCTA.metrics)
    got = book["total_trades_summary"]["pnl"]
    assert list(got.index) == list(expected.index)
    np.testing.assert_array_equal(got.to_numpy(dtype=float), expected.to_numpy(dtype=float))


@pytest.mark.parametrize("stamp, outcome", [
    ("2023-01-04 12:00:00", "2023-01-04"),
    ("2023-1-4 9:00:00", "2023-01-04"),  # not zero-padded: still the host's reading
    ("2024-02-29 23:59:59", "2024-02-29"),
    ("2023-02-29 10:00:00", ValueError),
    ("2023-01-04 10:00:60", ValueError),
    ("2023-01-04", ValueError),
])
def test_workbook_close_dates_read_as_the_host_reads_them(tmp_path, stamp, outcome):
    path = tmp_path / "result.csv"
    write_rows(path, rows([[[10.0]], [[11.0]], [[12.0]]]))
    cta = perf.PerformanceCTA(INSTRUMENTS, str(path))
    cta.calc_statistics()
    cta.win_trades_df = cta.win_trades_df.assign(close_datetime=[stamp])
    if outcome is ValueError:
        with pytest.raises(ValueError):
            cta.save()
        return
    cta.save()
    total = pd.read_excel(tmp_path / "stats.xlsx", sheet_name="total_trades")
    assert [str(d)[:10] for d in total["date"]] == [outcome]


@pytest.mark.parametrize("closes, message", [
    # The text is the day's last close: the host's arithmetic on the benchmark fails on it.
    ([[["x"]]], "unsupported operand type(s) for +: 'float' and 'str'"),
    # A number follows it the same day: the run completes.
    ([[["x"]], [[1.0]]], None),
])
def test_names_with_lone_surrogates_reach_the_host_reading(tmp_path, closes, message):
    # Gateway and security names are host texts, lone surrogates included; a close entry that is
    # no number has the host read the closes, into columns named after them.
    gateway, code = "G\udcff", "A\ud800"
    instruments = {"security": {gateway: [code]}, "lot": {gateway: [1]},
                   "commission": {gateway: [0.0]}, "slippage": {gateway: [0.0]}}
    path = tmp_path / "result.csv"
    write_rows(path, [{"datetime": [f"2023-01-02 10:0{k}:00"], "strategy_portfolio_value": [1],
                       "close": close, "action": [""]} for k, close in enumerate(closes)])
    cta = perf.PerformanceCTA(instruments, str(path))
    if message is None:
        cta.calc_statistics()
        assert cta.strategy_metrics["Metrics"]["num_days"] == "1"
        return
    with pytest.raises(TypeError) as info:
        cta.calc_statistics()
    assert str(info.value) == message
