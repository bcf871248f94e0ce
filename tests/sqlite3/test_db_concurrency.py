"""Several threads, each with its own DB on one file, writing and reading at once."""
import sqlite3
import threading

import pytest

from lumora_trader.plugins.sqlite3 import db as dbmod

THREADS = 6
ROWS = 40


@pytest.mark.timeout(120)
def test_threads_with_their_own_db_lose_nothing_and_never_see_a_locked_database(db, position):
    start = threading.Barrier(THREADS)
    errors = []
    seen_by_thread = {}

    def worker(number):
        try:
            store = dbmod.DB()
            start.wait(10)
            code = f"T{number}"
            for i in range(ROWS):
                store.insert_records("position", **dict(position, security_code=code, quantity=i))
                if i % 8 == 0:
                    # A failing statement in the middle of the traffic: it must neither leave the
                    # lock taken nor keep a transaction open that would stall the other writers.
                    try:
                        store.insert_records("position", security_code=code, quantity=-1)
                    except sqlite3.IntegrityError:
                        pass
                if i % 5 == 0:
                    mine = store.select_records("position", ["quantity"], security_code=code)
                    assert mine["quantity"].tolist() == list(range(i + 1))
                    store.update_records("position", {"remark": f"r{i}"}, security_code=code, quantity=i)
                    store.select_records("position", condition_str="quantity >= 0")
            seen_by_thread[number] = store.select_records("position", ["quantity"], security_code=code)
            store.close()
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            errors.append((number, repr(exc)))

    workers = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(100)
    assert not any(w.is_alive() for w in workers)
    assert errors == []
    assert not dbmod.lock.locked()

    frame = db.select_records("position", ["security_code", "quantity"])
    assert len(frame) == THREADS * ROWS
    for n in range(THREADS):
        assert seen_by_thread[n]["quantity"].tolist() == list(range(ROWS))
        assert sorted(frame[frame.security_code == f"T{n}"]["quantity"]) == list(range(ROWS))
    assert (frame["quantity"] >= 0).all()  # no failed insert left a row behind


@pytest.mark.timeout(60)
def test_waiting_for_the_lock_lets_other_threads_run(db, position):
    # The waiter blocks in the host's acquire with the GIL released, so this thread keeps running
    # while it holds the lock, and the waiter's statement runs once the lock is given back.
    done = threading.Event()
    failures = []

    def waiter():
        try:
            store = dbmod.DB()
            store.insert_records("position", **position)
            store.close()
        except BaseException as exc:  # noqa: BLE001
            failures.append(exc)
        finally:
            done.set()

    with dbmod.lock:
        thread = threading.Thread(target=waiter)
        thread.start()
        spins = 0
        while not done.wait(0.01) and spins < 20:
            spins += 1  # the main thread still gets the GIL
        assert not done.is_set()
    thread.join(30)
    assert failures == [] and done.is_set()
    assert len(db.select_records("position")) == 1
