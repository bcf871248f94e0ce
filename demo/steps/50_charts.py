"""Performance charts of a run: equity curve, category chart, trade monitor and monthly P&L.

Draws from the demo's sample result file when demo/data ships one, otherwise from the small run
under demo/data/charts. The pages are written into the output folder, beside a copy of the file.
"""
import ast
import shutil
from pathlib import Path

import pandas as pd
import plotly.graph_objects as go

from lumora_trader.plugins.analysis import performance

TITLE = "Performance charts: equity curve, P&L by category, trade monitor, monthly P&L"

DATA = Path(__file__).resolve().parents[1] / "data"
OWN_RUN = DATA / "charts" / "result.csv"
OWN_SECURITIES = {"HKFE": ["HSI"], "CME": ["ES", "NQ"]}


def sample_result():
    """The demo's shipped result file if there is one, else this step's own small run."""
    for path in sorted(DATA.glob("*.csv")):
        header = path.open(encoding="utf-8").readline()
        if "datetime" in header and "strategy_portfolio_value" in header and "action" in header:
            return path
    return OWN_RUN


def securities_of(table):
    """Gateway -> security codes, read back from the run's action records, in cell order."""
    if len(table) == 0:
        return {}
    gateways = len(ast.literal_eval(table["datetime"].iloc[0]))
    sizes = [len(entry) for entry in ast.literal_eval(table["close"].iloc[0])]
    codes = [[] for _ in range(gateways)]
    for cell in table["action"]:
        for g, text in enumerate(ast.literal_eval(cell)):
            for piece in filter(None, text.split("|")):
                sec = ast.literal_eval(piece)["sec"]
                if sec not in codes[g]:
                    codes[g].append(sec)
    return {f"gw{g + 1}": (codes[g] + [f"SEC{g + 1}_{k}" for k in range(len(codes[g]), sizes[g])])[:sizes[g]]
            for g in range(gateways)}


def monthly_workbook(table, folder, instruments):
    """The statistics workbook: written by PerformanceCTA when it can, else a trade sheet of its own."""
    result_path = folder / "result.csv"
    try:
        cta = performance.PerformanceCTA(instruments, str(result_path))
        cta.calc_statistics()
        cta.save()
        return folder / "stats.xlsx"
    except (AttributeError, NotImplementedError):
        pass
    # Round trips closed at each CLOSE record, valued at the close prices the records carry.
    opened, trades = {}, []
    times = [max(ast.literal_eval(c)) for c in table["datetime"]]
    for when, cell in zip(times, table["action"]):
        for g, text in enumerate(ast.literal_eval(cell)):
            for piece in filter(None, text.split("|")):
                rec = ast.literal_eval(piece)
                key = (g, rec["sec"], rec["no"])
                if rec["offset"] == "OPEN":
                    opened[key] = rec
                elif key in opened:
                    first = opened.pop(key)
                    sign = 1 if first["side"] == "LONG" else -1
                    trades.append({"security": rec["sec"], "pnl": sign * (rec["close"] - first["close"]) * rec["qty"],
                                   "date": pd.Timestamp(when[:10])})
    path = folder / "stats.xlsx"
    with pd.ExcelWriter(path) as writer:
        pd.DataFrame(trades, columns=["security", "pnl", "date"]).to_excel(writer, sheet_name="total_trades",
                                                                           index=False)
    return path


def run(output_dir):
    source = sample_result()
    folder = Path(output_dir) / "charts"
    folder.mkdir(parents=True, exist_ok=True)
    result_path = folder / "result.csv"
    shutil.copyfile(source, result_path)
    print(f"Result file: {source.relative_to(DATA.parent)}")

    table = pd.read_csv(result_path)
    securities = OWN_SECURITIES if source == OWN_RUN else securities_of(table)
    instruments = {"security": securities,
                   "lot": {g: [1] * len(c) for g, c in securities.items()},
                   "commission": {g: [0.0] * len(c) for g, c in securities.items()},
                   "slippage": {g: [0.0] * len(c) for g, c in securities.items()}}

    performance.plot_pnl(str(result_path), title="demo")
    performance.plot_pnl(str(result_path), freq="daily", title="demo_daily")
    performance.plot_pnl_with_category(instruments, str(result_path))
    print("Signal texts:", sorted({performance.get_signal_from_action(a) for a in table["action"]} - {""}))

    monitor = {g: {"security": codes,
                   "show_fields": {"close": [{"func": go.Scatter, "style": {"mode": "lines", "line_color": "grey"},
                                              "pos": 1}] * len(codes)}}
               for g, codes in securities.items()}
    fig = performance.plot_signals(table, monitor, str(folder))
    marks = sum(1 for a in fig.layout.annotations if a.showarrow)
    print(f"Trade monitor: {len(fig.data)} traces, {marks} entry and exit marks")

    performance.plot_monthly_pnl(str(monthly_workbook(table, folder, instruments)))
