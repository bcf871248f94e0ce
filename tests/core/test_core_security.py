"""Instrument records: construction defaults, identity rules, immutability."""
import dataclasses
import os
import subprocess
import sys
import types

import pytest

from lumora_trader.core import security
from lumora_trader.core.constants import Exchange
from lumora_trader.core.security import Commodity, Currency, Futures, Security, Stock

KINDS = [Stock, Currency, Commodity, Futures]
FIELDS = ["code", "security_name", "lot_size", "exchange", "expiry_date", "quote_currency"]


@pytest.mark.parametrize("cls,doc,lot,exchange", [
    (Security, "Base class for different asset types", None, None),
    (Stock, "Cash equity", 1, Exchange.SEHK),
    (Currency, "Foreign exchange", 1000, Exchange.IDEALPRO),
    (Commodity, "Commodity", 1000, Exchange.IDEALPRO),
    (Futures, "Futures", 1000, Exchange.SMART),
])
def test_defaults_fields_and_text_form(cls, doc, lot, exchange):
    rec = cls("700", "Tencent")
    assert (rec.lot_size, rec.exchange, rec.expiry_date, rec.quote_currency) == (lot, exchange, None, "")
    assert cls.__doc__ == doc
    assert [f.name for f in dataclasses.fields(cls)] == FIELDS
    assert [f.type for f in dataclasses.fields(cls)][:4] == ["str", "str", "int", "Exchange"]
    assert repr(rec) == (f"{cls.__name__}(code='700', security_name='Tencent', lot_size={lot!r}, "
                         f"exchange={exchange!r}, expiry_date=None, quote_currency='')")
    assert cls.__module__ == "lumora_trader.core.security"
    assert cls.__bases__ == ((object,) if cls is Security else (Security,))


def test_construction_by_position_and_keyword():
    rec = Futures("ES", "E-mini", 50, Exchange.CME, "202412", "USD")
    assert [getattr(rec, f) for f in FIELDS] == ["ES", "E-mini", 50, Exchange.CME, "202412", "USD"]
    assert Futures(security_name="E-mini", code="ES", quote_currency="USD").quote_currency == "USD"
    # Nothing is tested or converted.
    assert Stock(1, None, "x", "y").exchange == "y"


@pytest.mark.parametrize("args,kwargs,message", [
    (("A",), {}, "missing 1 required positional argument: 'security_name'"),
    (("A", "B"), {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
    (("A", "B"), {"code": "C"}, "got multiple values for argument 'code'"),
    (("A", "B", 1, None, None, "", 7), {}, "takes from 3 to 7 positional arguments but 8 were given"),
])
def test_construction_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Stock(*args, **kwargs)


def test_futures_class_value_is_not_the_field_default():
    assert Futures.expiry_date == ""
    assert Futures("CL", "Crude").expiry_date is None
    assert "expiry_date=None" in repr(Futures("CL", "Crude"))


@pytest.mark.parametrize("cls", [Security] + KINDS)
def test_records_are_frozen(cls):
    rec = cls("A", "B", 5)
    with pytest.raises(dataclasses.FrozenInstanceError):
        rec.lot_size = 7
    with pytest.raises(dataclasses.FrozenInstanceError):
        del rec.code
    assert rec.lot_size == 5
    assert dataclasses.replace(rec, lot_size=9).lot_size == 9


def test_plain_security_identity_ignores_lot_expiry_and_currency():
    a = Security("B", "A", 1, Exchange.SEHK, "x", "HKD")
    b = Security("B", "A", 99, Exchange.SEHK, None, "USD")
    assert a == b and not a != b
    assert hash(a) == hash(b) == hash("A|B|SEHK")
    assert {a: 1}[b] == 1
    assert a != Security("B", "A", exchange=Exchange.HKFE)
    assert a != Security("C", "A", exchange=Exchange.SEHK)


def test_plain_security_hash_formats_non_text_parts():
    ex = types.SimpleNamespace(value=7)
    assert hash(Security(1.5, 3, exchange=ex)) == hash("3|1.5|7")


def test_plain_security_exchange_is_compared_by_value():
    other_enum = types.SimpleNamespace(value="SEHK")
    assert Security("B", "A", exchange=Exchange.SEHK) == Security("B", "A", exchange=other_enum)


def test_plain_security_without_exchange():
    a = Security("B", "A")
    with pytest.raises(AttributeError):
        hash(a)
    assert (a == Security("C", "A")) is False  # decided before the exchange is read
    with pytest.raises(AttributeError):
        a == Security("B", "A")


def test_plain_security_returns_first_false_result():
    class Code:
        def __eq__(self, other):
            return 0

    assert (Security(Code(), "A") == Security("B", "A")) == 0
    assert (Security(Code(), "A") == Security("B", "A")) is not False


def test_plain_security_against_none_and_foreign_objects():
    sec = Security("B", "A", exchange=Exchange.SEHK)
    with pytest.raises(AttributeError):
        sec == None  # noqa: E711
    with pytest.raises(AttributeError):
        None == sec  # noqa: E711
    look_alike = types.SimpleNamespace(code="B", security_name="A", exchange=Exchange.SEHK)
    assert sec == look_alike and look_alike == sec


def test_kinds_compare_by_class_and_all_six_fields():
    assert Stock("700", "T") == Stock("700", "T")
    assert Stock("700", "T") != Stock("700", "T", quote_currency="HKD")
    same = ("X", "Y", 1, Exchange.SEHK, None, "")
    assert Stock(*same) != Futures(*same)
    assert hash(Stock(*same)) == hash(same)
    assert (Stock("700", "T") == None) is False  # noqa: E711
    assert Stock(None, None, None, None, None, None) == Stock(None, None, None, None, None, None)


def test_kind_and_plain_security_use_the_plain_rule_both_ways():
    stock = Stock("700", "T")
    plain = Security("700", "T", 5, Exchange.SEHK, "e", "q")
    assert stock == plain and plain == stock
    assert hash(stock) != hash(plain)


def test_kinds_have_an_empty_post_init():
    for cls in KINDS:
        assert "__post_init__" in vars(cls)
        assert cls("A", "B").__post_init__() is None
    assert "__post_init__" not in vars(Security)


def test_no_ordering():
    with pytest.raises(TypeError):
        Stock("A", "B") < Stock("A", "C")


def test_module_names():
    assert [n for n in vars(security) if not n.startswith("__")] == [
        "dataclass", "Exchange", "Security", "Stock", "Currency", "Commodity", "Futures"]


@pytest.mark.parametrize("constants", [
    "None",  # the module cannot be imported
    "types.ModuleType('lumora_trader.core.constants')",  # it has no Exchange
])
def test_load_fails_without_the_constants_module(constants):
    code = (f"import sys, types; sys.modules['lumora_trader.core.constants'] = {constants}\n"
            "try:\n    import lumora_trader.core.security\n"
            "except ImportError:\n    print('import error')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=60)
    assert out.stdout == "import error\n", out.stderr


@pytest.mark.parametrize("call,message", [
    (lambda: Stock("A", "B").__post_init__(1),
     "Stock.__post_init__() takes 1 positional argument but 2 were given"),
    (lambda: Futures("A", "B").__post_init__(x=1),
     "Futures.__post_init__() got an unexpected keyword argument 'x'"),
    (lambda: Security.__eq__(Security("A", "B")),
     "Security.__eq__() missing 1 required positional argument: 'other'"),
    (lambda: Security.__hash__(),
     "Security.__hash__() missing 1 required positional argument: 'self'"),
])
def test_method_call_errors_are_the_hosts(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
