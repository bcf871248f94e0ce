"""Record operations: value conversion, conditions, select/insert/update/delete/drop, and the names
that may be placed into a statement."""
import datetime
import decimal
import json
import os
import sqlite3
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from lumora_trader.core.constants import Direction
from lumora_trader.plugins.sqlite3 import db as dbmod

HKT = datetime.timezone(datetime.timedelta(hours=8))


class Text(str):
    pass


class Price(float):
    pass


@pytest.mark.parametrize(
    "value, bound",
    [
        ("O'Brien; DROP TABLE position", "O'Brien; DROP TABLE position"),
        (Text("HK.HSImain"), "HK.HSImain"),
        (np.str_("abc"), "abc"),
        (1.25, 1.25),
        (Price(2.5), 2.5),
        (np.float64(3.75), 3.75),
        (float("inf"), float("inf")),
        (7, 7),
        (True, 1),
        (False, 0),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        (np.int64(-5), -5),
        (datetime.datetime(2024, 3, 1, 9, 30, 5, 999999), "2024-03-01 09:30:05"),
        (datetime.datetime(2024, 3, 1, 9, 30, tzinfo=HKT), "2024-03-01 09:30:00"),
        (pd.Timestamp("2024-03-01 09:30:05.123456789"), "2024-03-01 09:30:05"),
        (datetime.datetime(999, 1, 2, 3, 4, 5), datetime.datetime(999, 1, 2, 3, 4, 5).strftime("%Y-%m-%d %H:%M:%S")),
    ],
)
def test_value_conversion(db, value, bound):
    result = db._parse_sql_value(value)
    assert type(result) is type(bound) and result == bound


@pytest.mark.parametrize(
    "value",
    [None, datetime.date(2024, 3, 1), np.int32(3), np.uint64(3), decimal.Decimal("1.5"), [1], b"x",
     Direction.LONG],
    ids=["none", "date", "int32", "uint64", "decimal", "list", "bytes", "enum"],
)
def test_unsupported_values_are_refused(db, value):
    with pytest.raises(ValueError) as info:
        db._parse_sql_value(value)
    assert str(info.value) == f"Data format is not support! type({value})={type(value)}"


def test_integer_beyond_64_bits_is_not_narrowed(db, raw, position):
    # Handed on unchanged (never turned into a float), so the library refuses it.
    assert type(db._parse_sql_value(2**64)) is int and db._parse_sql_value(2**64) == 2**64
    position["quantity"] = 2**63
    with pytest.raises(OverflowError, match="too large to convert to SQLite INTEGER"):
        db.insert_records("position", **position)
    assert not dbmod.lock.locked() and not db.conn.in_transaction
    assert raw.execute("SELECT count(*) FROM position").fetchone() == (0,)


@pytest.mark.parametrize(
    "kwargs, text, values",
    [
        ({}, "", []),
        ({"condition_str": "quantity > 1"}, "WHERE quantity > 1", []),
        (
            {"direction": "LONG", "condition_str": "quantity BETWEEN 1 AND 3", "balance_id": np.int64(1)},
            "WHERE direction=? AND quantity BETWEEN 1 AND 3 AND balance_id=?",
            ["LONG", 1],
        ),
        ({"update_time": datetime.datetime(2024, 1, 1, 8)}, "WHERE update_time=?", ["2024-01-01 08:00:00"]),
    ],
)
def test_condition_builder(db, kwargs, text, values):
    assert db._parse_sql_where_condition(**kwargs) == (text, values)


@pytest.fixture
def positions(db, position):
    rows = [
        dict(position, security_code="HK.HSImain", direction="LONG", quantity=2),
        dict(position, security_code="HK.HSImain", direction="SHORT", quantity=1, remark="hedge"),
        dict(position, security_code="HK.MHImain", direction="LONG", quantity=5, balance_id=2),
    ]
    for row in rows:
        db.insert_records("position", **row)
    return rows


def test_select_everything_returns_rows_as_stored(db, positions):
    frame = db.select_records("position")
    assert isinstance(frame, pd.DataFrame)
    assert frame["id"].tolist() == [1, 2, 3]
    assert frame["quantity"].tolist() == [2, 1, 5]
    assert frame["holding_price"].tolist() == [16800.5] * 3
    assert frame["update_time"].tolist() == ["2024-03-01 09:30:00"] * 3
    assert frame["remark"].tolist() == [None, "hedge", None]
    assert frame.columns.tolist() == ["id", "balance_id", "security_name", "security_code", "direction",
                                      "holding_price", "quantity", "update_time", "remark"]
    assert frame.dtypes.astype(str).tolist() == ["int64", "int64", "object", "object", "object",
                                                 "float64", "int64", "object", "object"]


@pytest.mark.parametrize(
    "conditions, ids",
    [
        ({"security_code": "HK.HSImain", "direction": "LONG"}, [1]),
        ({"condition_str": "quantity >= 2"}, [1, 3]),
        ({"direction": "LONG", "condition_str": "quantity > 2", "balance_id": 2}, [3]),
        ({"security_code": "security_code"}, []),  # compared as text, never with the column
    ],
)
def test_select_with_conditions(db, positions, conditions, ids):
    assert db.select_records("position", ["id"], **conditions)["id"].tolist() == ids


def test_select_column_list_and_keyword_columns(db, positions):
    frame = db.select_records("position", columns=["quantity", "id"], direction="SHORT")
    assert frame.columns.tolist() == ["quantity", "id"] and frame.values.tolist() == [[1, 2]]


def test_select_on_empty_result_keeps_column_names(db, positions):
    frame = db.select_records("position", ["id", "remark"], direction="FLAT")
    assert frame.empty and frame.columns.tolist() == ["id", "remark"]


def test_select_argument_errors(db):
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        db.select_records("position", ("id",))
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        db.select_records(None)
    with pytest.raises(TypeError, match=r"sequence item 1: expected str instance, int found"):
        db.select_records("position", ["id", 1])
    with pytest.raises(sqlite3.OperationalError):
        db.select_records("position", [])
    with pytest.raises(TypeError, match=r"takes from 2 to 3 positional arguments but 4 were given"):
        db.select_records("position", None, "extra")
    assert not dbmod.lock.locked()


@pytest.mark.parametrize(
    "method", ["select_records", "insert_records", "update_records", "delete_records", "delete_table"]
)
def test_table_name_given_twice_is_the_hosts_error(db, method):
    with pytest.raises(TypeError, match=rf"^DB\.{method}\(\) got multiple values for argument 'table_name'$"):
        getattr(db, method)("position", table_name="position")


def test_insert_converts_values_and_reads_them_back(db):
    db.insert_records(
        "trading_deal", broker_deal_id=Text("D-1"), broker_order_id="O'1 \"quoted\" SELECT", order_id=np.int64(1),
        balance_id=True, security_name="HSI", security_code="HK.HSImain", direction="LONG", offset="OPEN",
        order_type="LIMIT", update_time=datetime.datetime(2024, 3, 1, 9, 30, 1, 500000),
        filled_avg_price=np.float64(16801.0), filled_quantity=1)
    row = db.select_records("trading_deal").iloc[0].to_dict()
    assert row["broker_deal_id"] == "D-1"
    assert row["broker_order_id"] == "O'1 \"quoted\" SELECT"
    assert row["balance_id"] == 1 and row["order_id"] == 1
    assert row["update_time"] == "2024-03-01 09:30:01"
    assert row["filled_avg_price"] == 16801.0


def test_empty_insert_is_an_assertion(db):
    with pytest.raises(AssertionError, match="^Must provide columns and values when inserting!$"):
        db.insert_records("position")


def test_one_bad_value_writes_nothing(db, raw, position):
    position["remark"] = None
    with pytest.raises(ValueError, match="NoneType"):
        db.insert_records("position", **position)
    assert raw.execute("SELECT count(*) FROM position").fetchone() == (0,)


def test_insert_into_missing_column_is_the_library_error(db, raw, position):
    with pytest.raises(sqlite3.OperationalError, match="no column named colour"):
        db.insert_records("position", colour="red", **position)
    assert raw.execute("SELECT count(*) FROM position").fetchone() == (0,)


def test_update_with_and_without_conditions(db, positions):
    db.update_records("position", {"quantity": 9, "remark": "moved"}, security_code="HK.MHImain")
    assert db.select_records("position", ["quantity"])["quantity"].tolist() == [2, 1, 9]
    db.update_records("position", {"holding_price": 1}, condition_str="quantity < 9")
    assert db.select_records("position", ["holding_price"])["holding_price"].tolist() == [1.0, 1.0, 16800.5]
    db.update_records(table_name="position", columns={"remark": "all"})
    assert db.select_records("position", ["remark"])["remark"].tolist() == ["all"] * 3


def test_update_refusals(db, positions):
    with pytest.raises(AssertionError, match="^At least one column needs to be updated!$"):
        db.update_records("position", {})
    with pytest.raises(TypeError, match="expected dict, got list"):
        db.update_records("position", [("quantity", 1)])
    with pytest.raises(ValueError, match="NoneType"):  # a column cannot be set back to null
        db.update_records("position", {"remark": None}, id=2)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'columns'"):
        db.update_records("position")
    assert db.select_records("position", ["remark"])["remark"].tolist() == [None, "hedge", None]


def test_delete_records_by_condition_and_all(db, positions):
    db.delete_records("position", direction="LONG", balance_id=1)
    assert db.select_records("position", ["id"])["id"].tolist() == [2, 3]
    db.delete_records("position")
    assert db.select_records("position").empty


def test_delete_table(db, raw):
    db.delete_table("trading_deal")
    assert raw.execute("SELECT name FROM sqlite_master WHERE name = 'trading_deal'").fetchall() == []
    with pytest.raises(sqlite3.OperationalError, match="no such table: trading_deal"):
        db.delete_table("trading_deal")
    assert not dbmod.lock.locked()


def test_invalid_condition_fragment_is_the_library_error(db, positions):
    with pytest.raises(sqlite3.OperationalError):
        db.select_records("position", condition_str="quantity >")
    with pytest.raises(sqlite3.OperationalError):
        db.delete_records("position", condition_str="quantity >")
    assert not dbmod.lock.locked()
    assert len(db.select_records("position")) == 3


# Names are placed into SQL text, so only plain identifiers are accepted.
BAD_NAMES = ["position; DROP TABLE balance", "quantity=1 OR 1", "1st", "", "na\u00efve", "a-b", "id)"]


@pytest.mark.timeout(20)
@pytest.mark.parametrize("name", BAD_NAMES)
@pytest.mark.parametrize(
    "kind, call",
    [
        pytest.param("table", lambda db, n: db.select_records(n), id="select-table"),
        pytest.param("table", lambda db, n: db.insert_records(n, quantity=1), id="insert-table"),
        pytest.param("table", lambda db, n: db.update_records(n, {"quantity": 1}), id="update-table"),
        pytest.param("table", lambda db, n: db.delete_records(n), id="delete-table"),
        pytest.param("table", lambda db, n: db.delete_table(n), id="drop-table"),
        pytest.param("column", lambda db, n: db.select_records("position", ["id", n]), id="select-column"),
        pytest.param("column", lambda db, n: db.insert_records("position", **{n: 1}), id="insert-column"),
        pytest.param("column", lambda db, n: db.update_records("position", {n: 1}), id="update-column"),
        pytest.param("column", lambda db, n: db.delete_records("position", **{n: 1}), id="condition-column"),
        pytest.param("column", lambda db, n: db._parse_sql_where_condition(**{n: 1}), id="builder-column"),
    ],
)
def test_names_must_be_plain_identifiers(db, raw, positions, kind, call, name):
    # Refused before the lock is taken: holding it here, a late check would hang instead.
    with dbmod.lock:
        with pytest.raises(ValueError) as info:
            call(db, name)
    assert str(info.value).startswith(f"Invalid {kind} name: {name!r}")
    assert raw.execute("SELECT count(*) FROM position").fetchone() == (3,)
    assert raw.execute("SELECT count(*) FROM sqlite_master WHERE name = 'balance'").fetchone() == (1,)


def test_non_text_update_key_is_refused(db, positions):
    with pytest.raises(ValueError, match=r"^Invalid column name: 1 "):
        db.update_records("position", {1: 2})


def test_every_schema_name_is_accepted(db):
    for table in ("balance", "position", "trading_order", "trading_deal"):
        columns = db.select_records(table).columns.tolist()
        assert db.select_records(table, columns, **{c: 0 for c in columns}).empty


def test_writes_and_table_creation_run_through_the_instances_execute(db_dir, position):
    # A subclass (or a test double) that wraps execute sees every statement but the select's.
    class Recording(dbmod.DB):
        def __init__(self):
            self.seen = []
            super().__init__()

        def execute(self, sql, parameters=None):
            self.seen.append((sql, None if parameters is None else list(parameters)))
            return super().execute(sql, parameters)

    store = Recording()
    try:
        store.insert_records("position", **position)
        store.update_records("position", {"quantity": 3, "remark": "x"}, security_code="HK.HSImain")
        assert store.select_records("position", ["quantity"])["quantity"].tolist() == [3]
        store.delete_records("position", quantity=3)
        store.delete_table("position")
    finally:
        store.close()
    expected = [
        ("CREATE TABLE IF NOT EXISTS balance (", None),
        ("CREATE TABLE IF NOT EXISTS position (", None),
        ("CREATE TABLE IF NOT EXISTS trading_order (", None),
        ("CREATE TABLE IF NOT EXISTS trading_deal (", None),
        ("INSERT INTO position (", list(position.values())),
        ("UPDATE position SET ", [3, "x", "HK.HSImain"]),
        ("DELETE FROM position ", [3]),
        ("DROP TABLE position", None),
    ]
    assert len(store.seen) == len(expected)
    for (sql, parameters), (start, values) in zip(store.seen, expected):
        assert sql.startswith(start) and parameters == values


def test_every_operation_commits_at_once_and_returns_none(db, raw, position):
    def stored():
        assert not db.conn.in_transaction
        return raw.execute("SELECT id, quantity FROM position").fetchall()

    assert db.insert_records("position", **position) is None
    assert stored() == [(1, 2)]
    assert db.update_records("position", {"quantity": 4}, id=1) is None
    assert stored() == [(1, 4)]
    # A select commits too: a write left open on the connection becomes visible to others.
    db.conn.execute("UPDATE position SET quantity = 5")
    assert db.select_records("position", ["quantity"])["quantity"].tolist() == [5]
    assert stored() == [(1, 5)]
    assert db.delete_records("position", id=1) is None
    assert stored() == []
    assert db.delete_table("position") is None
    assert not db.conn.in_transaction


# Names and values are checked entry by entry in statement order; the first bad one is reported.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.insert_records("position", quantity=None, **{"1st": 1}), "Data format"),
        (lambda db: db.insert_records("position", **{"1st": None}, quantity=None), "Invalid column"),
        (lambda db: db.insert_records("1st", quantity=None), "Invalid table"),
        (lambda db: db.update_records("position", {"quantity": None}, **{"1st": 1}), "Data format"),
        (lambda db: db.update_records("position", {"1st": 1}, quantity=None), "Invalid column"),
        (lambda db: db.select_records("1st", ["2nd"]), "Invalid column"),
        (lambda db: db.select_records("1st", quantity=None), "Invalid table"),
        (lambda db: db.delete_records("position", quantity=None, **{"1st": 1}), "Data format"),
        (lambda db: db.delete_records("position", **{"1st": 1}, quantity=None), "Invalid column"),
    ],
)
def test_the_first_bad_entry_is_reported(db, raw, positions, call, message):
    with pytest.raises(ValueError, match="^" + message):
        call(db)
    assert raw.execute("SELECT count(*) FROM position").fetchone() == (3,)


def test_names_outlive_the_callers_code_run_by_a_conversion(db, raw, positions):
    # A datetime subtype formats itself; here it empties the mapping being read, the only holder
    # of its (freshly made) key texts, before the statement is built from them.
    columns = {}

    class Clearing(datetime.datetime):
        def strftime(self, fmt):
            columns.clear()
            return super().strftime(fmt)

    columns["".join(["re", "mark"])] = "x"
    columns["".join(["quan", "tity"])] = 7
    columns["".join(["update", "_time"])] = Clearing(2024, 3, 1, 9, 30)
    db.update_records("position", columns, **{"".join(["i", "d"]): 2})
    assert raw.execute("SELECT remark, update_time, quantity FROM position WHERE id = 2").fetchone() == (
        "x", "2024-03-01 09:30:00", 7)


# A value's text form is the caller's code, run while the mapping of new values is being read.
# Each scenario's __str__ changes the caller's mapping so that nothing but the call itself still
# holds the value (and its key); the refusal must still name them. Run in a child: a native fault
# there is reported as this test failing, not as the end of the whole run.
_MUTATING_STR_CHILD = r'''
import json, sys
import lumora_trader_config
lumora_trader_config.DB = {"sqlite3": sys.argv[1]}
from lumora_trader.plugins.sqlite3.db import DB

SCENARIOS = {
    "drops its own entry": lambda m, k: m.pop(k),
    "replaces its own value": lambda m, k: m.__setitem__(k, "replaced"),
    "clears the mapping": lambda m, k: m.clear(),
    "refills the mapping": lambda m, k: (m.clear(), m.update({f"c{i}": i for i in range(40)})),
}

db = DB()
db.insert_records("position", balance_id=1, security_name="HSI", security_code="HK.HSImain",
                  direction="LONG", holding_price=1.5, quantity=2, update_time="2024-03-01 09:30:00")
results = {}
for name, mutate in SCENARIOS.items():
    class Unsupported:
        def __init__(self, mapping, key):
            self.mapping, self.key = mapping, key

        def __str__(self):
            mutate(self.mapping, self.key)
            return "unsupported"

    columns = {"remark": "kept?"}
    key = "".join(["quan", "tity"])  # a fresh text, held by the mapping alone
    columns[key] = Unsupported(columns, key)
    try:
        db.update_records("position", columns, id=1)
        results[name] = None
    except Exception as exc:
        results[name] = [type(exc).__name__, str(exc)]
results["rows"] = db.select_records("position", ["remark", "quantity"]).values.tolist()
db.close()
print("RESULT " + json.dumps(results))
'''


@pytest.fixture(scope="module")
def mutating_str_results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mutating_str")
    out = subprocess.run([sys.executable, "-c", _MUTATING_STR_CHILD, str(folder)],
                         capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("RESULT ")]
    assert out.returncode == 0 and lines, f"child failed ({out.returncode}):\n{out.stderr[-6000:]}"
    return json.loads(lines[-1][len("RESULT "):])


@pytest.mark.parametrize("scenario", ["drops its own entry", "replaces its own value",
                                      "clears the mapping", "refills the mapping"])
def test_text_form_that_changes_the_mapping_is_refused_as_unsupported(mutating_str_results, scenario):
    assert mutating_str_results[scenario] == [
        "ValueError", "Data format is not support! type(unsupported)=<class '__main__.Unsupported'>"]
    assert mutating_str_results["rows"] == [[None, 2]]  # nothing was written
