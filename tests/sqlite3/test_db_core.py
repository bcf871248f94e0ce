"""Record store core: module load, configuration look-up, connection, execute/commit/close."""
import datetime
import os
import pathlib
import sqlite3
import subprocess
import sys
import threading

import lumora_trader_config
import numpy
import pandas
import pytest

from lumora_trader.plugins.sqlite3 import db as dbmod

CONFIG_MESSAGE = (
    "`sqlite3` is activated, and its path must be specified in `DB` variable in lumora_trader_config"
)


def test_load_creates_the_documented_names():
    assert dbmod.threading is threading
    assert dbmod.sqlite3 is sqlite3
    assert dbmod.datetime is datetime.datetime
    assert dbmod.pd is pandas and dbmod.np is numpy
    assert type(dbmod.lock) is type(threading.Lock())
    assert not dbmod.lock.locked()
    assert dbmod.DB.__bases__ == (object,)
    assert dbmod.DB.__module__ == "lumora_trader.plugins.sqlite3.db"
    # The trusted-fragment warning is part of the module's documentation.
    assert "condition_str" in dbmod.__doc__ and "never be built from outside input" in dbmod.__doc__


class _StrSubtype(str):
    pass


@pytest.mark.parametrize(
    "entry", [None, pathlib.Path("/tmp"), 5, _StrSubtype("/tmp")], ids=["none", "path", "int", "str-subtype"]
)
def test_non_text_directory_is_a_configuration_error(monkeypatch, tmp_path, entry):
    monkeypatch.setattr(lumora_trader_config, "DB", {"sqlite3": entry})
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        dbmod.DB()
    assert str(info.value) == CONFIG_MESSAGE
    assert isinstance(info.value.__cause__, TypeError)
    assert type(entry).__name__ in str(info.value.__cause__)
    # Nothing was opened: not even a "None/lumora_trader.db" relative to the working directory.
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "breakage, cause",
    [
        ("no-module", ImportError),
        ("no-name", ImportError),
        ("no-key", KeyError),
        ("not-indexable", TypeError),
    ],
)
def test_unreadable_configuration_is_a_value_error_with_cause(monkeypatch, breakage, cause):
    if breakage == "no-module":
        monkeypatch.setitem(sys.modules, "lumora_trader_config", None)
    elif breakage == "no-name":
        monkeypatch.delattr(lumora_trader_config, "DB")
    elif breakage == "no-key":
        monkeypatch.setattr(lumora_trader_config, "DB", {"mysql": "/tmp"})
    else:
        monkeypatch.setattr(lumora_trader_config, "DB", 42)
    with pytest.raises(ValueError, match="^`sqlite3` is activated") as info:
        dbmod._db_path()
    assert isinstance(info.value.__cause__, cause)


def test_the_lookup_and_the_initialiser_are_bound_like_host_functions():
    with pytest.raises(TypeError) as info:
        dbmod._db_path(1)
    assert str(info.value) == "_db_path() takes 0 positional arguments but 1 was given"
    assert dbmod.DB.__init__.__name__ == "__init__"
    with pytest.raises(TypeError) as info:
        dbmod.DB(1)
    assert str(info.value) == "DB.__init__() takes 1 positional argument but 2 were given"


def test_failures_outside_the_exception_family_pass_unchanged(monkeypatch):
    class Interrupting:
        def __getitem__(self, key):
            raise KeyboardInterrupt

    monkeypatch.setattr(lumora_trader_config, "DB", Interrupting())
    with pytest.raises(KeyboardInterrupt):
        dbmod._db_path()


def test_configuration_is_read_at_every_construction(monkeypatch, tmp_path):
    first, second = tmp_path / "a", tmp_path / "b"
    first.mkdir()
    second.mkdir()
    for folder in (first, second):
        monkeypatch.setattr(lumora_trader_config, "DB", {"sqlite3": str(folder)})
        assert dbmod._db_path() == str(folder)
        dbmod.DB().close()
        assert (folder / "lumora_trader.db").is_file()


def test_directory_text_is_used_unchanged(monkeypatch, tmp_path):
    # A trailing separator gives "dir//lumora_trader.db", which opens the same file.
    monkeypatch.setattr(lumora_trader_config, "DB", {"sqlite3": str(tmp_path) + "/"})
    store = dbmod.DB()
    store.insert_records("trading_order", **_order())
    store.close()
    with sqlite3.connect(str(tmp_path / "lumora_trader.db")) as conn:
        assert conn.execute("SELECT count(*) FROM trading_order").fetchone() == (1,)


def test_construction_asks_the_module_directory_look_up_at_call_time(monkeypatch, tmp_path):
    # A caller that rebinds the module's look-up is followed, and its result is used as text.
    monkeypatch.setattr(lumora_trader_config, "DB", {"sqlite3": str(tmp_path / "configured")})
    monkeypatch.setattr(dbmod, "_db_path", lambda: tmp_path)
    dbmod.DB().close()
    assert (tmp_path / "lumora_trader.db").is_file()


def test_missing_directory_is_the_library_error(monkeypatch, tmp_path):
    monkeypatch.setattr(lumora_trader_config, "DB", {"sqlite3": str(tmp_path / "missing")})
    with pytest.raises(sqlite3.OperationalError):
        dbmod.DB()
    assert not dbmod.lock.locked()


def test_file_that_is_not_a_database_fails_construction(db_dir):
    (db_dir / "lumora_trader.db").write_bytes(b"this is not a database file" * 100)
    with pytest.raises(sqlite3.DatabaseError):
        dbmod.DB()
    assert not dbmod.lock.locked()


def test_conn_and_cursor_are_the_library_objects_with_its_defaults(db):
    assert type(db.conn) is sqlite3.Connection
    assert type(db.cursor) is sqlite3.Cursor and db.cursor.connection is db.conn
    assert db.conn.isolation_level == ""  # the library's default transaction handling
    assert not db.conn.in_transaction


def test_rebuilding_keeps_tables_and_rows(db, db_dir):
    db.insert_records("trading_order", **_order())
    again = dbmod.DB()
    assert len(again.select_records("trading_order")) == 1
    again.close()


def test_execute_binds_sequences_and_mappings_and_commits(db, raw):
    db.execute("INSERT INTO position (balance_id, security_name, security_code, direction, holding_price,"
               " quantity, update_time) VALUES (?, ?, ?, ?, ?, ?, ?)",
               [1, "HSI", "HK.HSImain", "LONG", 1.5, 2, "2024-01-01 00:00:00"])
    db.execute("UPDATE position SET quantity = :q WHERE id = :id", {"q": 7, "id": 1})
    db.execute("SELECT id FROM position", [])
    assert db.cursor.fetchall() == [(1,)]
    assert not db.conn.in_transaction
    # Committed: another connection sees it.
    assert raw.execute("SELECT quantity FROM position").fetchall() == [(7,)]


def test_execute_placeholder_count_mismatch_is_the_library_error(db):
    with pytest.raises(sqlite3.ProgrammingError):
        db.execute("SELECT * FROM position WHERE id = ?", [])
    assert not dbmod.lock.locked()


class _Sql(str):
    pass


@pytest.mark.timeout(20)
@pytest.mark.parametrize("sql", [None, _Sql("SELECT 1"), b"SELECT 1"])
def test_execute_refuses_non_text_sql_before_taking_the_lock(db, sql):
    # Holding the lock here: an implementation that took it first would hang instead of raising.
    with dbmod.lock:
        with pytest.raises(TypeError) as info:
            db.execute(sql)
    assert str(info.value) == (
        f"Argument 'sql' has incorrect type (expected str, got {type(sql).__name__})"
    )


def test_failed_statement_is_rolled_back_and_raised_unchanged(db, raw, position):
    db.insert_records("position", **position)
    with pytest.raises(sqlite3.IntegrityError, match="NOT NULL constraint failed: position.direction"):
        db.execute("INSERT INTO position (balance_id, security_name, security_code, holding_price,"
                   " quantity, update_time) VALUES (1, 'a', 'b', 1.0, 1, 't')")
    assert not db.conn.in_transaction
    assert not dbmod.lock.locked()
    # No write lock is left behind: another connection writes at once (its busy wait is 0.2 s).
    raw.execute("DELETE FROM position")
    raw.commit()
    assert len(db.select_records("position")) == 0


def test_commit_without_transaction_is_harmless_and_takes_no_lock(db):
    with dbmod.lock:  # would hang if commit took the lock
        db.commit()
    db.conn.execute("INSERT INTO trading_order (broker_order_id, balance_id, security_name, security_code,"
                    " price, quantity, direction, offset, order_type, create_time, update_time,"
                    " filled_avg_price, filled_quantity, status) VALUES"
                    " ('x', 1, 'a', 'b', 1.0, 1, 'LONG', 'OPEN', 'LIMIT', 't', 't', 0.0, 0, 'SUBMITTED')")
    assert db.conn.in_transaction
    db.commit()
    assert not db.conn.in_transaction


def test_close_frees_the_lock_and_later_statements_fail(db):
    db.close()
    assert not dbmod.lock.locked()
    for call in (lambda: db.execute("SELECT 1"), lambda: db.select_records("position"),
                 lambda: db.insert_records("position", quantity=1)):
        with pytest.raises(sqlite3.ProgrammingError):
            call()
        assert not dbmod.lock.locked()
    with pytest.raises(sqlite3.ProgrammingError):
        db.close()
    assert not dbmod.lock.locked()


def test_two_instances_share_one_lock_and_see_each_others_rows(db, position):
    other = dbmod.DB()
    try:
        assert other.conn is not db.conn and other.cursor is not db.cursor
        db.insert_records("position", **position)
        assert other.select_records("position", ["security_code"])["security_code"].tolist() == ["HK.HSImain"]
    finally:
        other.close()


def test_foreign_thread_is_refused_and_lock_is_freed(db):
    errors = []

    def use():
        try:
            db.select_records("position")
        except Exception as exc:  # noqa: BLE001 - the exact error is checked below
            errors.append(exc)

    worker = threading.Thread(target=use)
    worker.start()
    worker.join(10)
    assert len(errors) == 1 and isinstance(errors[0], sqlite3.ProgrammingError)
    assert "thread" in str(errors[0])
    assert not dbmod.lock.locked()
    assert db.select_records("position").empty  # still usable from its own thread


def test_assertions_are_skipped_under_optimize(db_dir):
    # Under -O the empty insert and update reach the database, which rejects them.
    code = (
        "import lumora_trader_config, sqlite3\n"
        f"lumora_trader_config.DB = {{'sqlite3': {str(db_dir)!r}}}\n"
        "from lumora_trader.plugins.sqlite3.db import DB\n"
        "db = DB()\n"
        "for call in (lambda: db.insert_records('position'), lambda: db.update_records('position', {})):\n"
        "    try:\n"
        "        call()\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["OperationalError", "OperationalError"]


def _order():
    return dict(broker_order_id="ORD-1", balance_id=1, security_name="HSI", security_code="HK.HSImain",
                price=16800.0, quantity=1, direction="LONG", offset="OPEN", order_type="LIMIT",
                create_time="2024-03-01 09:30:00", update_time="2024-03-01 09:30:01",
                filled_avg_price=0.0, filled_quantity=0, status="SUBMITTED")
