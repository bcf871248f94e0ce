"""Strategy statistics of a small shipped run: paired trades, the metrics table and stats.xlsx."""
import json
import shutil
import warnings
from pathlib import Path

TITLE = "Analysis: strategy statistics and the stats.xlsx workbook"

DATA = Path(__file__).resolve().parents[1] / "data"


def run(output_dir):
    import pandas as pd
    from lumora_trader.plugins.analysis.performance import PerformanceCTA

    # The workbook goes beside the result file: work on a copy in the output folder.
    result = Path(output_dir) / "strategy_result.csv"
    shutil.copyfile(DATA / "strategy_result.csv", result)
    instruments = json.loads((DATA / "strategy_instruments.json").read_text())

    cta = PerformanceCTA(instruments, str(result.resolve()))
    cta.calc_statistics()  # prints the metrics table
    with warnings.catch_warnings():
        # pandas announces a future change in how it applies NumPy's std in the summary sheets.
        warnings.filterwarnings("ignore", "The provided callable", FutureWarning)
        cta.save()  # prints "Saved to ..."

    print("closed trades:", {kind: len(getattr(cta, kind))
                             for kind in ("win_trades", "loss_trades", "flat_trades")})
    book = pd.read_excel(result.parent / "stats.xlsx", sheet_name=None)
    print("sheets:", ", ".join(book))
    with pd.option_context("display.width", 120, "display.max_columns", 20):
        print(book["total_trades"][["security", "open_datetime", "close_datetime", "side", "qty",
                                    "pnl", "date"]].to_string(index=False))
