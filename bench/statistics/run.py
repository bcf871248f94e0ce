"""Benchmark of PerformanceCTA.calc_statistics + save against the straightforward baseline.

    . scripts/env.sh; lt_stage_env release
    python bench/statistics/run.py [--rows 100000 1000000] [--baseline-max 100000]

For each size a deterministic result file is generated once (cached under build/bench-statistics),
then, each in a fresh process, the native module and the baseline (pandas + ast.literal_eval,
bench/statistics/baseline.py) compute the statistics and write the workbook. The script prints the
times, the native run's peak memory against the file's size, checks that both give the same
metrics table and trades, and prints the ratio. The baseline is skipped above --baseline-max rows
and its time extrapolated linearly from the largest size it ran.
"""
import argparse
import contextlib
import io
import json
import os
import resource
import subprocess
import sys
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
    with contextlib.redirect_stdout(out):
        obj.calc_statistics()
    t1 = time.perf_counter()
    with contextlib.redirect_stdout(out):
        obj.save()
    t2 = time.perf_counter()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({
        "calc": t1 - t0, "save": t2 - t1, "rss_before_kib": before, "peak_kib": peak,
        "metrics": obj.strategy_metrics["Metrics"].to_dict(),
        "trades": [len(obj.win_trades), len(obj.loss_trades), len(obj.flat_trades)],
        "pnl": [t[9] for t in obj.win_trades + obj.loss_trades + obj.flat_trades],
    }))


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
    print(f"{'rows':>9} {'file MB':>8} {'native s':>9} {'(calc':>7} {'save)':>6} "
          f"{'peak+ MB':>9} {'x file':>7} {'baseline s':>11} {'ratio':>7}")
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
        print(f"{rows:9d} {size_mb:8.1f} {native_s:9.3f} {nat['calc']:7.3f} {nat['save']:6.3f} "
              f"{grown_mb:9.1f} {grown_mb / size_mb:7.2f} {base_txt} {ratio}", flush=True)
    print("(peak+ = the native process's peak resident memory minus its size before the run; "
          "~ = baseline extrapolated linearly)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
