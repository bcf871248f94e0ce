"""Performance charts of a run: equity curve, category chart, trade monitor and monthly P&L.

The equity curve is drawn from the demo's shipped sample run (demo/data/strategy_result.csv) when it
is there. The category chart and the trade monitor need prices and volumes per security; when the
sample has none, they are drawn from the three-month run under demo/data/charts, whose statistics
workbook then feeds the monthly chart. Every page is written into the output folder, beside a copy
of the result file it was drawn from.
"""
import json
import shutil
import warnings
from pathlib import Path

import pandas as pd
import plotly.graph_objects as go

from lumora_trader.plugins.analysis import performance

TITLE = "Performance charts: equity curve, P&L by category, trade monitor, monthly P&L"

DATA = Path(__file__).resolve().parents[1] / "data"
SAMPLE = (DATA / "strategy_result.csv", DATA / "strategy_instruments.json")
OWN_RUN = DATA / "charts" / "result.csv"
OWN_INSTRUMENTS = {"security": {"HKFE": ["HSI"], "CME": ["ES", "NQ"]},
                   "lot": {"HKFE": [50], "CME": [50, 20]},
                   "commission": {"HKFE": [10.0], "CME": [2.5, 2.5]},
                   "slippage": {"HKFE": [0.0], "CME": [0.0, 0.0]}}
PRICE_COLUMNS = {"open", "high", "low", "close", "volume"}


def copy_run(source, folder):
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / "result.csv"
    shutil.copyfile(source, target)
    print(f"Result file: {source.relative_to(DATA.parent)}")
    return target


def run(output_dir):
    output = Path(output_dir) / "charts"
    sample, sample_instruments = SAMPLE
    has_sample = sample.exists() and sample_instruments.exists()

    # Equity curve with its largest drawdowns, per row and per day.
    first = copy_run(sample if has_sample else OWN_RUN, output / "sample" if has_sample else output / "run")
    performance.plot_pnl(str(first), title="hourly" if has_sample else "daily_bars")
    performance.plot_pnl(str(first), freq="daily", title="daily")

    # Category chart and trade monitor: a run with prices and volumes per security.
    if has_sample and PRICE_COLUMNS <= set(pd.read_csv(sample, nrows=0).columns):
        path, instruments = first, json.loads(sample_instruments.read_text())
    else:
        if has_sample:
            print("The sample run records no open, high, low or volume: the next charts use the demo's own run.")
        path, instruments = copy_run(OWN_RUN, output / "run"), OWN_INSTRUMENTS
    table = pd.read_csv(path)
    performance.plot_pnl_with_category(instruments, str(path))
    signals = sorted({performance.get_signal_from_action(a) for a in table["action"]} - {""}, key=len)
    print(f"{len(signals)} distinct signal texts, e.g. {signals[0]!r} and {signals[-1]!r}")

    monitor = {gateway: {"security": codes,
                         "show_fields": {"close": [{"func": go.Scatter, "pos": 1,
                                                    "style": {"mode": "lines", "line_color": "grey"}}] * len(codes)}}
               for gateway, codes in instruments["security"].items()}
    fig = performance.plot_signals(table, monitor, str(path.parent))
    marks = sum(1 for a in fig.layout.annotations if a.showarrow)
    print(f"Trade monitor: {len(fig.data)} traces, {marks} entry and exit marks")

    # Monthly P&L from the statistics workbook of the same run.
    cta = performance.PerformanceCTA(instruments, str(path))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        cta.calc_statistics()
        cta.save()
    performance.plot_monthly_pnl(str(path.parent / "stats.xlsx"))
