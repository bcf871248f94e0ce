"""Benchmark of PerformanceCTA.calc_statistics + save against the straightforward baseline.

    . scripts/env.sh; lt_stage_env release
    python bench/statistics/run.py [--rows 100000 1000000] [--baseline-max 100000]

For each size a deterministic result file is generated once (cached under build/bench-statistics),
then, each in a fresh process, the native module and the baseline (pandas + ast.literal_eval,
bench/statistics/baseline.py) compute the statistics and write the workbook. The script prints the
times, the native run's peak memory against the file's size, checks that both give the same
metrics table and trades, and prints the ratio. The baseline is skipped above --baseline-max rows
and its time extrapolated linearly from the largest size it ran.

Beside the totals, the native run reports:
- read: the time Python needs to read the file's bytes, in the same process just before the
  call (the floor for calc_statistics), and calc / read;
- bare: pandas' Excel writer alone writing the same 13 tables (prepared beforehand), set up as
  save sets it up (the same engine options, cycle collection paused), and save / bare, save's
  share beyond that writer;
- pause: the longest gap, in milliseconds, between the ticks of a host thread that ticks every
  millisecond during calc_statistics (and during save).
"""
import argparse
import contextlib
import gc
import io
import json
import os
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DATA = ROOT / "build" / "bench-statistics"


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child(kind, path):
    path = Path(path)
    sys.path.insert(0, str(HERE))
    import generate  # noqa: F401 - instruments table
    import pandas  # noqa: F401 - imported before the memory baseline is taken
    import numpy  # noqa: F401
    from lumora_trader.plugins.analysis import metrics
    from lumora_trader.plugins.analysis.performance import PerformanceCTA
    from lumora_trader.core.utility import try_parsing_datetime
    import baseline

    def make(p):
        if kind == "native":
            return PerformanceCTA(generate.INSTRUMENTS, str(p))
        return baseline.Baseline(generate.INSTRUMENTS, str(p), try_parsing_datetime, metrics)

    out = io.StringIO()
    # A small run first, so one-time costs of the process (imports of the Excel writer and of
    # pandas' lazily loaded parts) are not counted against either side.
    warm = DATA / "warm-up"
    warm.mkdir(parents=True, exist_ok=True)
    if not (warm / "result.csv").exists():
        generate.generate(2000, warm / "result.csv")
    with contextlib.redirect_stdout(out):
        w = make(warm / "result.csv")
        w.calc_statistics()
        w.save()
    del w
    before = rss_kib()
    obj = make(path)
    t0 = time.perf_counter()
    with open(path, "rb") as f:
        f.read()
    read = time.perf_counter() - t0
    with Ticker() as calc_ticks, contextlib.redirect_stdout(out):
        t0 = time.perf_counter()
        obj.calc_statistics()
        t1 = time.perf_counter()
    with Ticker() as save_ticks, contextlib.redirect_stdout(out):
        t1b = time.perf_counter()
        obj.save()
        t2 = time.perf_counter()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    bare = bare_excel(obj, path.parent / "bare.xlsx")
    print(json.dumps({
        "calc": t1 - t0, "save": t2 - t1b, "read": read, "bare": bare,
        "calc_pause": calc_ticks.longest, "save_pause": save_ticks.longest,
        "rss_before_kib": before, "peak_kib": peak,
        "metrics": obj.strategy_metrics["Metrics"].to_dict(),
        "trades": [len(obj.win_trades), len(obj.loss_trades), len(obj.flat_trades)],
        "pnl": [t[9] for t in obj.win_trades + obj.loss_trades + obj.flat_trades],
    }))


class Ticker:
    """A host thread ticking every millisecond; `longest` is the longest gap between two ticks."""

    def __enter__(self):
        self.longest = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        return self

    def _run(self):
        last = time.perf_counter()
        while not self._stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.longest *= 1000.0


def bare_excel(obj, target):
    """pandas' Excel writer alone on the 13 tables save writes, prepared beforehand, with the
    writer set up as save sets it up."""
    import numpy as np
    import pandas as pd
    from datetime import datetime
    metrics = ["std" if m is np.std else m for m in obj.metrics]
    sheets, total, holding, labels = [], [], [], []
    for kind in ("win_trades", "loss_trades", "flat_trades"):
        if getattr(obj, kind):
            t = getattr(obj, kind + "_df")
            sheets.append((kind, t, False))
            sheets.append((kind + "_sessions",
                           t.groupby("open_session")["pnl"].agg(["sum", "count", "mean"]), True))
            total.append(t)
            holding.append(t["holding_period"].agg(["max", "min", "mean", "std"]))
            labels.append(kind)
    if total:
        all_ = pd.concat(total)
        sheets.append(("total_trades_summary", all_["pnl"].agg(metrics), True))
        dated = all_.assign(date=[datetime.strptime(x, "%Y-%m-%d %H:%M:%S").date()
                                  for x in all_["close_datetime"]])
        sheets.append(("total_trades", dated.sort_values("close_datetime", kind="mergesort"), False))
    for kind in ("win_trades", "loss_trades"):
        if hasattr(obj, kind + "_df"):
            sheets.append((kind + "_summary", getattr(obj, kind + "_df")["pnl"].agg(metrics), True))
    if total:
        sheets.append(("trades_sessions",
                       all_.groupby("open_session")["pnl"].agg(["sum", "count", "mean"]), True))
        hp = pd.DataFrame(holding)
        hp.index = labels
        sheets.append(("holding_time", hp, True))
    sheets.append(("metrics", obj.strategy_metrics, True))
    options = {"strings_to_formulas": False, "strings_to_urls": False, "in_memory": True}
    t0 = time.perf_counter()
    gc.disable()
    try:
        with pd.ExcelWriter(target, engine="xlsxwriter",
                            engine_kwargs={"options": options}) as writer:
            for name, table, index in sheets:
                table.to_excel(writer, sheet_name=name, index=index)
    finally:
        gc.enable()
    took = time.perf_counter() - t0
    os.unlink(target)
    return took


def run_child(kind, path):
    out = subprocess.run([sys.executable, "-W", "ignore", __file__, "--child", kind, str(path)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--baseline-max", type=int, default=100_000)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(*a.child)
        return 0
    sys.path.insert(0, str(HERE))
    import generate

    DATA.mkdir(parents=True, exist_ok=True)
    print(f"{'rows':>9} {'file MB':>8} {'read s':>7} {'calc s':>7} {'x read':>6} {'save s':>7} "
          f"{'bare s':>7} {'x bare':>6} {'pause ms':>9} {'(save)':>7} {'peak+ MB':>9} "
          f"{'baseline s':>11} {'ratio':>7}")
    per_row_baseline = None
    for rows in a.rows:
        # One file folder per size: each run writes its stats.xlsx beside its result file.
        folder = DATA / f"r{rows}"
        folder.mkdir(exist_ok=True)
        path = folder / "result.csv"
        if not path.exists():
            generate.generate(rows, path)
        size_mb = path.stat().st_size / 1e6
        nat = run_child("native", path)
        native_s = nat["calc"] + nat["save"]
        grown_mb = (nat["peak_kib"] - nat["rss_before_kib"]) * 1024 / 1e6
        if rows <= a.baseline_max:
            base = run_child("baseline", path)
            base_s = base["calc"] + base["save"]
            per_row_baseline = base_s / rows
            same = base["metrics"] == nat["metrics"] and base["trades"] == nat["trades"] and \
                base["pnl"] == nat["pnl"]
            if not same:
                print(f"MISMATCH at {rows} rows:\n native {nat}\n baseline {base}")
                return 1
            base_txt = f"{base_s:11.2f}"
        elif per_row_baseline is not None:
            base_s = per_row_baseline * rows
            base_txt = f"~{base_s:10.1f}"
        else:
            base_s, base_txt = None, f"{'-':>11}"
        ratio = f"{base_s / native_s:7.0f}" if base_s else f"{'-':>7}"
        print(f"{rows:9d} {size_mb:8.1f} {nat['read']:7.3f} {nat['calc']:7.3f} "
              f"{nat['calc'] / nat['read']:6.2f} {nat['save']:7.3f} {nat['bare']:7.3f} "
              f"{nat['save'] / nat['bare']:6.2f} {nat['calc_pause']:9.1f} {nat['save_pause']:7.1f} "
              f"{grown_mb:9.1f} {base_txt} {ratio}", flush=True)
    print("(read = reading the file's bytes in the same process; bare = pandas' Excel writer "
          "alone on the same tables; pause = longest gap of a 1 ms ticking thread during calc "
          "(save); peak+ = peak resident memory minus the size before the run; "
          "~ = baseline extrapolated linearly)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
