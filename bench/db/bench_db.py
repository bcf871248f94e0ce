"""Record store overhead: DB against the same statements through the host's sqlite3 module.

Both sides run in this one process on the same database file, in alternating rounds, and the median
round is compared:
  - inserts: one row per statement, each committed (what insert_records does), a datetime among the
    values (the direct side formats it itself, as a direct user must);
  - select: 100,000 rows of the position table into a pandas frame.
The store's cost over direct use is the ratio minus one (target: at most 10%).

Usage (after scripts/build.sh release):
    . scripts/env.sh; lt_stage_env release
    python bench/db/bench_db.py [--inserts N] [--rows N] [--rounds N] [--dir PATH]
Without --dir it runs twice: on the disk (tempfile's folder) and in memory-backed /dev/shm, where no
fsync hides the store's own cost.
"""
import argparse
import datetime
import os
import sqlite3
import statistics
import tempfile
import time

import lumora_trader_config
import pandas as pd

from lumora_trader.plugins.sqlite3 import db as dbmod

INSERT_SQL = ("INSERT INTO position (balance_id,security_name,security_code,direction,holding_price,"
              "quantity,update_time,remark) VALUES (?,?,?,?,?,?,?,?)")


def row(i):
    return dict(balance_id=1, security_name="HSI", security_code="HK.HSImain",
                direction="LONG" if i % 2 else "SHORT", holding_price=16800.5 + i, quantity=i,
                update_time=datetime.datetime(2024, 3, 1, 9, 30) + datetime.timedelta(seconds=i),
                remark="bench")


def direct_inserts(conn, rows):
    cur = conn.cursor()
    start = time.perf_counter()
    for r in rows:
        cur.execute(INSERT_SQL, (r["balance_id"], r["security_name"], r["security_code"], r["direction"],
                                 r["holding_price"], r["quantity"],
                                 r["update_time"].strftime("%Y-%m-%d %H:%M:%S"), r["remark"]))
        conn.commit()
    return time.perf_counter() - start


def store_inserts(store, rows):
    start = time.perf_counter()
    for r in rows:
        store.insert_records("position", **r)
    return time.perf_counter() - start


def direct_select(conn):
    start = time.perf_counter()
    cur = conn.cursor()
    cur.execute("SELECT * FROM position")
    conn.commit()
    rows = cur.fetchall()
    frame = pd.DataFrame(rows, columns=[d[0] for d in cur.description])
    elapsed = time.perf_counter() - start
    return elapsed, frame


def store_select(store):
    start = time.perf_counter()
    frame = store.select_records("position")
    return time.perf_counter() - start, frame


def run(folder, inserts, n_rows, rounds):
    lumora_trader_config.DB = {"sqlite3": folder}
    path = os.path.join(folder, "lumora_trader.db")
    if os.path.exists(path):
        os.remove(path)
    store = dbmod.DB()
    conn = sqlite3.connect(path)

    rows = [row(i) for i in range(inserts)]
    t_direct, t_store = [], []
    for k in range(rounds):
        # Alternate who goes first so drift in the machine's load hits both sides alike.
        if k % 2:
            t_store.append(store_inserts(store, rows))
            t_direct.append(direct_inserts(conn, rows))
        else:
            t_direct.append(direct_inserts(conn, rows))
            t_store.append(store_inserts(store, rows))
    d_ins, s_ins = statistics.median(t_direct), statistics.median(t_store)

    conn.execute("DELETE FROM position")
    conn.executemany(INSERT_SQL, ((r["balance_id"], r["security_name"], r["security_code"], r["direction"],
                                   r["holding_price"], r["quantity"],
                                   r["update_time"].strftime("%Y-%m-%d %H:%M:%S"), r["remark"])
                                  for r in map(row, range(n_rows))))
    conn.commit()
    t_direct, t_store = [], []
    for k in range(rounds):
        if k % 2:
            ts, frame_s = store_select(store)
            td, frame_d = direct_select(conn)
        else:
            td, frame_d = direct_select(conn)
            ts, frame_s = store_select(store)
        t_direct.append(td)
        t_store.append(ts)
    assert len(frame_s) == n_rows and frame_s.equals(frame_d)
    d_sel, s_sel = statistics.median(t_direct), statistics.median(t_store)

    store.close()
    conn.close()
    print(f"folder {folder}  (sqlite {sqlite3.sqlite_version}, median of {rounds} rounds)")
    print(f"  inserts x{inserts}: direct {d_ins * 1e6 / inserts:8.1f} us/row   DB {s_ins * 1e6 / inserts:8.1f} us/row"
          f"   ratio {s_ins / d_ins:.3f}")
    print(f"  select {n_rows} rows: direct {d_sel * 1e3:8.1f} ms        DB {s_sel * 1e3:8.1f} ms"
          f"       ratio {s_sel / d_sel:.3f}")
    return s_ins / d_ins, s_sel / d_sel


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inserts", type=int, default=2000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    folders = [args.dir] if args.dir else [tempfile.gettempdir()] + (["/dev/shm"] if os.path.isdir("/dev/shm") else [])
    for folder in folders:
        with tempfile.TemporaryDirectory(dir=folder) as work:
            run(work, args.inserts, args.rows, args.rounds)


if __name__ == "__main__":
    main()
