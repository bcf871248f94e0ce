"""Deterministic generator of realistic result files for the statistics benchmark.

Two gateways (5 and 3 securities), one row per minute bar on weekdays around the clock, per-gateway
date-time texts and portfolio values, open/high/low/close/volume per security (now and then a
security without a bar, written None), and about 1% action rows that open and close positions.

    python bench/statistics/generate.py ROWS OUT.csv [--seed N]
"""
import argparse
import csv
import random
from datetime import datetime, timedelta

GATEWAYS = {"CQG": ["ES", "NQ", "CL", "GC", "ZB"], "IB": ["HSI", "MHI", "HHI"]}
INSTRUMENTS = {
    "security": GATEWAYS,
    "lot": {"CQG": [50, 20, 1000, 100, 1000], "IB": [50, 10, 50]},
    "commission": {"CQG": [2.5, 2.5, 2.0, 2.0, 1.5], "IB": [10.0, 3.0, 0.0]},
    "slippage": {"CQG": [12.5, 5.0, 10.0, 10.0, 15.625], "IB": [50.0, 10.0, 0.0]},
}
START_PRICES = {"ES": 4000.0, "NQ": 12000.0, "CL": 75.0, "GC": 1900.0, "ZB": 125.0,
                "HSI": 20000.0, "MHI": 20000.0, "HHI": 7000.0}
TICK = {"ES": 0.25, "NQ": 0.25, "CL": 0.01, "GC": 0.1, "ZB": 0.03125, "HSI": 1.0, "MHI": 1.0,
        "HHI": 1.0}


def write_rows(path, rows, extra=None, **csv_options):
    """A result file from rows given as mappings with the keys "datetime",
    "strategy_portfolio_value", "close" and "action" (values as Python objects, written as their
    literal text), plus optional extra columns."""
    columns = ["datetime", "strategy_portfolio_value", "close", "action"] + list(extra or [])
    with open(path, "w", newline="") as f:
        w = csv.writer(f, **csv_options)
        w.writerow(columns)
        for row in rows:
            w.writerow([row[c] if isinstance(row[c], str) and c in (extra or {}) else repr(row[c])
                        for c in columns])


def action(**record):
    """One action text: the record's literal followed by "|"."""
    return repr(record) + "|"


def generate(rows, path, seed=7, start=datetime(2023, 1, 2), action_rate=0.01):
    rng = random.Random(seed)
    price = dict(START_PRICES)
    cash = {"CQG": 1_000_000.0, "IB": 500_000.0}
    positions = {}  # (gw, sec) -> (no, side, qty, entry)
    numbers = {gw: 0 for gw in GATEWAYS}
    t = start
    header = ["datetime", "strategy_portfolio_value", "open", "high", "low", "close", "volume",
              "action"]
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        for _ in range(rows):
            while t.weekday() >= 5:
                t = datetime(t.year, t.month, t.day) + timedelta(days=1)
            stamp = t.strftime("%Y-%m-%d %H:%M:%S")
            bars = {k: [] for k in ("open", "high", "low", "close", "volume")}
            for gw, secs in GATEWAYS.items():
                per = {k: [] for k in bars}
                for sec in secs:
                    if rng.random() < 0.001:
                        for k in per:
                            per[k].append(None)
                        continue
                    tick = TICK[sec]
                    o = price[sec]
                    c = max(tick, round((o + rng.gauss(0, 4) * tick) / tick) * tick)
                    hi = max(o, c) + tick * rng.randint(0, 3)
                    lo = min(o, c) - tick * rng.randint(0, 3)
                    price[sec] = c
                    per["open"].append(round(o, 5))
                    per["high"].append(round(hi, 5))
                    per["low"].append(round(lo, 5))
                    per["close"].append(round(c, 5))
                    per["volume"].append(rng.randint(1, 500))
                for k in bars:
                    bars[k].append(per[k])
            actions = []
            for gw, secs in GATEWAYS.items():
                text = ""
                if rng.random() < action_rate / len(GATEWAYS):
                    j = rng.randrange(len(secs))
                    sec = secs[j]
                    c = price[sec]
                    key = (gw, sec)
                    if key in positions:
                        no, side, qty, entry = positions.pop(key)
                        rec = {"sec": sec, "offset": "CLOSE",
                               "side": "SHORT" if side == "LONG" else "LONG", "qty": qty,
                               "close": c, "no": no}
                        sign = 1 if side == "LONG" else -1
                        cash[gw] += sign * (c - entry) * qty * INSTRUMENTS["lot"][gw][j]
                    else:
                        numbers[gw] += 1
                        side = rng.choice(["LONG", "SHORT"])
                        qty = rng.randint(1, 5)
                        positions[key] = (numbers[gw], side, qty, c)
                        rec = {"sec": sec, "offset": "OPEN", "side": side, "qty": qty, "close": c,
                               "no": numbers[gw]}
                    text = repr(rec) + "|"
                actions.append(text)
            values = [round(cash[gw] + rng.gauss(0, 50), 2) for gw in GATEWAYS]
            w.writerow([repr([stamp] * len(GATEWAYS)), repr(values), repr(bars["open"]),
                        repr(bars["high"]), repr(bars["low"]), repr(bars["close"]),
                        repr(bars["volume"]), repr(actions)])
            t += timedelta(minutes=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("rows", type=int)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    generate(a.rows, a.out, a.seed)


if __name__ == "__main__":
    main()
