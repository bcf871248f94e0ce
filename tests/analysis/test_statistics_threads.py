"""calc_statistics leaves the interpreter to other threads while it reads and decodes the file."""
import builtins
import contextlib
import csv
import datetime
import io
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "statistics"))
import generate  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402


@pytest.fixture(scope="module")
def result_file(tmp_path_factory):
    # A generated run whose last row has a date text and a portfolio cell that only the host
    # reads: the host's date reader is called once after the row times are decoded and its sum
    # once after the row values are, which brackets the decoding of the row values.
    path = tmp_path_factory.mktemp("threads") / "result.csv"
    generate.generate(20_000, path)
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header, last = rows[0], rows[-1]
    last[header.index("datetime")] = repr(["2023-01-20T10:00:00"])
    last[header.index("strategy_portfolio_value")] = "(1000.0, 500.0)"
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)
    return path


def _ticks_across_value_decoding(result_file, monkeypatch):
    # With a switch interval far longer than the call, the interpreter never takes the lock
    # from the calling thread: the ticking thread can only run where the call lets it go.
    ticks = [0]
    seen = {}
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0001)

    def read_date(text):
        seen["times read"] = ticks[0]
        return datetime.datetime(2023, 1, 20, 10)

    real_sum = builtins.sum

    def add_up(values):
        seen.setdefault("first value read", ticks[0])
        return real_sum(values)

    monkeypatch.setattr(perf, "try_parsing_datetime", read_date)
    monkeypatch.setattr(builtins, "sum", add_up)
    cta = perf.PerformanceCTA(generate.INSTRUMENTS, str(result_file))
    interval = sys.getswitchinterval()
    ticker = threading.Thread(target=tick)
    sys.setswitchinterval(60.0)
    try:
        ticker.start()
        time.sleep(0.01)
        with contextlib.redirect_stdout(io.StringIO()):
            cta.calc_statistics()
    finally:
        stop.set()
        ticker.join()
        sys.setswitchinterval(interval)
    monkeypatch.undo()
    assert len(cta.strategy_metrics) == 23
    return seen["first value read"] - seen["times read"]


def test_another_thread_runs_while_the_row_values_are_decoded(result_file, monkeypatch):
    # The lock is let go for the whole decoding, but the system still has to wake the waiting
    # thread inside that window; on a busy machine one short window can pass unseen, so a few
    # tries are allowed. Code that keeps the lock never lets the thread tick at all.
    progress = []
    for _ in range(5):
        progress.append(_ticks_across_value_decoding(result_file, monkeypatch))
        if progress[-1] > 0:
            break
    assert progress[-1] > 0, progress
