"""Inputs of the chart benchmark.

Result files come from the statistics benchmark's generator (two gateways with 5 + 3
securities, minute bars, about 1% action rows); the trade monitor gets a loaded table with a
given number of signal marks. The pauses are measured with the statistics benchmark's ticker.
"""
import importlib.util
import random
from datetime import datetime, timedelta
from pathlib import Path


def _statistics_bench(name):
    """A module of the statistics benchmark, loaded from its file."""
    spec = importlib.util.spec_from_file_location(
        f"statistics_{name}", Path(__file__).resolve().parents[1] / "statistics" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_statistics = _statistics_bench("generate")
INSTRUMENTS = _statistics.INSTRUMENTS
result_file = _statistics.generate
# A host thread ticking every millisecond; its `longest` is the longest gap between two ticks (ms).
Ticker = _statistics_bench("run").Ticker


def signal_table(marks, seed=7):
    """A loaded result table for plot_signals with `marks` signal marks: one gateway with two
    securities, a mark on every fourth row of each."""
    import pandas as pd

    rng = random.Random(seed)
    start = datetime(2023, 1, 2)
    codes = [1, -10, -1, 10]
    columns = {k: [] for k in ("datetime", "strategy_portfolio_value", "open", "high", "low", "close",
                               "volume", "signal")}
    price = [100.0, 200.0]
    for i in range(marks * 2):
        before, price = price, [round(max(1.0, p + rng.gauss(0, 0.2)), 2) for p in price]
        code = codes[(i // 4) % 4] if i % 4 == 0 else 0
        cells = {"datetime": [(start + timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M:%S")],
                 "strategy_portfolio_value": [round(1e6 + rng.gauss(0, 50), 2)],
                 "open": [before], "high": [[max(a, b) + 0.1 for a, b in zip(before, price)]],
                 "low": [[min(a, b) - 0.1 for a, b in zip(before, price)]], "close": [price],
                 "volume": [[rng.randint(1, 500), rng.randint(1, 500)]], "signal": [[code, code]]}
        for k, v in cells.items():
            columns[k].append(repr(v))
    return pd.DataFrame(columns), {"G": {"security": ["A", "B"], "show_fields": {}}}
