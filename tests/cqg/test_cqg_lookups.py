"""Finding CQG's objects by symbol text and account id, CQG's text tables and the order-status
conversion, with CQG's collections filled by the simulated CQG."""
import threading
from datetime import datetime

import pytest
import win32com.client

from lumora_trader.core.constants import OrderStatus
from lumora_trader.gateways.cqg.simulator import SimTimedBar

QUOTE_TEXTS = [
    ("qtAsk", "Best ask"), ("qtBid", "Best bid"),
    ("qtCohUndAsk", "Coherent underlying price for the best ask"),
    ("qtCohUndBid", "Coherent underlying price for the best bid"),
    ("qtDayHigh", "Current day high price"), ("qtDayLow", "Current day low price"),
    ("qtDayOpen", "Day open price"), ("qtImpliedAsk", "Implied best ask"),
    ("qtImpliedBid", "Implied best bid"), ("qtIndicativeOpen", "Indicative open"),
    ("qtMarker", "Marker price"), ("qtOutrightAsk", "Outright best ask"),
    ("qtOutrightBid", "Outright best bid"), ("qtSettlement", "Settlement price"),
    ("qtTodayMarker", "Marker price"), ("qtTrade", "Last trade price"),
    ("qtYesterdaySettlement", "Yesterday's settlement price"),
]
TICK_TEXTS = [("tptAsk", "Ask price"), ("tptBid", "Bid price"),
              ("tptSettlement", "Settlement price"), ("tptTrade", "Trade price")]
ORDER_STATUSES = (
    [(n, OrderStatus.UNKNOWN) for n in ("osActiveAt", "osContingent", "osInCancel", "osInClient",
                                        "osInModify", "osInTransit", "osNotSent", "osParked")]
    + [("osInOrderBook", OrderStatus.SUBMITTED), ("osFilled", OrderStatus.FILLED),
       ("osBusted", OrderStatus.FILLED), ("osCanceled", OrderStatus.CANCELLED)]
    + [(n, OrderStatus.FAILED) for n in ("osRejectFCM", "osRejectGW", "osDisconnected",
                                         "osExpired", "osInTransitTimeout")]
)
ORDER_STATUS_NAMES = [name for name, _ in ORDER_STATUSES]


# ---- symbol look-ups ---------------------------------------------------------------------------

def test_instrument_is_the_first_whose_full_name_contains_the_symbol(rig):
    sim, bridge = rig.sim, rig.bridge
    first = sim.add_instrument("EPZ6", "F.US.EPZ6")
    second = sim.add_instrument("EPZ6X", "F.US.EPZ6X")
    assert bridge.get_instrument_from_cqg_symbol("EPZ6") is first
    assert bridge.get_instrument_from_cqg_symbol("EPZ6X") is second
    assert bridge.get_instrument_from_cqg_symbol("F.US.EPZ6") is first
    assert bridge.get_instrument_from_cqg_symbol("F.US.EPZ6XY") is None
    assert bridge.get_instrument_from_cqg_symbol(cqg_symbol="") is first


@pytest.mark.parametrize("lookup, add", [
    ("get_ticks_from_cqg_symbol", "add_ticks_set"),
    ("get_timedbars_from_cqg_symbol", "add_timed_bars_set"),
])
def test_sets_are_found_by_their_request_symbol(rig, lookup, add):
    find = getattr(rig.bridge, lookup)
    assert find("EP") is None  # empty collection
    rig.sim.add_instrument("ZZ", "F.US.EPZ6")  # an instrument name says nothing here
    assert find("EPZ6") is None
    first = getattr(rig.sim, add)("EPZ6")
    second = getattr(rig.sim, add)("NQZ6")
    assert find("EPZ6") is first and find("Z6") is first and find("NQ") is second
    assert find("") is first
    assert find("EPZ6.") is None


@pytest.mark.parametrize("lookup", ["get_instrument_from_cqg_symbol", "get_ticks_from_cqg_symbol",
                                    "get_timedbars_from_cqg_symbol"])
@pytest.mark.parametrize("bad", [None, b"EP", 5, type("Sym", (str,), {})("EP")])
def test_symbol_must_be_exactly_text_before_anything_is_read(varnex, lookup, bad):
    bridge = varnex.VARNEX()  # no Init: reading CQG would be an attribute error
    with pytest.raises(TypeError, match=rf"^Argument 'cqg_symbol' has incorrect type \(expected str, got {type(bad).__name__}\)$"):
        getattr(bridge, lookup)(bad)


def test_lookups_need_init(varnex):
    with pytest.raises(AttributeError, match="celEnvironment"):
        varnex.VARNEX().get_instrument_from_cqg_symbol("EP")


def test_a_full_name_that_is_not_text_fails_the_walk(rig):
    rig.sim.add_instrument("A", "F.US.A")
    odd = rig.sim.add_instrument("B")
    odd.FullName = 42
    with pytest.raises(TypeError):
        rig.bridge.get_instrument_from_cqg_symbol("B")


# ---- account look-up -------------------------------------------------------------------------

@pytest.fixture
def five_accounts(rig):
    return [rig.sim.add_account(GWAccountID=100 + i, GWAccountName=f"acct-{i}") for i in range(5)]


def test_account_walk_traces_up_to_the_match(rig, trace, five_accounts):
    assert rig.bridge.get_account_from_gwaccountid(102) is five_accounts[2]
    assert trace.trace_lines == ["GW Account id: 100 name: acct-0", "GW Account id: 101 name: acct-1",
                                 "GW Account id: 102 name: acct-2", "[Found] GW Account id: 102 name: acct-2"]


def test_account_not_found_traces_every_account(rig, trace, five_accounts):
    assert rig.bridge.get_account_from_gwaccountid(GWAccountID=7) is None
    assert len(trace.trace_lines) == 5 and not any("[Found]" in t for t in trace.trace_lines)


@pytest.mark.parametrize("given, found", [(101.9, 1), (101, 1), (-3.5, None)])
def test_account_id_takes_the_integer_value(rig, five_accounts, given, found):
    result = rig.bridge.get_account_from_gwaccountid(given)
    assert result is (None if found is None else five_accounts[found])


def test_account_id_bool_means_one(rig):
    account = rig.sim.add_account(GWAccountID=1, GWAccountName="one")
    assert rig.bridge.get_account_from_gwaccountid(True) is account


@pytest.mark.parametrize("bad", ["101", None, b"1"])
def test_account_id_must_be_a_number(rig, trace, bad):
    with pytest.raises(TypeError, match=r"^Argument 'GWAccountID' has incorrect type"):
        rig.bridge.get_account_from_gwaccountid(bad)
    assert trace.trace_lines == []


def test_accounts_are_walked_through_dispatch(rig, five_accounts, monkeypatch):
    wrapped = []
    real = win32com.client.Dispatch
    monkeypatch.setattr(win32com.client, "Dispatch", lambda obj: wrapped.append(obj) or real(obj))
    rig.bridge.get_account_from_gwaccountid(100)
    assert wrapped == [rig.sim.Accounts]


# ---- text tables --------------------------------------------------------------------------------

@pytest.mark.parametrize("name, text", QUOTE_TEXTS)
def test_quote_type_texts(varnex, constants, name, text):
    assert varnex.QuoteType2String(getattr(constants, name)) == text


@pytest.mark.parametrize("name, text", TICK_TEXTS)
def test_tick_type_texts(varnex, constants, name, text):
    assert varnex.TickType2String(tickType=getattr(constants, name)) == text


@pytest.mark.parametrize("function", ["QuoteType2String", "TickType2String"])
def test_unknown_type_is_a_key_error_with_the_value(varnex, function):
    with pytest.raises(KeyError) as info:
        getattr(varnex, function)(999)
    assert info.value.args == (999,)


def test_tables_match_by_value_and_read_every_name_each_call(varnex, constants, monkeypatch):
    assert varnex.QuoteType2String(float(constants.qtTrade)) == "Last trade price"
    before = sum(constants.reads[n] for n, _ in QUOTE_TEXTS)
    varnex.QuoteType2String(constants.qtBid)
    varnex.QuoteType2String(constants.qtBid)
    assert sum(constants.reads[n] for n, _ in QUOTE_TEXTS) - before == 2 * 17 + 2
    # Two names with one value: the later row of the table wins.
    monkeypatch.setattr(constants, "qtTrade", constants.qtAsk)
    assert varnex.QuoteType2String(constants.qtAsk) == "Last trade price"
    monkeypatch.setattr(constants, "tptBid", 77)
    assert varnex.TickType2String(77) == "Bid price"


# ---- order-status conversion ------------------------------------------------------------------

@pytest.mark.parametrize("name, status", ORDER_STATUSES)
def test_order_status_conversion(varnex, constants, name, status):
    value = getattr(constants, name)
    constants.reads.clear()
    assert varnex.convert_orderstatus_cqg2lm(value) is status
    # The names are read in table order up to the first that matches, and no further.
    position = ORDER_STATUS_NAMES.index(name)
    assert set(constants.reads) == set(ORDER_STATUS_NAMES[:position + 1])


def test_unknown_order_status(varnex, constants):
    constants.reads.clear()
    with pytest.raises(ValueError) as info:
        varnex.convert_orderstatus_cqg2lm(status=999)
    assert str(info.value) == "Order status 999 is not valid to be handled by lumora_trader."
    assert set(constants.reads) == set(ORDER_STATUS_NAMES)


def test_order_status_reads_the_current_values(varnex, constants, monkeypatch):
    monkeypatch.setattr(constants, "osFilled", 500)
    assert varnex.convert_orderstatus_cqg2lm(500) is OrderStatus.FILLED


def test_missing_constant_name_passes_through(varnex, constants, monkeypatch):
    monkeypatch.delattr(constants, "osParked")
    with pytest.raises(AttributeError, match="osParked"):
        varnex.convert_orderstatus_cqg2lm(constants.osInOrderBook)


# ---- the tables and look-ups while CQG's events flow on their own thread ----------------------------

def test_tables_serve_cqg_events_on_the_event_thread(varnex, rig, constants, main_thread):
    """The later event methods convert CQG's values on CQG's thread while the caller's thread
    looks objects up: a sink with those event methods drives every table through the simulator."""
    seen = []

    class Sink(varnex.VARNEX):
        def OnInstrumentResolved(self, symbol, cqgInstrument, cqgError):
            seen.append(("resolved", symbol, threading.current_thread()))

        def OnInstrumentChanged(self, cqgInstrument, cqgQuotes, cqgInstrumentProperties):
            for quote in win32com.client.Dispatch(cqgQuotes):
                seen.append(("quote", varnex.QuoteType2String(quote.Type), quote.price,
                             threading.current_thread()))

        def OnTicksResolved(self, cqgTicks, cqgError):
            pass

        def OnTicksAdded(self, cqgTicks, addedTicksCount):
            ticks = win32com.client.Dispatch(cqgTicks)
            for i in range(ticks.Count - addedTicksCount, ticks.Count):
                seen.append(("tick", varnex.TickType2String(ticks.Item(i).PriceType),
                             threading.current_thread()))

        def OnOrderChanged(self, changeType, cqgOrder, oldProperties, cqgFill, cqgError):
            props = win32com.client.Dispatch(win32com.client.Dispatch(cqgOrder).Properties)
            seen.append(("order", varnex.convert_orderstatus_cqg2lm(props(constants.opGWStatus).Value),
                         threading.current_thread()))

    sim = rig.sim
    bridge = rig.gateway.connect(Sink())
    sim.NewInstrument("EPZ6")
    request = sim.CreateTicksRequest()
    request.Symbol = "EPZ6"
    sim.RequestTicks(request)
    rig.settle()
    instrument = bridge.get_instrument_from_cqg_symbol("EPZ6")
    assert instrument is sim.instrument("EPZ6")
    assert bridge.get_ticks_from_cqg_symbol("EPZ6") is sim.ticks("EPZ6")
    sim.push_quotes("EPZ6", [("qtTrade", 101.5), ("qtTodayMarker", 100.0)])
    sim.push_ticks("EPZ6", [("tptBid", 101.25, 4), ("tptAsk", 101.5, 2)])
    order = sim.CreateOrder(constants.otLimit, instrument, None, 1, constants.osdBuy, 101.0)
    order.Place()
    rig.settle()
    sim.fill(order.GUID)
    sim.change_order(order.GUID, "osBusted")
    rig.settle()
    assert [s[:-1] for s in seen] == [
        ("resolved", "EPZ6"), ("quote", "Last trade price", 101.5), ("quote", "Marker price", 100.0),
        ("tick", "Bid price"), ("tick", "Ask price"),
        ("order", OrderStatus.UNKNOWN), ("order", OrderStatus.SUBMITTED),
        ("order", OrderStatus.FILLED), ("order", OrderStatus.FILLED)]
    assert {s[-1] for s in seen} != {main_thread} and len({s[-1] for s in seen}) == 1


# ---- unsubscribe_bar ---------------------------------------------------------------------------

def test_unsubscribe_bar_removes_the_set_and_the_stored_list(rig, trace):
    sec = rig.gateway.securities["EPZ6"]
    bars = rig.sim.add_timed_bars_set("EPZ6", [SimTimedBar(datetime(2024, 1, 2, 9, 30), 1, 2, 0.5, 1.5, 10)])
    other = rig.sim.add_timed_bars_set("NQZ6")
    rig.bridge.subscribe_bars_data[sec] = ["bar"]
    rig.bridge.eventBarDone.set()
    assert rig.bridge.unsubscribe_bar("EPZ6") is None
    assert rig.sim.removed == [("RemoveTimedBars", bars)]
    assert list(rig.sim.AllTimedBars) == [other]
    assert sec not in rig.bridge.subscribe_bars_data and not rig.bridge.eventBarDone.is_set()
    assert trace.trace_lines == ["Successfully unsubscribe timedbar for EPZ6"]
    # No stored list: the set is still removed and the line traced.
    rig.bridge.eventBarDone.set()
    assert rig.bridge.unsubscribe_bar(cqg_symbol="NQZ6") is None
    assert not rig.bridge.eventBarDone.is_set() and len(trace.trace_lines) == 2


def test_unsubscribe_bar_without_a_set_does_nothing(rig, trace):
    rig.bridge.eventBarDone.set()
    assert rig.bridge.unsubscribe_bar("EPZ6") is None
    assert rig.bridge.eventBarDone.is_set() and trace.trace_lines == [] and rig.sim.removed == []


def test_unsubscribe_bar_returns_its_errors(varnex, rig):
    error = rig.bridge.unsubscribe_bar(5)
    assert isinstance(error, TypeError)
    assert str(error) == "Argument 'cqg_symbol' has incorrect type (expected str, got int)"
    assert isinstance(varnex.VARNEX().unsubscribe_bar("EPZ6"), AttributeError)
