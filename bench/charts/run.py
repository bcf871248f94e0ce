"""Benchmark of the chart functions against the same charts made with straightforward library
calls (bench/charts/baseline.py), in one invocation.

    . scripts/env.sh; lt_stage_env release
    python bench/charts/run.py

Cases: plot_signals at 1,000 and 10,000 marks, plot_pnl at 100,000 and 1,000,000 rows and
plot_pnl_with_category at 100,000 rows. Result files are generated once (cached under
build/bench-charts). Each side runs a small warm-up first; times are wall-clock seconds of one
call, pages included.

Then the pauses: the longest gap between the ticks of a host thread that ticks every millisecond,
during plot_pnl at 1,000,000 rows and during plotly's own export of the figure that call made (the
floor: the export holds the interpreter while it writes the page). `python bench/charts/run.py
pauses` measures only these.
"""
import sys
import time
import webbrowser
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DATA = ROOT / "build" / "bench-charts"
sys.path.insert(0, str(HERE))

import baseline  # noqa: E402
import inputs  # noqa: E402
from lumora_trader.core.utility import try_parsing_datetime  # noqa: E402
from lumora_trader.plugins.analysis import performance as P  # noqa: E402

webbrowser.open = lambda *a, **k: True  # the exports would open every page
P.pyautogui = None


def result_file(rows):
    path = DATA / f"result-{rows}" / "result.csv"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        inputs.result_file(rows, path)
    return str(path)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def pauses(rows=1_000_000, rounds=3):
    """Longest tick gaps (ms) during plot_pnl and during plotly's export of the same figure."""
    import plotly.offline

    path = result_file(rows)
    real = plotly.offline.plot
    exports = []
    plotly.offline.plot = lambda fig, **kw: exports.append((fig, kw)) or real(fig, **kw)
    quiet = open("/dev/null", "w")
    stdout, sys.stdout = sys.stdout, quiet
    chart, export = [], []
    try:
        P.plot_pnl(result_file(2000))
        for _ in range(rounds):
            exports.clear()
            with inputs.Ticker() as t:
                P.plot_pnl(path)
            chart.append(t.longest)
            fig, kw = exports[0]
            with inputs.Ticker() as t:
                real(fig, **kw)
            export.append(t.longest)
    finally:
        sys.stdout = stdout
        plotly.offline.plot = real
    print(f"plot_pnl {rows:,} rows, longest pause of a 1 ms ticker (ms), {rounds} rounds:")
    print("  plot_pnl:       " + ", ".join(f"{v:.0f}" for v in chart))
    print("  plotly export:  " + ", ".join(f"{v:.0f}" for v in export))
    print(f"  excess of the worst round over the worst export: {max(chart) - max(export):+.0f} ms")


def main():
    if sys.argv[1:] == ["pauses"]:
        pauses()
        return
    DATA.mkdir(parents=True, exist_ok=True)
    out = str(DATA)
    quiet = open("/dev/null", "w")
    cases = []
    for marks in (1000, 10000):
        data, ins = inputs.signal_table(marks)
        cases.append((f"plot_signals {marks:,} marks",
                      lambda d=data, i=ins: P.plot_signals(d, i, out),
                      lambda d=data, i=ins: baseline.plot_signals(d, i, out, try_parsing_datetime)))
    for rows in (100_000, 1_000_000):
        path = result_file(rows)
        cases.append((f"plot_pnl {rows:,} rows", lambda p=path: P.plot_pnl(p),
                      lambda p=path: baseline.plot_pnl(p, try_parsing_datetime)))
    path = result_file(100_000)
    cases.append(("plot_pnl_with_category 100,000 rows",
                  lambda p=path: P.plot_pnl_with_category(inputs.INSTRUMENTS, p),
                  lambda p=path: baseline.plot_pnl_with_category(inputs.INSTRUMENTS, p, try_parsing_datetime)))

    warm = result_file(2000)
    data, ins = inputs.signal_table(100)
    stdout = sys.stdout
    sys.stdout = quiet
    try:
        P.plot_signals(data, ins, out), baseline.plot_signals(data, ins, out, try_parsing_datetime)
        P.plot_pnl(warm), baseline.plot_pnl(warm, try_parsing_datetime)
        P.plot_pnl_with_category(inputs.INSTRUMENTS, warm)
        baseline.plot_pnl_with_category(inputs.INSTRUMENTS, warm, try_parsing_datetime)
    finally:
        sys.stdout = stdout

    print(f"| {'case':<36} | native s | baseline s | ratio |")
    print(f"|{'-' * 38}|---------:|-----------:|------:|")
    native_times = {}
    for name, native, base in cases:
        sys.stdout = quiet
        try:
            n = timed(native)
            b = timed(base)
        finally:
            sys.stdout = stdout
        native_times[name] = n
        print(f"| {name:<36} | {n:8.2f} | {b:10.2f} | {b / n:4.1f}x |", flush=True)
    grow = native_times["plot_signals 10,000 marks"] / native_times["plot_signals 1,000 marks"]
    print(f"plot_signals: ten times the marks took {grow:.1f} times as long")
    pauses()


if __name__ == "__main__":
    main()
