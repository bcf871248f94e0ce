"""Writes the demo's small result file (strategy_result.csv) and its instruments table
(strategy_instruments.json): two gateways, three days of hourly bars, winning, losing and flat
trades. Deterministic; rerun it to regenerate both files.

    python demo/data/make_strategy_result.py
"""
import csv
import json
from pathlib import Path

HERE = Path(__file__).resolve().parent
INSTRUMENTS = {
    "security": {"CQG": ["ES", "CL"], "HKEX": ["HSI"]},
    "lot": {"CQG": [50, 1000], "HKEX": [50]},
    "commission": {"CQG": [2.5, 0.0], "HKEX": [10.0]},
    "slippage": {"CQG": [6.25, 0.0], "HKEX": [25.0]},
}
DAYS = ["2023-03-06", "2023-03-07", "2023-03-08"]
HOURS = range(9, 17)
# (day, hour) -> per-gateway action records, in the order the engine sent them.
ACTIONS = {
    (0, 9): {"CQG": [("ES", "OPEN", "LONG", 1, 1)]},
    (0, 10): {"HKEX": [("HSI", "OPEN", "SHORT", 2, 1)]},
    (0, 13): {"CQG": [("ES", "CLOSE", "SHORT", 1, 1)]},
    (1, 9): {"CQG": [("CL", "OPEN", "LONG", 3, 2)]},
    (1, 11): {"HKEX": [("HSI", "CLOSE", "LONG", 2, 1)]},
    (1, 15): {"CQG": [("CL", "CLOSE", "SHORT", 3, 2)]},
    (2, 9): {"CQG": [("ES", "OPEN", "SHORT", 2, 3)], "HKEX": [("HSI", "OPEN", "LONG", 1, 2)]},
    (2, 14): {"CQG": [("ES", "CLOSE", "LONG", 2, 3)]},
    (2, 15): {"HKEX": [("HSI", "CLOSE", "SHORT", 1, 2)]},
}


def price(sec, day, hour):
    base = {"ES": 4000.0, "CL": 75.0, "HSI": 20000.0}[sec]
    step = {"ES": [1.25, 0.5, -2.5], "CL": [0.02, 0.0, -0.01], "HSI": [-5.0, 12.5, -20.0]}[sec]
    if sec == "CL" and day == 1:
        return 75.4  # a quiet day: the trade opened and closed at the same price is flat
    p = base + step[day] * (hour - 9) + day * {"ES": 10.0, "CL": 0.4, "HSI": 60.0}[sec]
    return round(p, 2)


def main():
    cash = {"CQG": 250_000.0, "HKEX": 1_000_000.0}
    open_ = {}
    rows = []
    for d, day in enumerate(DAYS):
        for h in HOURS:
            stamp = f"{day} {h:02d}:00:00"
            close = [[price(s, d, h) for s in INSTRUMENTS["security"][gw]]
                     for gw in INSTRUMENTS["security"]]
            if (d, h) == (0, 12):
                close[0][1] = None  # CL without a bar this hour
            actions = []
            for g, gw in enumerate(INSTRUMENTS["security"]):
                text = ""
                for sec, offset, side, qty, no in ACTIONS.get((d, h), {}).get(gw, []):
                    j = INSTRUMENTS["security"][gw].index(sec)
                    p = close[g][j]
                    text += repr({"sec": sec, "offset": offset, "side": side, "qty": qty,
                                  "close": p, "no": no}) + "|"
                    if offset == "OPEN":
                        open_[(gw, sec, no)] = (side, p)
                    else:
                        o_side, o_price = open_.pop((gw, sec, no))
                        sign = 1 if o_side == "LONG" else -1
                        fees = (INSTRUMENTS["commission"][gw][j] + INSTRUMENTS["slippage"][gw][j]) * qty * 2
                        cash[gw] += sign * (p - o_price) * qty * INSTRUMENTS["lot"][gw][j] - fees
                actions.append(text)
            rows.append([repr([stamp, stamp]), repr([round(v, 2) for v in cash.values()]),
                         repr(close), repr(actions)])
    with open(HERE / "strategy_result.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["datetime", "strategy_portfolio_value", "close", "action"])
        w.writerows(rows)
    (HERE / "strategy_instruments.json").write_text(json.dumps(INSTRUMENTS, indent=2) + "\n")


if __name__ == "__main__":
    main()
