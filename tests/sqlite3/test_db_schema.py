"""Record store schema: the four tables, their columns in order, ids and constraints."""
import sqlite3

import pytest

from lumora_trader.plugins.sqlite3 import db as dbmod

ID = ("id", "INTEGER", True)
SCHEMA = {
    "balance": [
        ID,
        ("broker_name", "VARCHAR(20)", True),
        ("broker_environment", "VARCHAR(20)", True),
        ("broker_account_id", "INTEGER", True),
        ("broker_account", "VARCHAR(20)", True),
        ("strategy_account_id", "INTEGER", True),
        ("strategy_account", "VARCHAR(20)", True),
        ("strategy_version", "VARCHAR(20)", True),
        ("strategy_version_desc", "VARCHAR(300)", False),
        ("strategy_status", "VARCHAR(15)", False),
        ("cash", "DOUBLE", True),
        ("cash_by_currency", "VARCHAR(50)", False),
        ("available_cash", "DOUBLE", True),
        ("max_power_short", "DOUBLE", False),
        ("net_cash_power", "DOUBLE", False),
        ("maintenance_margin", "DOUBLE", False),
        ("unrealized_pnl", "DOUBLE", False),
        ("realized_pnl", "DOUBLE", False),
        ("update_time", "DATETIME", True),
        ("remark", "VARCHAR(300)", False),
    ],
    "position": [
        ID,
        ("balance_id", "INTEGER", True),
        ("security_name", "VARCHAR(20)", True),
        ("security_code", "VARCHAR(20)", True),
        ("direction", "VARCHAR(20)", True),
        ("holding_price", "DOUBLE", True),
        ("quantity", "INTEGER", True),
        ("update_time", "DATETIME", True),
        ("remark", "VARCHAR(300)", False),
    ],
    "trading_order": [
        ID,
        ("broker_order_id", "VARCHAR(50)", True),
        ("balance_id", "INTEGER", True),
        ("security_name", "VARCHAR(20)", True),
        ("security_code", "VARCHAR(20)", True),
        ("price", "DOUBLE", True),
        ("quantity", "INTEGER", True),
        ("direction", "VARCHAR(20)", True),
        ("offset", "VARCHAR(20)", True),
        ("order_type", "VARCHAR(20)", True),
        ("create_time", "DATETIME", True),
        ("update_time", "DATETIME", True),
        ("filled_avg_price", "DOUBLE", True),
        ("filled_quantity", "INTEGER", True),
        ("status", "VARCHAR(20)", True),
        ("remark", "VARCHAR(300)", False),
    ],
    "trading_deal": [
        ID,
        ("broker_deal_id", "VARCHAR(50)", True),
        ("broker_order_id", "VARCHAR(50)", True),
        ("order_id", "INTEGER", True),
        ("balance_id", "INTEGER", True),
        ("security_name", "VARCHAR(20)", True),
        ("security_code", "VARCHAR(20)", True),
        ("direction", "VARCHAR(20)", True),
        ("offset", "VARCHAR(20)", True),
        ("order_type", "VARCHAR(20)", True),
        ("update_time", "DATETIME", True),
        ("filled_avg_price", "DOUBLE", True),
        ("filled_quantity", "INTEGER", True),
        ("remark", "VARCHAR(300)", False),
    ],
}


def _expected_statement(table):
    parts = ["id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT"]
    parts += [f"{name} {kind}" + (" NOT NULL" if not_null else "") for name, kind, not_null in SCHEMA[table][1:]]
    return f"CREATE TABLE {table} ({', '.join(parts)})"


def test_new_file_holds_the_four_tables_empty_with_columns_in_order(db, raw):
    stored = dict(raw.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table'"
                              " AND name NOT LIKE 'sqlite_%'").fetchall())
    assert set(stored) == set(SCHEMA)
    for table, columns in SCHEMA.items():
        # sqlite_master keeps the statement as run, minus "IF NOT EXISTS".
        assert stored[table] == _expected_statement(table)
        info = raw.execute(f"PRAGMA table_info({table})").fetchall()
        assert [(name, kind, bool(notnull)) for _, name, kind, notnull, _, _ in info] == columns
        frame = db.select_records(table)
        assert frame.empty and frame.columns.tolist() == [c[0] for c in columns]


def test_create_methods_leave_existing_tables_alone(db, raw, position):
    db.insert_records("position", **position)
    for create in ("create_balance_table", "create_position_table", "create_order_table", "create_deal_table"):
        assert getattr(db, create)() is None
    assert raw.execute("SELECT count(*) FROM position").fetchone() == (1,)


def test_ids_only_increase_and_restart_after_the_table_is_dropped(db, position):
    for _ in range(3):
        db.insert_records("position", **position)
    db.delete_records("position", id=3)
    db.insert_records("position", **position)
    assert db.select_records("position", ["id"])["id"].tolist() == [1, 2, 4]

    db.delete_table("position")
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        db.select_records("position")
    rebuilt = dbmod.DB()
    rebuilt.insert_records("position", **position)
    assert rebuilt.select_records("position", ["id"])["id"].tolist() == [1]
    rebuilt.close()


@pytest.mark.parametrize("left_out", ["security_name", "holding_price", "update_time"])
def test_missing_not_null_column_writes_nothing(db, raw, position, left_out):
    del position[left_out]
    with pytest.raises(sqlite3.IntegrityError, match=f"NOT NULL constraint failed: position.{left_out}"):
        db.insert_records("position", **position)
    assert raw.execute("SELECT count(*) FROM position").fetchone() == (0,)


def test_nullable_columns_may_be_left_out_and_read_back_as_none(db, position):
    db.insert_records("position", **position)
    assert db.select_records("position")["remark"].tolist() == [None]


def test_text_longer_than_its_declared_length_is_stored_whole(db, position):
    position["security_name"] = "N" * 500
    db.insert_records("position", **position)
    assert db.select_records("position")["security_name"].tolist() == ["N" * 500]
