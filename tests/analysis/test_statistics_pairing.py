"""Trade pairing by gateway, security and trade number, the flat band, day statistics and the
ratios of short or security-less runs."""
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "statistics"))
from generate import action, write_rows  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402


def row(dt, pv, close, actions):
    return {"datetime": [dt] * len(actions), "strategy_portfolio_value": [pv] * len(actions),
            "close": close, "action": list(actions)}


def run(tmp_path, instruments, rows):
    path = tmp_path / "result.csv"
    write_rows(path, rows)
    cta = perf.PerformanceCTA(instruments, str(path))
    cta.calc_statistics()
    return cta


def metrics_of(cta):
    return dict(zip(cta.strategy_metrics.index, cta.strategy_metrics["Metrics"]))


def test_trades_pair_per_gateway_security_and_number(tmp_path, capsys):
    # "lot", "commission" and "slippage" list the gateways in another order than "security".
    inst = {"security": {"G1": ["AAA", "BBB"], "G2": ["AAA"]},
            "lot": {"G2": [3], "G1": [10, 1]},
            "commission": {"G2": [0.5], "G1": [0.0, 0.0]},
            "slippage": {"G1": [0.0, 0.0], "G2": [0.25]}}
    close = [[1.0, 1.0], [1.0]]
    rows = [
        # Number 1 opened on G1/AAA, G1/BBB and G2/AAA at once.
        row("2023-01-03 09:00:00", 100, close,
            [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=100.0, no=1)
             + action(sec="BBB", offset="OPEN", side="SHORT", qty=2, close=50.0, no=1),
             action(sec="AAA", offset="OPEN", side="SHORT", qty=1, close=10.0, no=1)]),
        # A second OPEN with the same number replaces the first; an unknown offset is ignored.
        row("2023-01-03 09:10:00", 100, close,
            [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=101.0, no=1)
             + action(sec="BBB", offset="AMEND", side="LONG", qty=9, close=0.0, no=1), ""]),
        row("2023-01-03 10:00:00", 100, close,
            [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=103.0, no=1),
             action(sec="AAA", offset="CLOSE", side="LONG", qty=1, close=8.0, no=1)]),
        row("2023-01-04 10:30:00", 100, close,
            [action(sec="BBB", offset="CLOSE", side="LONG", qty=2, close=49.0, no=1), ""]),
    ]
    cta = run(tmp_path, inst, rows)
    assert [(t[0], t[1], t[9]) for t in cta.win_trades] == [
        ("AAA", "2023-01-03 09:10:00", 20.0),  # (103 - 101) x 1 x 10
        ("AAA", "2023-01-03 09:00:00", 4.5),   # (10 - 8) x 1 x 3 - 0.5 x 2 - 0.25 x 2
        ("BBB", "2023-01-03 09:00:00", 2.0),   # (50 - 49) x 2 x 1
    ]
    assert cta.loss_trades == [] and cta.flat_trades == []


@pytest.mark.parametrize("ticks, kind", [
    (1, "flat_trades"), (-1, "flat_trades"), (0, "flat_trades"),
    (2, "win_trades"), (-2, "loss_trades"),
])
def test_profit_band_of_flat_trades(tmp_path, capsys, ticks, kind):
    # A lot of 1e-8 makes the P&L exactly ticks x 1e-8.
    inst = {"security": {"G1": ["AAA"]}, "lot": {"G1": [1e-8]}, "commission": {"G1": [0]},
            "slippage": {"G1": [0]}}
    rows = [row("2023-01-03 09:00:00", 100, [[1.0]],
                [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=50, no=1)]),
            row("2023-01-03 10:00:00", 100, [[1.0]],
                [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=50 + ticks, no=1)])]
    cta = run(tmp_path, inst, rows)
    lists = {k: getattr(cta, k) for k in ("win_trades", "loss_trades", "flat_trades")}
    assert [k for k, v in lists.items() if v] == [kind]
    assert lists[kind][0][9] == ticks * 1e-8


def test_a_day_summing_to_zero_is_active_but_neither_won_nor_lost(tmp_path, capsys):
    inst = {"security": {"G1": ["AAA", "BBB"]}, "lot": {"G1": [1, 1]},
            "commission": {"G1": [0, 0]}, "slippage": {"G1": [0, 0]}}
    close = [[1.0, 1.0]]
    rows = [
        row("2023-01-03 09:00:00", 100, close,
            [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=10.0, no=1)
             + action(sec="BBB", offset="OPEN", side="LONG", qty=1, close=10.0, no=1)]),
        row("2023-01-04 09:00:00", 100, close,
            [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=20.0, no=1)
             + action(sec="BBB", offset="CLOSE", side="SHORT", qty=1, close=0.0, no=1)
             + action(sec="AAA", offset="OPEN", side="SHORT", qty=1, close=10.0, no=2)]),
        row("2023-01-05 09:00:00", 100, close,
            [action(sec="AAA", offset="CLOSE", side="LONG", qty=1, close=5.0, no=2)]),
    ]
    m = metrics_of(run(tmp_path, inst, rows))
    assert {k: m[k] for k in ("num_days", "num_active_days", "active_days_ratio", "num_win_days",
                              "num_loss_days", "win_days_ratio", "max_daily_pnl",
                              "min_daily_pnl", "avg_daily_pnl")} == {
        "num_days": "3", "num_active_days": "2", "active_days_ratio": "66.67%",
        "num_win_days": "1", "num_loss_days": "0", "win_days_ratio": "50.00%",
        "max_daily_pnl": "5.00", "min_daily_pnl": "0.00", "avg_daily_pnl": "2.50"}


ONE = {"security": {"G1": ["AAA"]}, "lot": {"G1": [1]}, "commission": {"G1": [0]},
       "slippage": {"G1": [0]}}
NONE_LISTED = {"security": {"G1": []}, "lot": {"G1": []}, "commission": {"G1": []},
               "slippage": {"G1": []}}


@pytest.mark.parametrize("instruments, days, expected", [
    # One calendar day: no return at all.
    (ONE, [("2023-01-02 10:00:00", 100, 1.0), ("2023-01-02 15:00:00", 90, 2.0)],
     ("nan", "nan", "nan", "0.00%")),
    # Returns over the first day's value: 0.1 and -0.11.
    (ONE, [("2023-01-02 10:00:00", 100, 1.0), ("2023-01-03 10:00:00", 110, 2.0),
           ("2023-01-04 10:00:00", 99, 4.0)],
     ("-0.53", "-27.92", "-6.00", "-10.00%")),
    # No security: the benchmark stays 0, so its returns are all dropped.
    (NONE_LISTED, [("2023-01-02 10:00:00", 100, None), ("2023-01-03 10:00:00", 110, None),
                   ("2023-01-04 10:00:00", 99, None)],
     ("-0.53", "nan", "nan", "-10.00%")),
])
def test_ratios_of_short_and_security_less_runs(tmp_path, capsys, instruments, days, expected):
    rows = [row(dt, pv, [[c]] if c is not None else [[]], [""]) for dt, pv, c in days]
    m = metrics_of(run(tmp_path, instruments, rows))
    assert (m["Sharpe Ratio"], m["Information Ratio"], m["M2 Ratio"], m["Rolling MDD"]) == expected


def test_statistics_call_the_functions_bound_on_the_module(tmp_path, capsys, monkeypatch):
    # The module's own bindings are what the statistics use, as for any name bound at load.
    calls = []

    def spy(name, value):
        def wrapper(*args):
            calls.append(name)
            return value(*args) if callable(value) else value
        monkeypatch.setattr(perf, name, wrapper)

    for name in ("sharpe_ratio", "information_ratio", "modigliani_ratio"):
        spy(name, 7.0)
    for name in ("rolling_maximum_drawdown", "convert_time", "holding_period"):
        spy(name, getattr(perf, name))
    rows = [row("2023-01-03 09:00:00", 100, [[1.0]],
                [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=10.0, no=1)]),
            row("2023-01-04 09:00:00", 110, [[1.0]],
                [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=20.0, no=1)])]
    m = metrics_of(run(tmp_path, ONE, rows))
    assert (m["Sharpe Ratio"], m["Information Ratio"], m["M2 Ratio"]) == ("7.00", "7.00", "7.00")
    assert calls == ["sharpe_ratio", "information_ratio", "modigliani_ratio",
                     "rolling_maximum_drawdown", "convert_time", "convert_time", "holding_period"]


def test_saved_line_names_a_folder_whose_name_is_not_utf8(tmp_path, capsys, monkeypatch):
    import io
    import os

    folder = tmp_path / os.fsdecode(b"run\xff")
    folder.mkdir()
    rows = [row("2023-01-03 09:00:00", 100, [[1.0]],
                [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=10.0, no=1)]),
            row("2023-01-04 09:00:00", 110, [[1.0]],
                [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=20.0, no=1)])]
    cta = run(folder, ONE, rows)
    out = io.StringIO()  # holds the name's undecodable byte as the host's text does
    monkeypatch.setattr(sys, "stdout", out)
    cta.save()
    target = folder / "stats.xlsx"
    assert target.exists()
    assert out.getvalue() == f"Saved to {target}\n"
