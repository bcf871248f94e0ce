"""Rules that hold across the bridge: the shape of its class, CQG's errors passing through,
CQG's constants read at each use, and the bar store read by the gateway while CQG's thread rolls
it."""
from datetime import datetime, timedelta, timezone

import pytest

from lumora_trader.core.constants import Direction, OrderType
from lumora_trader.core.order import Order
from lumora_trader.gateways.cqg.simulator import SimFill, SimTimedBar

METHODS = [
    "__init__", "Init", "Logon", "Logoff",
    "get_instrument_from_cqg_symbol", "get_timedbars_from_cqg_symbol", "get_ticks_from_cqg_symbol",
    "get_account_from_gwaccountid",
    "subscribe_quote", "unsubscribe_quote", "subscribe_orderbook", "unsubscribe_orderbook",
    "subscribe_bar", "unsubscribe_bar",
    "subscribe_account_and_positions", "unsubscribe_account_and_positions",
    "update_account_balance", "update_positions", "get_subscribe_bars_data",
    "OnDataError", "OnInstrumentResolved", "OnInstrumentChanged",
    "OnTicksResolved", "OnTicksAdded", "OnTicksRemoved",
    "OnTimedBarsResolved", "OnTimedBarsAdded", "OnTimedBarsUpdated", "OnTimedBarsRemoved",
    "dumpBar", "place_order", "cancel_order", "OnAccountChanged", "OnOrderChanged",
    "OnGWConnectionStatusChanged", "OnDataConnectionStatusChanged",
]


def test_methods_in_the_order_of_the_class(varnex):
    names = [n for n in vars(varnex.VARNEX) if not n.startswith("__") or n == "__init__"]
    assert names == METHODS
    assert all(callable(getattr(varnex.VARNEX, n)) for n in METHODS)


def test_event_methods_take_cqgs_arguments_by_name(rig):
    bridge = rig.bridge
    bridge.OnTicksRemoved(cqgTicks=None, removedTickIndex=0)
    bridge.OnTimedBarsUpdated(cqgTimedBars=None, index=1)
    bridge.OnTimedBarsRemoved(cqgTimedBars=None, index=1)
    bridge.OnAccountChanged(change=-1, cqgAccount=None, cqgPosition=None)
    bridge.OnOrderChanged(changeType=None, cqgOrder=None, oldProperties=None, cqgFill=None,
                          cqgError=object())


def test_gateway_reads_whole_windows_while_cqg_rolls_them(rig):
    """Every read sees a window of the same length, one bar a minute, gaps filled: a roll never
    shows half done and a gap filling never sees a roll land between its passes."""
    sec = rig.gateway.securities["EPZ6"]
    rig.sim.delay = 0
    start = datetime(2024, 3, 4, 9, 0)
    history = [SimTimedBar(start + timedelta(minutes=i), 100 + i, 101 + i, 99 + i, 100 + i, 5)
               for i in range(31)]
    for bar in history[3:25:4]:
        bar.Open = bar.Close = -2147483648
    rig.sim.set_bar_history("EPZ6", history)
    rig.bridge.subscribe_bar("EPZ6", 30)
    rig.settle()
    for i in range(31, 331):
        rig.sim.push_bar("EPZ6", SimTimedBar(start + timedelta(minutes=i), 1, 2, 0.5, 1.5, 5))
    reads = 0
    while rig.sim.pending() or reads < 3:
        bars = list(rig.bridge.get_subscribe_bars_data(sec))
        reads += 1
        assert len(bars) == 30
        times = [b.datetime for b in bars]
        assert all(b - a == timedelta(minutes=1) for a, b in zip(times, times[1:]))
        assert all(v != -2147483648 for b in bars for v in (b.open, b.close))
    rig.settle()
    assert rig.bridge.subscribe_bars_data[sec][-1].datetime == start + timedelta(minutes=329)


class Boom(Exception):
    pass


@pytest.mark.parametrize("command, call", [
    ("NewInstrument", lambda b: b.subscribe_quote("EPZ6")),
    ("RemoveInstrument", lambda b: b.unsubscribe_quote("EPZ6")),
    ("CreateTicksRequest", lambda b: b.subscribe_orderbook("EPZ6")),
    ("RequestTicks", lambda b: b.subscribe_orderbook("EPZ6")),
    ("RemoveTicks", lambda b: b.unsubscribe_orderbook("EPZ6")),
    ("RequestTimedBars", lambda b: b.subscribe_bar("EPZ6", 3)),
    ("CreateOrder", lambda b: b.place_order(Order(b.gateway.securities["EPZ6"], 1.0, 1, Direction.LONG))),
])
def test_errors_of_cqg_calls_pass_through(rig, monkeypatch, command, call):
    rig.sim.add_instrument("EPZ6")
    rig.sim.add_ticks_set("EPZ6")
    rig.sim.add_account(GWAccountID=1, GWAccountName="A")
    rig.bridge.GWAccountID = 1
    boom = Boom(command)

    def fail(*args):
        raise boom

    monkeypatch.setattr(rig.sim, command, fail)
    with pytest.raises(Boom) as info:
        call(rig.bridge)
    assert info.value is boom


def test_unsubscribe_bar_returns_cqgs_error(rig, monkeypatch):
    rig.sim.add_timed_bars_set("EPZ6")
    boom = Boom("RemoveTimedBars")
    monkeypatch.setattr(rig.sim, "RemoveTimedBars", lambda timedbars: (_ for _ in ()).throw(boom))
    assert rig.bridge.unsubscribe_bar("EPZ6") is boom


def test_constants_are_read_at_each_use(rig, constants, monkeypatch, sleeps):
    rig.sim.add_account(GWAccountID=1, GWAccountName="A")
    instrument = rig.sim.add_instrument("EPZ6")
    for name, value in [("dsQuotesAndBBA", 70), ("otLimit", 71), ("osdSell", 72), ("hpDaily", 73),
                        ("aslNone", 74), ("pslNoPositions", 75)]:
        monkeypatch.setattr(constants, name, value)
    rig.bridge.OnInstrumentResolved("EPZ6", instrument, None)
    assert instrument.DataSubscriptionLevel == 70
    rig.bridge.GWAccountID = 1
    rig.bridge.subscribe_bar("EPZ6", 1, "1Day")
    assert rig.sim.requests[-1].HistoricalPeriod == 73
    rig.bridge.unsubscribe_account_and_positions(1)
    assert rig.sim.account_levels[-1] == 74 and rig.sim.account(1).PositionSubcriptionLevel == 75
    order = Order(rig.gateway.securities["EPZ6"], 1.0, 1, Direction.SHORT, OrderType.LIMIT)
    rig.bridge.place_order(order)
    assert rig.sim.created_orders[-1][0] == 71 and rig.sim.created_orders[-1][4] == 72


# Automation hands CQG's times over with a zone and fractions of a second; the records keep the
# same calendar fields, cut to the second, with no zone (the zone is not converted away).
ZONED = datetime(2024, 5, 6, 14, 7, 9, 750000, tzinfo=timezone(timedelta(hours=-5)))
PLAIN = datetime(2024, 5, 6, 14, 7, 9)


def test_cqg_time_stamps_keep_their_calendar_fields_without_zone(rig, constants):
    rig.sim.clock = lambda: ZONED
    order = rig.sim.add_external_order()
    rig.settle()
    fill = SimFill("F-9", order, constants.fsNormal, ZONED, 10.0, 1)
    rig.sim.emit("OnOrderChanged", constants.ctChanged, order, None, fill, None)
    rig.sim.set_bar_history("EPZ6", [SimTimedBar(ZONED + timedelta(minutes=i), 1, 1, 1, 1, 1)
                                     for i in range(3)])
    rig.bridge.subscribe_bar("EPZ6", 2)
    rig.settle()
    update, = rig.gateway.calls_of("process_order")
    deal, = rig.gateway.calls_of("process_deal")
    bars = rig.bridge.subscribe_bars_data[rig.gateway.securities["EPZ6"]]
    stamps = [update.value["updated_time"], deal.value["updated_time"], bars[0].datetime,
              bars[1].datetime]
    assert stamps == [PLAIN, PLAIN, PLAIN, PLAIN + timedelta(minutes=1)]
    assert all(type(t) is datetime and t.tzinfo is None for t in stamps)


# ---- texts the host accepts, lone surrogates included -------------------------------------------

LONE = "E\ud800P"  # a valid host text that has no UTF-8 form


@pytest.mark.parametrize("qualified, call", [
    ("VARNEX.__init__", lambda v, b: v.VARNEX(**{LONE: 1})),
    ("VARNEX.Logon", lambda v, b: b.Logon("trader", **{LONE: "pw"})),
    ("VARNEX.OnOrderChanged", lambda v, b: b.OnOrderChanged(None, None, None, None, None, **{LONE: 1})),
    ("QuoteType2String", lambda v, b: v.QuoteType2String(**{LONE: 1})),
    # The first refused keyword is reported, as the host reports it.
    ("VARNEX.Logon", lambda v, b: b.Logon(**{LONE: 1, "user_name": "trader", "extra": 2})),
])
def test_keyword_named_with_a_lone_surrogate_is_refused_in_the_hosts_words(rig, qualified, call):
    with pytest.raises(TypeError) as info:
        call(rig.varnex, rig.bridge)
    assert str(info.value) == f"{qualified}() got an unexpected keyword argument '{LONE}'"


def test_keyword_refused_before_a_lone_surrogate_one_is_reported_first(rig):
    with pytest.raises(TypeError) as info:
        rig.bridge.Logon("trader", user_name="x", **{LONE: 1})
    assert str(info.value) == "VARNEX.Logon() got multiple values for argument 'user_name'"
    with pytest.raises(TypeError) as info:
        rig.bridge.Logon(extra=1, **{LONE: 1})
    assert str(info.value) == "VARNEX.Logon() got an unexpected keyword argument 'extra'"


def test_wrapped_method_returns_the_hosts_error_for_a_lone_surrogate_keyword(rig):
    error = rig.bridge.unsubscribe_bar(**{LONE: "EPZ6"})
    assert type(error) is TypeError
    assert str(error) == f"VARNEX.unsubscribe_bar() got an unexpected keyword argument '{LONE}'"


def test_symbols_and_names_with_lone_surrogates_pass_through_unchanged(rig, trace, sleeps):
    sec = rig.gateway.securities["EPZ6"]
    rig.gateway.securities[LONE] = sec
    rig.sim.add_account(GWAccountID=1, GWAccountName="N\udc80")
    rig.sim.define_instrument(LONE, "F.US." + LONE)
    rig.logged_on()
    rig.bridge.subscribe_account_and_positions(GWAccountID=1)
    rig.bridge.subscribe_quote(cqg_symbol=LONE)
    rig.settle()
    rig.sim.push_quotes(LONE, [("qtTrade", 101.5)])
    rig.settle()
    rig.bridge.unsubscribe_quote(LONE)
    assert rig.gateway.symbol_lookups == [LONE]
    quote, = rig.gateway.calls_of("process_quote")
    assert quote.value.last_price == 101.5
    assert f"[Found] GW Account id: 1 name: N\udc80" in trace.trace_lines
    assert trace.trace_lines[-3:] == [f"Waiting for eventQuoteDone in subscribe_quote({LONE})...",
                                      "eventQuoteDone is done.",
                                      f"Successfully unsubscribe quote for {LONE}"]


def test_methods_and_functions_name_the_module_as_their_own(varnex):
    owners = {n: getattr(varnex.VARNEX, n).__module__ for n in METHODS}
    owners.update({n: getattr(varnex, n).__module__
                   for n in ("QuoteType2String", "TickType2String", "convert_orderstatus_cqg2lm")})
    assert set(owners.values()) == {varnex.__name__}, owners
