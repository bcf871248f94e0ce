"""PerformanceCTA.calc_statistics and save: worked examples, failures and the workbook."""
import os
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "statistics"))
from generate import action, write_rows  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402
PerformanceCTA = perf.PerformanceCTA

TRADE_COLUMNS = ["security", "open_datetime", "close_datetime", "open_time", "close_time",
                 "close_at_open", "close_at_close", "side", "qty", "pnl", "open_session",
                 "close_session", "holding_period"]


def one_gateway(codes, lots, commissions=None, slippages=None, name="G1"):
    n = len(codes)
    return {"security": {name: list(codes)}, "lot": {name: list(lots)},
            "commission": {name: list(commissions or [0.0] * n)},
            "slippage": {name: list(slippages or [0.0] * n)}}


def row(dt, pv, close, actions=("",)):
    return {"datetime": list(dt) if isinstance(dt, (list, tuple)) else [dt],
            "strategy_portfolio_value": list(pv) if isinstance(pv, (list, tuple)) else [pv],
            "close": close, "action": list(actions)}


def run(tmp_path, instruments, rows, name="result.csv"):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    write_rows(path, rows)
    cta = PerformanceCTA(instruments, str(path))
    cta.calc_statistics()
    return cta


def metrics_of(cta):
    return dict(zip(cta.strategy_metrics.index, cta.strategy_metrics["Metrics"]))


# A small run with winning, losing and flat trades, used by several tests.
MIXED_INSTRUMENTS = one_gateway(["AAA", "BBB"], [1, 1])


def mixed_rows():
    return [
        row("2023-01-03 09:15:00", 1000.0, [[100.0, 50.0]],
            [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=100.0, no=1)
             + action(sec="BBB", offset="OPEN", side="LONG", qty=1, close=100.0, no=1)]),
        row("2023-01-03 15:00:00", 1010.0, [[101.0, 50.0]]),
        row("2023-01-04 10:00:00", 1100.0, [[200.0, 51.0]],
            [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=200.0, no=1)]),
        row("2023-01-04 13:00:00", 1100.0, [[200.0, 51.0]],
            [action(sec="AAA", offset="OPEN", side="SHORT", qty=1, close=50.0, no=2)]),
        row("2023-01-04 14:30:00", 1060.0, [[201.0, 52.0]],
            [action(sec="BBB", offset="CLOSE", side="SHORT", qty=1, close=60.0, no=1)]),
        row("2023-01-05 09:00:00", 1060.0, [[202.0, 52.5]],
            [action(sec="AAA", offset="CLOSE", side="LONG", qty=1, close=50.0, no=2)]),
    ]


def test_daily_series_and_ratios_worked_example(tmp_path):
    rows = [row("2023-01-02 10:00:00", 1000, [[10.0, 2.0]]),
            row("2023-01-02 15:00:00", 1100, [[11.0, 2.0]]),
            row("2023-01-03 15:00:00", 1045, [[10.5, 2.2]]),
            row("2023-01-05 15:00:00", 1155, [[12.0, 2.1]])]
    cta = run(tmp_path, one_gateway(["AAA", "BBB"], [10, 50]), rows)
    m = metrics_of(cta)
    # M2: the Sharpe ratio times the benchmark's annualised volatility, 0.06299 x sqrt(252).
    assert (m["Sharpe Ratio"], m["Information Ratio"], m["M2 Ratio"], m["Rolling MDD"]) == (
        "3.74", "-1.91", "1.00", "-5.00%")
    assert m["num_days"] == "3"


def test_trade_pairing_worked_example(tmp_path):
    inst = one_gateway(["AAA", "BBB"], [10, 50], [2.0, 1.0], [0.5, 0.0])
    rows = [
        row("2023-01-03 09:47:10.25", 1000, [[100.0, 50.0]],
            [action(sec="AAA", offset="OPEN", side="LONG", qty=2, close=100.0, no=1)]),
        row("2023-01-03 10:15:00", 1000, [[101.5, 50.0]],
            [action(sec="AAA", offset="CLOSE", side="SHORT", qty=2, close=101.5, no=1)
             + action(sec="BBB", offset="OPEN", side="SHORT", qty=1, close=50.0, no=1)]),
        row("2023-01-04 09:00:00", 1000, [[101.5, 50.25]],
            [action(sec="BBB", offset="CLOSE", side="LONG", qty=1, close=50.25, no=1)]),
    ]
    cta = run(tmp_path, inst, rows)
    win = cta.win_trades_df[TRADE_COLUMNS].to_dict("records")
    loss = cta.loss_trades_df[TRADE_COLUMNS].to_dict("records")
    assert win == [{"security": "AAA", "open_datetime": "2023-01-03 09:47:10",
                    "close_datetime": "2023-01-03 10:15:00", "open_time": "09:47:10",
                    "close_time": "10:15:00", "close_at_open": 100.0, "close_at_close": 101.5,
                    "side": "LONG", "qty": 2, "pnl": 20.0, "open_session": "09:30:00",
                    "close_session": "10:00:00", "holding_period": pytest.approx(27 + 50 / 60)}]
    assert loss == [{"security": "BBB", "open_datetime": "2023-01-03 10:15:00",
                     "close_datetime": "2023-01-04 09:00:00", "open_time": "10:15:00",
                     "close_time": "09:00:00", "close_at_open": 50.0, "close_at_close": 50.25,
                     "side": "SHORT", "qty": 1, "pnl": -14.5, "open_session": "10:00:00",
                     "close_session": "09:00:00", "holding_period": 1365.0}]
    assert cta.flat_trades == [] and not hasattr(cta, "flat_trades_df")
    assert list(cta.win_trades_df.columns) == TRADE_COLUMNS + ["date"]
    assert str(cta.win_trades_df["date"][0]) == "2023-01-03"


def test_trade_and_day_statistics_worked_example(tmp_path, capsys):
    cta = run(tmp_path, MIXED_INSTRUMENTS, mixed_rows())
    expected = {
        "total_pnl": "60.00", "num_trades": "2", "num_win_trades": "1", "num_loss_trades": "1",
        "win_trades_ratio": "50.00%", "max_trade_pnl": "100.00", "min_trade_pnl": "-40.00",
        "avg_win_trade_pnl": "100.00", "avg_loss_trade_pnl": "-40.00", "avg_trade_pnl": "30.00",
        "num_days": "3", "num_active_days": "1", "active_days_ratio": "33.33%",
        "num_win_days": "1", "num_loss_days": "0", "win_days_ratio": "100.00%",
        "max_daily_pnl": "60.00", "min_daily_pnl": "60.00", "avg_daily_pnl": "60.00"}
    m = metrics_of(cta)
    assert list(m)[:4] == ["Sharpe Ratio", "Information Ratio", "M2 Ratio", "Rolling MDD"]
    assert {k: m[k] for k in list(m)[4:]} == expected
    assert list(cta.strategy_metrics.columns) == ["Metrics"]
    assert len(cta.flat_trades) == 1 and "date" not in cta.flat_trades_df.columns
    out = capsys.readouterr().out
    assert out == str(cta.strategy_metrics) + "\n"


def test_day_order_and_missing_closes(tmp_path):
    # Rows out of time order within a day, a None close on the last row of a day, a day on which
    # one security has no close at all (dropped, for the portfolio value too).
    rows = [row("2023-01-02 15:00:00", 110, [[10.0, 2.0]]),
            row("2023-01-02 10:00:00", 100, [[9.0, 1.0]]),
            row("2023-01-03 10:00:00", 999, [[None, 3.0]]),
            row("2023-01-04 10:00:00", 99, [[11.0, 2.0]]),
            row("2023-01-04 11:00:00", 121, [[12.0, None]])]
    cta = run(tmp_path, one_gateway(["AAA", "BBB"], [1, 1]), rows)
    # Days kept: 01-02 (110) and 01-04 (121): one return of 0.1, so the ratios are NaN and the
    # drawdown is 0.
    m = metrics_of(cta)
    assert (m["Sharpe Ratio"], m["Rolling MDD"], m["num_days"]) == ("nan", "0.00%", "3")


def test_row_time_is_the_greatest_text_and_value_the_sum(tmp_path):
    inst = {"security": {"G1": ["AAA"], "G2": ["BBB"]}, "lot": {"G2": [1], "G1": [1]},
            "commission": {"G1": [0], "G2": [0]}, "slippage": {"G1": [0], "G2": [0]}}
    rows = [row(["2023-01-02 23:59:59", "2023-01-03 00:00:01"], [100000, 50000], [[1.0], [1.0]],
                ["", action(sec="BBB", offset="OPEN", side="LONG", qty=1, close=1.0, no=1)]),
            row(["2023-01-03 09:00:00", "2023-01-03 9:15:00"], [100.5, 0], [[1.0], [2.0]],
                ["", action(sec="BBB", offset="CLOSE", side="SHORT", qty=1, close=2.0, no=1)])]
    cta = run(tmp_path, inst, rows)
    # "9:15:00" is the greater text of the second row, so it gives the row time.
    assert cta.win_trades[0][1:3] == ["2023-01-03 00:00:01", "2023-01-03 09:15:00"]
    assert metrics_of(cta)["num_days"] == "1"


@pytest.mark.parametrize("rows, error, message", [
    # CLOSE before its OPEN in the same text: the number is not open.
    ([row("2023-01-03 09:00:00", 1, [[1.0]],
          [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=1.0, no=7)
           + action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=1.0, no=7)])],
     KeyError, "7"),
    ([row("2023-01-03 09:00:00", 1, [[1.0]],
          [action(sec="ZZZ", offset="OPEN", side="LONG", qty=1, close=1.0, no=1)])],
     ValueError, "'ZZZ' is not in list"),
    ([row("2023-01-03 09:00:00", 1, [[1.0]], ["", action(sec="AAA", offset="OPEN")])],
     IndexError, "list index out of range"),
    ([row("2023-01-03 09:00:00", 1, [[]])], IndexError, "list index out of range"),
    ([row("2023-01-03 09:00:00", 1, [[1.0]],
          [action(sec="AAA", offset="OPEN", side="LONG", qty=2, close=1.0, no=1)
           + action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=1.0, no=1)])],
     AssertionError, "Qty doesn't match in open and close trade!"),
    # Row values that no float stands for are the host's: every row is summed before the column
    # is made (which fails on a whole number beyond every float), and that before any close is
    # read; a complex value fails only when pandas resamples it.
    ([row("2023-01-03 09:00:00", 10 ** 400, [[1.0]]), row("2023-01-03 10:00:00", ["a"], [[1.0]])],
     TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
    ([row("2023-01-03 09:00:00", 10 ** 400, [[1.0]]), row("2023-01-03 10:00:00", 1, [[]])],
     OverflowError, "int too large to convert to float"),
    ([row("2023-01-03 09:00:00", [1, 1j], [[1.0]]), row("2023-01-04 10:00:00", 1, [["x"]])],
     TypeError, "No matching signature found"),
])
def test_failures(tmp_path, rows, error, message):
    with pytest.raises(error) as info:
        run(tmp_path, one_gateway(["AAA"], [1]), rows)
    assert str(info.value) == message


def test_missing_file_and_missing_action_column(tmp_path):
    cta = PerformanceCTA(MIXED_INSTRUMENTS, str(tmp_path / "none.csv"))
    with pytest.raises(FileNotFoundError):
        cta.calc_statistics()
    path = tmp_path / "r.csv"
    write_rows(path, mixed_rows())
    pd.read_csv(path).drop(columns=["action"]).to_csv(path, index=False)
    cta = PerformanceCTA(MIXED_INSTRUMENTS, str(path))
    with pytest.raises(KeyError, match="action"):
        cta.calc_statistics()
    # The ratios came before the trades: they are kept, nothing of the trades is.
    assert list(cta.strategy_metrics.index) == ["Sharpe Ratio", "Information Ratio", "M2 Ratio",
                                                "Rolling MDD"]
    assert not hasattr(cta, "result") and not hasattr(cta, "win_trades")


def test_quantity_check_stays_on_without_assertions(tmp_path):
    path = tmp_path / "r.csv"
    write_rows(path, [row("2023-01-03 09:00:00", 1, [[1.0]],
                          [action(sec="AAA", offset="OPEN", side="LONG", qty=2, close=1.0, no=1)]),
                      row("2023-01-03 10:00:00", 1, [[1.0]],
                          [action(sec="AAA", offset="CLOSE", side="SHORT", qty=3, close=5.0, no=1)])])
    code = ("import sys; from lumora_trader.plugins.analysis.performance import PerformanceCTA as P\n"
            f"c = P({one_gateway(['AAA'], [1])!r}, {str(path)!r})\n"
            "try:\n    c.calc_statistics()\nexcept AssertionError as e:\n    print('refused:', e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         timeout=60, env=os.environ.copy())
    assert "refused: Qty doesn't match in open and close trade!" in out.stdout, out.stderr


def test_relative_path_and_blank_escape_share_one_folder(tmp_path, monkeypatch):
    folder = tmp_path / "run one"
    folder.mkdir()
    write_rows(folder / "result.csv", mixed_rows())
    work = tmp_path / "a" / "b" / "c"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    cta = PerformanceCTA(MIXED_INSTRUMENTS, "run%20one/result.csv")
    cta.calc_statistics()
    assert cta.result == folder / "result.csv"
    cta.save()
    assert (folder / "stats.xlsx").exists()
    assert not (tmp_path / "run%20one").exists()


def test_second_call_drops_stale_trade_tables(tmp_path):
    cta = run(tmp_path, MIXED_INSTRUMENTS, mixed_rows())
    assert hasattr(cta, "flat_trades_df")
    rows = mixed_rows()[:-1]  # no flat trade this time
    write_rows(tmp_path / "second.csv", rows)
    cta.result_path = str(tmp_path / "second.csv")
    cta.calc_statistics()
    assert cta.flat_trades == [] and not hasattr(cta, "flat_trades_df")
    cta.save()
    assert "flat_trades" not in pd.read_excel(tmp_path / "stats.xlsx", sheet_name=None)


def test_workbook_sheets_and_values(tmp_path, capsys):
    cta = run(tmp_path, MIXED_INSTRUMENTS, mixed_rows())
    capsys.readouterr()
    cta.save()
    target = tmp_path / "stats.xlsx"
    assert capsys.readouterr().out == f"Saved to {target}\n"
    book = pd.read_excel(target, sheet_name=None)
    assert list(book) == ["win_trades", "win_trades_sessions", "loss_trades",
                          "loss_trades_sessions", "flat_trades", "flat_trades_sessions",
                          "total_trades_summary", "total_trades", "win_trades_summary",
                          "loss_trades_summary", "trades_sessions", "holding_time", "metrics"]
    assert list(book["win_trades"].columns) == TRADE_COLUMNS + ["date"]
    assert list(book["flat_trades"].columns) == TRADE_COLUMNS
    total = book["total_trades"]
    assert list(total["pnl"]) == [100, -40, 0]
    assert [str(d)[:10] for d in total["date"]] == ["2023-01-04", "2023-01-04", "2023-01-05"]
    summary = book["total_trades_summary"].set_index("Unnamed: 0")["pnl"]
    assert list(summary.index) == ["sum", "count", "mean", "max", "min", "std", "percentile_5.0",
                                   "percentile_10.0", "percentile_15.0", "percentile_20.0",
                                   "percentile_80.0", "percentile_85.0", "percentile_90.0",
                                   "percentile_95.0"]
    assert (summary["sum"], summary["count"]) == (60, 3)
    holding = book["holding_time"].set_index("Unnamed: 0")
    assert list(holding.index) == ["win_trades", "loss_trades", "flat_trades"]
    assert list(holding.columns) == ["max", "min", "mean", "std"]
    assert holding["std"].isna().all()  # one trade per kind
    sessions = book["trades_sessions"]
    assert list(sessions["open_session"]) == ["09:00:00", "13:00:00"]
    assert list(book["metrics"]["Metrics"]) == list(cta.strategy_metrics["Metrics"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["result.csv", "stats.xlsx"]


def test_save_before_calc_and_failed_save_keep_the_old_workbook(tmp_path):
    fresh = PerformanceCTA(MIXED_INSTRUMENTS, str(tmp_path / "result.csv"))
    with pytest.raises(AttributeError, match="result"):
        fresh.save()
    cta = run(tmp_path, MIXED_INSTRUMENTS, mixed_rows())
    cta.save()
    before = (tmp_path / "stats.xlsx").read_bytes()
    cta.strategy_metrics = None  # the last sheet cannot be written
    with pytest.raises(AttributeError):
        cta.save()
    assert (tmp_path / "stats.xlsx").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["result.csv", "stats.xlsx"]


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("calc_statistics", (1,), {}, "calc_statistics() takes exactly 1 positional argument (2 given)"),
    ("save", (1, 2), {}, "save() takes exactly 1 positional argument (3 given)"),
    ("save", (), {"x": 1}, "save() got an unexpected keyword argument 'x'"),
])
def test_methods_take_only_the_instance(tmp_path, method, args, kwargs, message):
    cta = PerformanceCTA(MIXED_INSTRUMENTS, str(tmp_path / "result.csv"))
    with pytest.raises(TypeError) as info:
        getattr(cta, method)(*args, **kwargs)
    assert str(info.value) == message
    # Refused before anything is read or written.
    assert not hasattr(cta, "strategy_metrics") and not (tmp_path / "stats.xlsx").exists()


def test_shipped_sample(tmp_path, capsys):
    import json
    import shutil

    from baseline import Baseline
    from lumora_trader.core.utility import try_parsing_datetime
    from lumora_trader.plugins.analysis import metrics

    data = ROOT / "demo" / "data"
    shutil.copyfile(data / "strategy_result.csv", tmp_path / "strategy_result.csv")
    instruments = json.loads((data / "strategy_instruments.json").read_text())
    cta = PerformanceCTA(instruments, str(tmp_path / "strategy_result.csv"))
    cta.calc_statistics()
    cta.save()
    m = metrics_of(cta)
    assert {k: m[k] for k in ("total_pnl", "num_trades", "num_win_trades", "num_loss_trades",
                              "max_trade_pnl", "min_trade_pnl", "num_days", "num_active_days",
                              "num_win_days", "num_loss_days", "max_daily_pnl", "min_daily_pnl",
                              "avg_daily_pnl")} == {
        "total_pnl": "-13,762.50", "num_trades": "4", "num_win_trades": "2",
        "num_loss_trades": "2", "max_trade_pnl": "1,215.00", "min_trade_pnl": "-9,140.00",
        "num_days": "3", "num_active_days": "3", "num_win_days": "1", "num_loss_days": "2",
        "max_daily_pnl": "232.50", "min_daily_pnl": "-9,140.00", "avg_daily_pnl": "-4,587.50"}
    reference = Baseline(instruments, str(tmp_path / "strategy_result.csv"), try_parsing_datetime,
                         metrics)
    reference.calc_statistics()
    pd.testing.assert_frame_equal(cta.strategy_metrics, reference.strategy_metrics)

    book = pd.read_excel(tmp_path / "stats.xlsx", sheet_name=None)
    assert len(book) == 13 and list(book)[-1] == "metrics"
    total = book["total_trades"]
    assert list(total.columns) == TRADE_COLUMNS + ["date"]
    assert list(total["security"]) == ["ES", "HSI", "CL", "ES", "HSI"]
    assert list(total["pnl"]) == [232.5, -9140.0, 0.0, 1215.0, -6070.0]
    assert list(book["metrics"]["Metrics"]) == list(cta.strategy_metrics["Metrics"])


def test_run_without_closed_trades(tmp_path):
    # Nothing to pair: the counts are 0, what has no value is nan, and the workbook holds the
    # metrics table alone.
    rows = [row("2023-01-02 10:00:00", 100, [[1.0]],
                [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=1.0, no=1)]),
            row("2023-01-03 10:00:00", 110, [[1.0]])]
    cta = run(tmp_path, one_gateway(["AAA"], [1]), rows)
    m = metrics_of(cta)
    assert (m["num_trades"], m["total_pnl"], m["win_trades_ratio"], m["max_trade_pnl"],
            m["num_days"], m["num_active_days"], m["active_days_ratio"], m["avg_daily_pnl"]) == (
        "0", "0.00", "nan%", "nan", "2", "0", "0.00%", "nan")
    cta.save()
    assert list(pd.read_excel(tmp_path / "stats.xlsx", sheet_name=None)) == ["metrics"]


@pytest.mark.parametrize("cell, error, message", [
    # A side without a P&L rule is refused rather than priced by a guess.
    ("side", ValueError, "Unsupported position side 'FLAT' of trade 1"),
    # A close entry that is no number is read like any other; the host's arithmetic on the
    # benchmark is what fails on it.
    ("close", TypeError, "unsupported operand type(s) for +: 'float' and 'str'"),
])
def test_values_without_meaning_are_refused(tmp_path, cell, error, message):
    side = "FLAT" if cell == "side" else "LONG"
    close = [["x"]] if cell == "close" else [[1.0]]
    rows = [row("2023-01-02 10:00:00", 100, close,
                [action(sec="AAA", offset="OPEN", side=side, qty=1, close=1.0, no=1)]),
            row("2023-01-03 10:00:00", 110, [[1.0]],
                [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=2.0, no=1)])]
    with pytest.raises(error) as info:
        run(tmp_path, one_gateway(["AAA"], [1]), rows)
    assert str(info.value) == message


TWO_GATEWAYS = {"security": {"G1": ["AAA", "BBB"], "G2": ["CCC"]},
                "lot": {"G1": [1, 1], "G2": [1]},
                "commission": {"G1": [0.0, 0.0], "G2": [0.0]},
                "slippage": {"G1": [0.0, 0.0], "G2": [0.0]}}


@pytest.mark.parametrize("closes, lots, error, message", [
    # A list as a security's last close of a day: its product with the lot is still a list, and
    # adding it to the benchmark fails.
    ([[[10.0, 2.0], [5.0]], [[11.0, 2.1], [[]]], [[9.0, 2.0], [5.5]]], None,
     TypeError, "unsupported operand type(s) for +: 'float' and 'list'"),
    # A text times a fractional lot already fails.
    ([[[10.0, 2.0], [5.0]], [["Y", 2.1], [4.5]], [[9.0, 2.0], [5.5]]], {"G1": [1.5, 1], "G2": [1]},
     TypeError, "can't multiply sequence by non-int of type 'float'"),
    # The text comes first in the file, but the close columns are read whole before any day is
    # formed: a later row's cell without the second gateway fails first.
    ([[[10.0, 2.0], [5.0]], [["Y", 2.1], [4.5]], [[9.0, None], [5.5]], [[12.0, 2.2]]], None,
     IndexError, "list index out of range"),
    # A whole number beyond every float fails as soon as its column is read whole, even where it
    # is no day's last close, and so before a later column's short cell...
    ([[[10.0, 2.0], [5.0]], [[10 ** 400, 2.1], [4.5]], [[9.0, None], [5.5]], [[12.0, 2.2]]], None,
     OverflowError, "int too large to convert to float"),
    # ... unless a text came before it in that column: it then stays whole until the benchmark's
    # float meets it.
    ([[["x", 2.0], [5.0]], [[11.0, 2.1], [5.0]], [[9.0, 2.0], [5.5]],
      [[10 ** 400, 2.0], [5.5]]], None,
     OverflowError, "int too large to convert to float"),
])
def test_close_entries_that_are_no_numbers_fail_where_the_host_meets_them(
        tmp_path, closes, lots, error, message):
    instruments = dict(TWO_GATEWAYS, lot=lots or TWO_GATEWAYS["lot"])
    stamps = ["2023-01-02 09:00:00", "2023-01-02 15:00:00", "2023-01-03 10:00:00",
              "2023-01-04 11:00:00"]
    rows = [row([t, t], [1000.0 + k, 500], c, ["", ""])
            for k, (t, c) in enumerate(zip(stamps, closes))]
    with pytest.raises(error) as info:
        run(tmp_path, instruments, rows)
    assert str(info.value) == message


@pytest.mark.parametrize("entry", ["x", [], (1, 2), {"k": 1}])
def test_close_entries_that_are_no_numbers_count_only_as_a_days_last(tmp_path, entry):
    # Not the last close of its day, such an entry never reaches the benchmark: the run gives the
    # host reading's metrics and trades, those of the run with plain numbers in its place.
    from baseline import Baseline
    from lumora_trader.core.utility import try_parsing_datetime
    from lumora_trader.plugins.analysis import metrics

    rows = mixed_rows()
    rows[0]["close"] = [[entry, 50.0]]  # 09:15, followed by 15:00 the same day
    rows[2]["close"] = [[200.0, entry]]  # 10:00, followed by two more rows that day
    cta = run(tmp_path, MIXED_INSTRUMENTS, rows)
    reference = Baseline(MIXED_INSTRUMENTS, str(tmp_path / "result.csv"), try_parsing_datetime,
                         metrics)
    reference.calc_statistics()
    pd.testing.assert_frame_equal(cta.strategy_metrics, reference.strategy_metrics)
    assert (cta.win_trades, cta.loss_trades, cta.flat_trades) == (
        reference.win_trades, reference.loss_trades, reference.flat_trades)
    assert metrics_of(cta) == metrics_of(run(tmp_path, MIXED_INSTRUMENTS, mixed_rows(), "plain.csv"))
