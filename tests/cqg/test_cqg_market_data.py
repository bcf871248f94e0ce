"""Quote and order-book subscriptions and the CQG events that turn into the gateway's Quote and
OrderBook records, driven through the simulated CQG on its own thread."""
import time
from datetime import datetime

import pytest
import win32com.client

from lumora_trader.core.data import OrderBook, Quote
from lumora_trader.gateways.cqg.simulator import SimError, SimQuote


def published(rig, name):
    return [c.value for c in rig.gateway.calls_of(name)]


# ---- quote subscription -------------------------------------------------------------------------

def test_subscribe_quote_waits_for_the_resolution(rig, trace, constants, main_thread):
    rig.sim.reply("NewInstrument", delay=0.2)
    started = time.monotonic()
    assert rig.bridge.subscribe_quote("EPZ6") is None
    assert 0.15 <= time.monotonic() - started < 2
    instrument = rig.sim.instrument("EPZ6")
    assert instrument.assignments == [("DataSubscriptionLevel", constants.dsQuotesAndBBA)]
    assert rig.bridge.eventQuoteDone.is_set()
    assert trace.trace_lines == ["Waiting for eventQuoteDone in subscribe_quote(EPZ6)...",
                                 "eventQuoteDone is done."]
    assert trace.assert_messages == []
    resolved = [d for d in rig.sim.delivered if d[0] == "OnInstrumentResolved"]
    assert resolved[0][2] != main_thread.ident


@pytest.mark.parametrize("shape", [dict(never=True), dict(error=True)])
def test_subscribe_quote_goes_on_without_a_good_answer(rig, trace, timeout, shape):
    timeout(0.2)
    rig.sim.reply("NewInstrument", **shape)
    started = time.monotonic()
    assert rig.bridge.subscribe_quote("EPZ6") is None
    elapsed = time.monotonic() - started
    rig.settle()
    if "never" in shape:
        assert 0.19 <= elapsed < 1.2
    else:
        assert elapsed < 1 and rig.bridge.eventQuoteDone.is_set()
    assert trace.trace_lines == ["Waiting for eventQuoteDone in subscribe_quote(EPZ6)...",
                                 "eventQuoteDone is done."]
    assert list(rig.sim.Instruments) == []


def test_resolution_of_another_instrument_does_not_end_the_wait(rig, timeout):
    timeout(0.3)
    rig.sim.reply("NewInstrument", other_symbol="NQZ6")
    started = time.monotonic()
    rig.bridge.subscribe_quote("EPZ6")
    assert time.monotonic() - started >= 0.29
    assert rig.sim.instrument("NQZ6") is not None and rig.sim.instrument("EPZ6") is None
    assert rig.bridge.eventQuoteDone.is_set()  # the event itself is still set by any resolution


def test_subscribe_quote_clears_the_event_first(rig, timeout):
    rig.bridge.eventQuoteDone.set()
    timeout(0.1)
    rig.sim.reply("NewInstrument", never=True)
    rig.bridge.subscribe_quote("EPZ6")
    assert not rig.bridge.eventQuoteDone.is_set()


def test_instrument_resolved_event_rules(rig, constants):
    bridge = rig.bridge
    instrument = rig.sim.add_instrument("EPZ6")
    # With an error: the event is set, the instrument untouched.
    bridge.OnInstrumentResolved("EPZ6", instrument, SimError())
    assert bridge.eventQuoteDone.is_set() and instrument.assignments == []
    # Without an error the level is set even when the event is set already.
    bridge.OnInstrumentResolved(symbol="EPZ6", cqgInstrument=instrument, cqgError=None)
    assert instrument.assignments == [("DataSubscriptionLevel", constants.dsQuotesAndBBA)]
    assert bridge.eventQuoteDone.is_set()


def test_unsubscribe_quote_removes_the_first_match_only(rig, trace):
    first = rig.sim.add_instrument("EPZ6", "F.US.EPZ6")
    second = rig.sim.add_instrument("EPZ6X", "F.US.EPZ6X")
    rig.gateway.cqg_quotes[rig.gateway.securities["EPZ6"]] = "kept"
    rig.bridge.eventQuoteDone.set()
    assert rig.bridge.unsubscribe_quote("EPZ6") is None
    assert rig.sim.removed == [("RemoveInstrument", first)] and list(rig.sim.Instruments) == [second]
    assert not rig.bridge.eventQuoteDone.is_set()
    assert trace.trace_lines == ["Successfully unsubscribe quote for EPZ6"]
    assert rig.gateway.cqg_quotes[rig.gateway.securities["EPZ6"]] == "kept"


def test_unsubscribe_quote_without_a_match_does_nothing(rig, trace):
    rig.bridge.eventQuoteDone.set()
    rig.bridge.unsubscribe_quote(cqg_symbol="NQZ6")
    assert rig.sim.removed == [] and trace.trace_lines == [] and rig.bridge.eventQuoteDone.is_set()


@pytest.mark.parametrize("method", ["subscribe_quote", "unsubscribe_quote", "subscribe_orderbook",
                                    "unsubscribe_orderbook"])
@pytest.mark.parametrize("bad", [None, b"EPZ6", 3, type("Sym", (str,), {})("EPZ6")])
def test_symbols_must_be_exactly_text(rig, trace, method, bad):
    rig.bridge.eventQuoteDone.set()
    rig.bridge.eventOrderbookDone.set()
    with pytest.raises(TypeError, match=r"^Argument 'cqg_symbol' has incorrect type "
                                        rf"\(expected str, got {type(bad).__name__}\)$"):
        getattr(rig.bridge, method)(bad)
    assert rig.bridge.eventQuoteDone.is_set() and rig.bridge.eventOrderbookDone.is_set()
    assert trace.trace_lines == [] and rig.sim.requests == []


# ---- quote events ---------------------------------------------------------------------------------

# (quotes of one event, expected stored quote fields, expected published quotes' fields)
QUOTE_CASES = {
    "all invalid": ([("qtTrade", 10.0, False), ("qtBid", 9.0, False)], None, []),
    "trade of 0 is stored, not published": ([("qtTrade", 0)], dict(last_price=0), []),
    "first trade publishes": ([("qtTrade", 12.5)], dict(last_price=12.5), [dict(last_price=12.5)]),
    "bid alone is not published, the ask completes it": (
        [("qtBid", 9.5), ("qtAsk", 9.75)], dict(bid_price=9.5, ask_price=9.75),
        [dict(bid_price=9.5, ask_price=9.75)]),
    "each valid quote publishes the latest copy": (
        [("qtTrade", 10.0), ("qtDayOpen", 9.0), ("qtSettlement", 8.0), ("qtDayHigh", 11.0, False),
         ("qtDayLow", 8.5), ("qtDayHigh", 11.5), ("qtYesterdaySettlement", 9.25)],
        dict(last_price=10.0, open_price=9.0, low_price=8.5, high_price=11.5, prev_close_price=9.25),
        [dict(last_price=10.0), dict(last_price=10.0, open_price=9.0),
         dict(last_price=10.0, open_price=9.0),
         dict(last_price=10.0, open_price=9.0, low_price=8.5),
         dict(last_price=10.0, open_price=9.0, low_price=8.5, high_price=11.5),
         dict(last_price=10.0, open_price=9.0, low_price=8.5, high_price=11.5,
              prev_close_price=9.25)]),
}


@pytest.mark.parametrize("quotes, stored, published_fields", QUOTE_CASES.values(), ids=QUOTE_CASES)
def test_quote_events(rig, main_thread, quotes, stored, published_fields):
    sec = rig.gateway.securities["EPZ6"]
    rig.sim.add_instrument("EPZ6")
    before = datetime.now()
    rig.sim.push_quotes("EPZ6", quotes)
    rig.settle()
    quote = rig.gateway.cqg_quotes[sec]
    if stored is None:
        assert quote is None
    else:
        assert quote == Quote(security=sec, exchange=sec.exchange, datetime=quote.datetime, **stored)
        assert before <= quote.datetime <= datetime.now() and quote.datetime.tzinfo is None
    calls = rig.gateway.calls_of("process_quote")
    assert [Quote(sec, sec.exchange, c.value.datetime, **f) for c, f in zip(calls, published_fields)] \
        == [c.value for c in calls]
    assert len(calls) == len(published_fields)
    assert all(c.thread is not main_thread for c in calls)


def test_quote_that_changes_no_field_is_stored_and_published_again(rig):
    sec = rig.gateway.securities["EPZ6"]
    rig.sim.add_instrument("EPZ6")
    rig.sim.push_quotes("EPZ6", [("qtTrade", 10.0)])
    rig.settle()
    first = rig.gateway.cqg_quotes[sec]
    rig.sim.push_quotes("EPZ6", [("qtImpliedBid", 9.0)])
    rig.settle()
    assert rig.gateway.cqg_quotes[sec] is first  # the same record, time stamp included
    assert published(rig, "process_quote") == [first, first]


def test_quote_updates_an_existing_record_by_copy(rig):
    sec = rig.gateway.securities["EPZ6"]
    earlier = Quote(security=sec, exchange=sec.exchange, datetime=datetime(2024, 1, 2),
                    bid_price=9.0, ask_price=9.5)
    rig.gateway.cqg_quotes[sec] = earlier
    rig.sim.add_instrument("EPZ6")
    rig.sim.push_quotes("EPZ6", [("qtBid", 9.25)])
    rig.settle()
    now = rig.gateway.cqg_quotes[sec]
    assert earlier.bid_price == 9.0  # the record given is never changed
    assert (now.bid_price, now.ask_price) == (9.25, 9.5) and now.datetime > earlier.datetime
    assert published(rig, "process_quote") == [now]


@pytest.mark.parametrize("full_name, asked", [("F.US.EPZ6", "EPZ6"), ("EPZ6", "EPZ6"),
                                              ("F.US.", "")])
def test_quote_security_comes_from_the_last_part_of_the_full_name(rig, full_name, asked):
    rig.sim.add_instrument("EPZ6", full_name)
    rig.sim.push_quotes("EPZ6", [("qtTrade", 1.0), ("qtBid", 2.0, False), ("qtAsk", 3.0)])
    rig.settle()
    # Asked once per valid quote.
    assert rig.gateway.symbol_lookups == [asked, asked]


def test_quotes_of_an_unknown_security_are_skipped(rig):
    rig.sim.add_instrument("ZZZ")
    rig.sim.push_quotes("ZZZ", [("qtTrade", 1.0)])
    rig.settle()
    assert rig.gateway.calls == [] and set(rig.gateway.cqg_quotes.values()) == {None}


def test_quote_event_errors_stop_at_the_failing_quote(rig):
    sec = rig.gateway.securities["EPZ6"]
    rig.sim.add_instrument("EPZ6")
    rig.sim.push_quotes("EPZ6", [("qtTrade", 5.0), (999, 6.0), ("qtBid", 4.0)])
    rig.settle()
    (event, error), = rig.sim.event_errors
    rig.sim.event_errors.clear()
    assert event == "OnInstrumentChanged" and isinstance(error, KeyError) and error.args == (999,)
    assert rig.gateway.cqg_quotes[sec].last_price == 5.0 and rig.gateway.cqg_quotes[sec].bid_price == 0
    assert len(published(rig, "process_quote")) == 1


def test_quote_for_a_security_without_an_entry_is_a_key_error(rig):
    sec = rig.gateway.securities["EPZ6"]
    del rig.gateway.cqg_quotes[sec]
    rig.sim.add_instrument("EPZ6")
    rig.sim.push_quotes("EPZ6", [("qtTrade", 5.0)])
    rig.settle()
    (event, error), = rig.sim.event_errors
    rig.sim.event_errors.clear()
    assert isinstance(error, KeyError) and rig.gateway.calls == []


def test_quote_objects_go_through_dispatch(rig, monkeypatch):
    rig.sim.add_instrument("EPZ6")
    wrapped = []
    real = win32com.client.Dispatch
    monkeypatch.setattr(win32com.client, "Dispatch", lambda obj: wrapped.append(obj) or real(obj))
    instrument = rig.sim.instrument("EPZ6")
    quotes = [SimQuote(win32com.client.constants.qtTrade, 3.0)]
    rig.bridge.OnInstrumentChanged(instrument, quotes, None)
    assert wrapped == [instrument, quotes]


# ---- order-book subscription -------------------------------------------------------------------------

def test_subscribe_orderbook_sends_the_request_and_waits(rig, trace, constants):
    seen = {}
    real = rig.sim.RequestTicks

    def request_ticks(request):
        seen["done"] = rig.bridge.eventOrderbookDone.is_set()
        return real(request)

    rig.bridge.eventOrderbookDone.set()
    rig.sim.RequestTicks = request_ticks
    rig.sim.reply("RequestTicks", delay=0.2)
    started = time.monotonic()
    assert rig.bridge.subscribe_orderbook("EPZ6") is None
    assert 0.15 <= time.monotonic() - started < 2
    request, = rig.sim.requests
    assert request.assignments == [("Symbol", "EPZ6"), ("Type", constants.trtCurrentNotify),
                                   ("TickFilter", constants.tfAll), ("SessionsFilter", 31),
                                   ("Limit", 10)]
    assert seen == {"done": False}
    assert trace.trace_lines == ["Limit: 10",
                                 "Waiting for eventOrderbookDone in subscribe_orderbook(EPZ6)...",
                                 "eventOrderbookDone is done."]
    assert rig.sim.ticks("EPZ6") is not None


@pytest.mark.parametrize("shape", [dict(never=True), dict(error=True)])
def test_subscribe_orderbook_goes_on_without_a_good_answer(rig, trace, timeout, shape):
    timeout(0.2)
    rig.sim.reply("RequestTicks", **shape)
    started = time.monotonic()
    rig.bridge.subscribe_orderbook("EPZ6")
    elapsed = time.monotonic() - started
    assert (0.19 <= elapsed < 1.2) if "never" in shape else elapsed < 1
    assert trace.trace_lines[-2:] == ["Waiting for eventOrderbookDone in subscribe_orderbook(EPZ6)...",
                                      "eventOrderbookDone is done."]


def test_ticks_resolved_sets_the_event_whatever_the_error(rig):
    rig.bridge.OnTicksResolved(None, SimError())
    assert rig.bridge.eventOrderbookDone.is_set()
    rig.bridge.OnTicksResolved(cqgTicks=None, cqgError=None)
    assert rig.bridge.eventOrderbookDone.is_set()


def test_unsubscribe_orderbook(rig, trace):
    sec = rig.gateway.securities["EPZ6"]
    ticks = rig.sim.add_ticks_set("EPZ6")
    rig.gateway.cqg_orderbooks[sec] = "kept"
    rig.bridge.eventOrderbookDone.set()
    rig.bridge.unsubscribe_orderbook("NQZ6")  # no ticks set: nothing at all
    assert rig.bridge.eventOrderbookDone.is_set() and trace.trace_lines == []
    rig.bridge.unsubscribe_orderbook("EPZ6")
    assert rig.sim.removed == [("RemoveTicks", ticks)] and not rig.bridge.eventOrderbookDone.is_set()
    assert trace.trace_lines == ["Successfully unsubscribe orderbook for EPZ6"]
    assert rig.gateway.cqg_orderbooks[sec] == "kept"


# ---- tick events -------------------------------------------------------------------------------------

EMPTY_BOOK = dict(bid_price_1=0, bid_volume_1=0, ask_price_1=0, ask_volume_1=0)


def fields_of(record):
    return {k: getattr(record, k) for k in ("bid_price_1", "bid_volume_1", "ask_price_1", "ask_volume_1")}


# Ticks pushed one event each: (price type, price, volume) -> stored book fields, published or not.
TICK_STEPS = [
    (("tptAsk", 101.5, 3), dict(ask_price_1=101.5, ask_volume_1=3), False),
    (("tptBid", 101.25, 4), dict(ask_price_1=101.5, ask_volume_1=3, bid_price_1=101.25, bid_volume_1=4), True),
    (("tptTrade", 101.5, 1), dict(ask_price_1=101.5, ask_volume_1=3, bid_price_1=101.25, bid_volume_1=4), True),
    (("tptAsk", 101.75, 0), dict(ask_price_1=101.75, ask_volume_1=0, bid_price_1=101.25, bid_volume_1=4), False),
    (("tptSettlement", 100.0, 0), dict(ask_price_1=101.75, ask_volume_1=0, bid_price_1=101.25, bid_volume_1=4), False),
    (("tptAsk", 101.75, 2), dict(ask_price_1=101.75, ask_volume_1=2, bid_price_1=101.25, bid_volume_1=4), True),
]


def test_tick_events_build_and_publish_the_book(rig, main_thread):
    sec = rig.gateway.securities["EPZ6"]
    rig.sim.add_ticks_set("EPZ6")
    previous = None
    for tick, expected, publishes in TICK_STEPS:
        calls_before = len(rig.gateway.calls_of("process_orderbook"))
        rig.sim.push_ticks("EPZ6", [tick])
        rig.settle()
        stored = rig.gateway.cqg_orderbooks[sec]
        assert isinstance(stored, OrderBook) and (stored.security, stored.exchange) == (sec, sec.exchange)
        assert fields_of(stored) == EMPTY_BOOK | expected, tick
        if tick[0] in ("tptTrade", "tptSettlement"):
            assert stored is previous  # unchanged, earlier time stamp kept
        else:
            assert previous is None or stored.datetime >= previous.datetime
        calls = rig.gateway.calls_of("process_orderbook")
        assert len(calls) - calls_before == (1 if publishes else 0), tick
        if publishes:
            assert calls[-1].value is stored and calls[-1].thread is not main_thread
        previous = stored
    assert rig.gateway.symbol_lookups == ["EPZ6"] * len(TICK_STEPS)


@pytest.mark.parametrize("added, handled", [(0, []), (1, [3]), (3, [1, 2, 3])])
def test_ticks_added_handles_the_newest_ticks_oldest_first(rig, added, handled):
    sec = rig.gateway.securities["EPZ6"]
    rig.gateway.cqg_orderbooks[sec] = OrderBook(sec, sec.exchange, datetime(2024, 1, 2),
                                                bid_price_1=1, bid_volume_1=1)
    rig.sim.add_ticks_set("EPZ6")
    rig.sim.push_ticks("EPZ6", [("tptAsk", float(i), i + 1) for i in range(4)], added_count=added)
    rig.settle()
    calls = rig.gateway.calls_of("process_orderbook")
    assert [c.value.ask_price_1 for c in calls] == [float(i) for i in handled]


def test_a_tick_event_stops_at_an_unknown_tick_type(rig):
    sec = rig.gateway.securities["EPZ6"]
    rig.sim.add_ticks_set("EPZ6")
    rig.sim.push_ticks("EPZ6", [("tptAsk", 2.0, 1), (99, 1.0, 1), ("tptBid", 1.5, 1)])
    rig.settle()
    (event, error), = rig.sim.event_errors
    rig.sim.event_errors.clear()
    assert event == "OnTicksAdded" and isinstance(error, KeyError) and error.args == (99,)
    assert fields_of(rig.gateway.cqg_orderbooks[sec]) == EMPTY_BOOK | dict(ask_price_1=2.0, ask_volume_1=1)


def test_ticks_of_a_symbol_without_a_book_key_are_a_key_error(rig):
    rig.sim.add_ticks_set("ZZZ")  # the gateway maps it to None, which keys nothing
    rig.sim.push_ticks("ZZZ", [("tptAsk", 2.0, 1)])
    rig.settle()
    (event, error), = rig.sim.event_errors
    rig.sim.event_errors.clear()
    assert isinstance(error, KeyError) and rig.gateway.calls == []


def test_ticks_removed_does_nothing(rig, trace):
    rig.sim.add_ticks_set("EPZ6")
    rig.sim.remove_tick("EPZ6", 0)
    rig.settle()
    assert rig.gateway.calls == [] and trace.trace_lines == []
