"""Speed of try_parsing_datetime against calling the host's strptime in table order.

Run from the repository root after a release build:
    . scripts/env.sh; lt_stage_env release; python bench/datetime/bench_datetime.py
"""
import datetime as dt
import time

from lumora_trader.core.utility import dt_formats, try_parsing_datetime

N = 100_000
TEXTS = {
    "%Y-%m-%d %H:%M:%S": "2024-03-15 09:30:00",
    "%Y-%m-%d %H:%M:%S.%f": "2024-03-15 09:30:00.250000",
    "%Y%m%d %H:%M:%S": "20240315 09:30:00",
    "%Y%m%d  %H:%M:%S Asia/Hong_Kong": "20240315  09:30:00 Asia/Hong_Kong",
}


def table_order(text):
    for fmt in dt_formats:
        try:
            return dt.datetime.strptime(text, fmt)
        except ValueError:
            pass
    raise AssertionError(text)


def per_call(fn, text, n):
    start = time.perf_counter()
    for _ in range(n):
        fn(text)
    return (time.perf_counter() - start) / n


def main():
    print(f"{'form':34} {'native':>10} {'strptime':>10} {'ratio':>7}")
    for form, text in TEXTS.items():
        assert try_parsing_datetime(text) == table_order(text)
        fast = per_call(try_parsing_datetime, text, N)
        slow = per_call(table_order, text, N // 10)
        print(f"{form:34} {fast * 1e9:8.0f}ns {slow * 1e9:8.0f}ns {slow / fast:6.0f}x")


if __name__ == "__main__":
    main()
