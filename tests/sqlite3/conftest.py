"""Fixtures of the record store tests: a real database file in a temporary folder."""
import sqlite3

import lumora_trader_config
import pytest

from lumora_trader.plugins.sqlite3 import db as dbmod


@pytest.fixture
def db_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(lumora_trader_config, "DB", {"sqlite3": str(tmp_path)})
    return tmp_path


@pytest.fixture
def db(db_dir):
    store = dbmod.DB()
    yield store
    try:
        store.close()
    except sqlite3.ProgrammingError:
        pass  # the test closed it already
    assert not dbmod.lock.locked()


@pytest.fixture
def raw(db_dir, db):
    """A second, independent connection to the same file, for looking at what was really stored.
    A short busy wait: a lock left behind by the store shows up as an error, not a 5-second stall."""
    conn = sqlite3.connect(str(db_dir / "lumora_trader.db"), timeout=0.2)
    yield conn
    conn.close()


@pytest.fixture
def position():
    """One complete row of the position table, as keyword values."""
    return dict(
        balance_id=1,
        security_name="HSI",
        security_code="HK.HSImain",
        direction="LONG",
        holding_price=16800.5,
        quantity=2,
        update_time="2024-03-01 09:30:00",
    )
