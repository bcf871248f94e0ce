"""Several host threads calling the bridge at once while the simulated CQG answers on its own
thread, some answers late: each caller is released only by the answer to its own request, and a
bar list handed out is the live one, rolled and filled in place, always a whole window."""
import sys
import threading
import time
from datetime import datetime, timedelta

import pytest

from lumora_trader.core.constants import Direction, OrderType
from lumora_trader.core.order import Order
from lumora_trader.gateways.cqg.simulator import SimTimedBar

INVALID = -2147483648
T0 = datetime(2024, 3, 4, 9, 30)


class Caller(threading.Thread):
    """Runs one bridge call on a host thread of its own; keeps its result or its error."""

    def __init__(self, call, *args, then=None):
        super().__init__(daemon=True)
        self.call, self.args, self.then = call, args, then
        self.result = self.error = self.seen = None

    def run(self):
        try:
            self.result = self.call(*self.args)
            if self.then is not None:
                self.seen = self.then()  # what the caller finds right after its call returned
        except Exception as exc:
            self.error = exc

    def outcome(self):
        self.join(5)
        assert not self.is_alive(), "the call did not return"
        if self.error is not None:
            raise self.error
        return self.result


def started(call, *args, then=None):
    caller = Caller(call, *args, then=then)
    caller.start()
    return caller


def order_for(rig, quantity):
    return Order(security=rig.gateway.securities["EPZ6"], direction=Direction.LONG,
                 order_type=OrderType.LIMIT, price=101.25, quantity=quantity)


def not_ours(out):
    return [line for line in out.splitlines() if line.endswith(" is not placed by algo")]


# ---- order placement ---------------------------------------------------------------------------------

def test_concurrent_placements_each_get_their_own_id(ready, capsys):
    ready.sim.reply("Place", hold=True)
    callers = [started(ready.bridge.place_order, order_for(ready, quantity)) for quantity in (1, 2)]
    assert ready.sim.wait_held("Place", 2)
    capsys.readouterr()
    # The later placement's answer comes first.
    ready.sim.release("Place", index=1)
    ready.sim.release("Place")
    ids = [caller.outcome() for caller in callers]
    ready.settle()
    assert [ready.sim.order(guid).quantity for guid in ids] == [1, 2]
    assert not_ours(capsys.readouterr().out) == []


def test_an_order_from_the_traders_screen_is_not_taken_for_the_placed_one(ready, capsys):
    ready.sim.reply("Place", hold=True)
    caller = started(ready.bridge.place_order, order_for(ready, 3))
    assert ready.sim.wait_held("Place")
    capsys.readouterr()
    traders = ready.sim.add_external_order(ready.instrument, quantity=9)
    ready.settle()
    ready.sim.release("Place")
    guid = caller.outcome()
    ready.settle()
    assert guid != traders.GUID and ready.sim.order(guid).quantity == 3
    assert not_ours(capsys.readouterr().out) == [f"orderid {traders.GUID} is not placed by algo"]
    ready.bridge.cancel_order(guid)
    assert ready.sim.order(guid).cancels == 1 and traders.cancels == 0


def test_a_retry_is_not_answered_by_the_late_acknowledgement_of_the_first(ready, timeout, capsys):
    ready.sim.reply("Place", hold=True)
    timeout(0.2)
    with pytest.raises(ValueError, match="^Order id can not be obtained!"):
        ready.bridge.place_order(order_for(ready, 1))
    timeout(5)
    retry = started(ready.bridge.place_order, order_for(ready, 2))
    assert ready.sim.wait_held("Place", 2)
    capsys.readouterr()
    ready.sim.release("Place")  # the first placement's acknowledgement, late
    ready.settle()
    ready.sim.release("Place")
    guid = retry.outcome()
    ready.settle()
    first, second = ready.sim.Orders._list()[-2:]
    assert guid == second.GUID
    # The late one is still the bridge's own order: tracked, not printed away.
    assert not_ours(capsys.readouterr().out) == []
    ready.bridge.cancel_order(guid)
    assert second.cancels == 1 and first.cancels == 0


def test_a_late_acknowledgement_keeps_its_fill(ready, timeout, capsys):
    """The added event of a placement that timed out comes with a fill: it is passed on as the
    bridge's own order's fill, and its id is kept as the pending id."""
    ready.sim.reply("Place", never=True)
    timeout(0.2)
    with pytest.raises(ValueError):
        ready.bridge.place_order(order_for(ready, 1))
    order = ready.sim.Orders._list()[-1]
    capsys.readouterr()
    ready.sim.fill(order.GUID, change="ctAdded")
    ready.settle()
    assert [c.name for c in ready.gateway.calls] == ["process_deal"]
    assert ready.gateway.calls[0].value["order_id"] == order.GUID
    assert ready.bridge.order_id == order.GUID and ready.bridge.eventOrderPlaced.is_set()
    assert not_ours(capsys.readouterr().out) == []


def late_placements(bridge):
    return bridge._requests["late order"]


@pytest.mark.parametrize("answer", ["rejected late", "rejected in time", "never, then logoff"])
def test_a_placement_is_tracked_until_its_answer_or_logoff(ready, timeout, trace, capsys, answer):
    """A placement whose wait ran out is remembered for its late answer, but only until that
    answer comes, a rejection included, or the session ends."""
    policy = {"rejected late": dict(error=True, hold=True), "rejected in time": dict(error=True),
              "never, then logoff": dict(never=True)}[answer]
    ready.sim.reply("Place", **policy)
    timeout(0.2)
    started = time.monotonic()
    with pytest.raises(ValueError, match="^Order id can not be obtained!"):
        ready.bridge.place_order(order_for(ready, 1))
    assert time.monotonic() - started >= 0.19  # a rejection still leaves the caller to its time-out
    assert trace.assert_messages[-1][0] is False
    if answer == "rejected late":
        assert len(late_placements(ready.bridge)) == 1
        ready.sim.release("Place")
    ready.settle()
    capsys.readouterr()
    if answer == "never, then logoff":
        assert len(late_placements(ready.bridge)) == 1
        timeout(5)
        ready.bridge.Logoff()
    assert late_placements(ready.bridge) == []
    assert ready.bridge._requests["order"] == [] and ready.gateway.calls == []
    assert ready.bridge.order_id is None and not ready.bridge.eventOrderPlaced.is_set()
    assert not_ours(capsys.readouterr().out) == []


@pytest.mark.parametrize("logoff", ["disconnected", "timed out"])
@pytest.mark.parametrize("placement", ["timed out before the Logoff", "still waiting at the Logoff"])
def test_a_logoff_forgets_placements_only_once_the_session_is_down(ready, timeout, trace, capsys,
                                                                    logoff, placement):
    """A Logoff that CQG confirms ends the session: none of its placements is tracked past it,
    neither one that gave up waiting nor one still waiting. After a Logoff that timed out the
    session may still be live: a late acknowledgement is the bridge's own and its fill reaches
    the gateway."""
    ready.sim.reply("Place", hold=True)  # held back until the test itself sends it
    if logoff == "timed out":
        ready.sim.reply("GWLogoff", never=True)
    timeout(1.0)
    if placement == "timed out before the Logoff":
        with pytest.raises(ValueError, match="^Order id can not be obtained!"):
            ready.bridge.place_order(order_for(ready, 1))
        ready.bridge.Logoff()
    else:
        caller = started(ready.bridge.place_order, order_for(ready, 1))
        assert ready.sim.wait_held("Place")
        assert ready.bridge._requests["order"], "the placement is not waiting"
        ready.bridge.Logoff()
        with pytest.raises(ValueError, match="^Order id can not be obtained!"):
            caller.outcome()
    assert (logoff == "disconnected", "GW disconnection timeout!") in trace.assert_messages
    tracked = logoff == "timed out"
    assert len(late_placements(ready.bridge)) == int(tracked)

    order = ready.sim.Orders._list()[-1]
    capsys.readouterr()
    ready.sim.fill(order.GUID, change="ctAdded")  # the late acknowledgement, with a fill
    ready.settle()
    deals = ready.gateway.calls_of("process_deal")
    if tracked:
        assert [deal.value["order_id"] for deal in deals] == [order.GUID]
        assert not_ours(capsys.readouterr().out) == []
    else:
        assert deals == []
        assert not_ours(capsys.readouterr().out) == [f"orderid {order.GUID} is not placed by algo"]
    assert late_placements(ready.bridge) == [] and ready.bridge._requests["order"] == []


def test_many_late_rejections_leave_nothing_tracked(ready, timeout):
    ready.sim.reply("Place", error=True, hold=True)
    timeout(0.01)
    for quantity in range(1, 51):
        with pytest.raises(ValueError):
            ready.bridge.place_order(order_for(ready, quantity))
    assert len(late_placements(ready.bridge)) == 50
    for _ in range(50):
        ready.sim.release("Place")
    ready.settle()
    assert late_placements(ready.bridge) == []


# ---- account selection ------------------------------------------------------------------------------

def test_account_selections_at_once_take_turns(rig, varnex, constants, monkeypatch):
    """CQG's accounts-ready answer names no selection: a second selection waits until the first,
    paused between switching the account subscription off and on, is done."""
    rig.sim.delay = 0.005
    for account_id in (1, 7):
        rig.sim.add_account(GWAccountID=account_id, GWAccountName=f"A{account_id}")
    paused, gate, pauses = threading.Event(), threading.Event(), []

    class Clock:
        @staticmethod
        def sleep(seconds):
            pauses.append(list(rig.sim.account_levels))
            paused.set()
            gate.wait(5)

    monkeypatch.setattr(varnex, "time", Clock)
    first = started(rig.bridge.subscribe_account_and_positions, 1)
    assert paused.wait(5)
    second = started(rig.bridge.subscribe_account_and_positions, 7)
    second.join(0.2)  # a second selection let in has switched the subscription off by now
    assert len(pauses) == 1
    gate.set()
    first.outcome()
    second.outcome()
    on, off = constants.aslAccountUpdatesAndOrders, constants.aslNone
    assert rig.sim.account_levels == [off, on, off, on]
    assert pauses == [[off], [off, on, off]] and rig.bridge.GWAccountID == 7


# ---- subscriptions ----------------------------------------------------------------------------------

# What the bridge finds once a subscription is set up (an order, say, needs the instrument).
def quote_set_up(rig, symbol):
    return rig.bridge.get_instrument_from_cqg_symbol(symbol) is not None


def book_set_up(rig, symbol):
    return rig.bridge.get_ticks_from_cqg_symbol(symbol) is not None


def bars_set_up(rig, symbol):
    return rig.bridge.get_subscribe_bars_data(rig.gateway.securities[symbol]) is not None


SUBSCRIPTIONS = {
    "quotes": ("NewInstrument", lambda bridge, symbol: bridge.subscribe_quote(symbol), quote_set_up),
    "order book": ("RequestTicks", lambda bridge, symbol: bridge.subscribe_orderbook(symbol),
                   book_set_up),
    "bars": ("RequestTimedBars", lambda bridge, symbol: bridge.subscribe_bar(symbol, 5),
             bars_set_up),
}


@pytest.mark.parametrize("command, subscribe, set_up", SUBSCRIPTIONS.values(), ids=SUBSCRIPTIONS)
@pytest.mark.parametrize("first_caller", ["waiting", "timed out"])
def test_a_subscription_returns_on_its_own_answer(rig, timeout, command, subscribe, set_up,
                                                  first_caller):
    """EPZ6 is asked for first and NQZ6 second; EPZ6's answer comes first, while NQZ6's caller
    waits, and must not end that wait: NQZ6 is set up when its caller returns."""
    rig.sim.reply(command, hold=True)
    if first_caller == "timed out":
        timeout(0.2)
        subscribe(rig.bridge, "EPZ6")
        timeout(5)
        first = None
    else:
        first = started(subscribe, rig.bridge, "EPZ6")
        assert rig.sim.wait_held(command, 1)
    second = started(subscribe, rig.bridge, "NQZ6", then=lambda: set_up(rig, "NQZ6"))
    assert rig.sim.wait_held(command, 2)
    rig.sim.release(command)
    if first is not None:
        first.outcome()
    second.join(0.2)  # a caller released by the wrong answer has returned by now
    rig.sim.release(command)
    second.outcome()
    assert second.seen is True
    rig.settle()


# ---- the bar store ----------------------------------------------------------------------------------

def minute_bars(count):
    return [SimTimedBar(T0 + timedelta(minutes=i), 100 + i, 101 + i, 99 + i, 100 + i, 10)
            for i in range(count)]


def test_a_handed_out_bar_list_is_live(rig):
    """A strategy that keeps the 60 bars it was given sees new bars complete in that very list."""
    ep = rig.gateway.securities["EPZ6"]
    rig.sim.set_bar_history("EPZ6", minute_bars(61))
    rig.bridge.subscribe_bar("EPZ6", 60)
    rig.settle()
    held = rig.bridge.get_subscribe_bars_data(ep)
    kept = list(held)
    assert len(held) == 60
    for i in range(61, 64):
        rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=i), 1, 1, 1, 1, 1))
    rig.settle()
    assert rig.bridge.get_subscribe_bars_data(ep) is held and len(held) == 60
    assert all(a is b for a, b in zip(held[:-3], kept[3:]))
    assert held[-1].datetime == T0 + timedelta(minutes=62)


def test_gap_filling_fills_the_bars_a_caller_holds(rig):
    ep = rig.gateway.securities["EPZ6"]
    history = minute_bars(4)
    history[3].Open = INVALID
    rig.sim.set_bar_history("EPZ6", history)
    rig.bridge.subscribe_bar("EPZ6", 3)
    rig.settle()
    held = rig.bridge.get_subscribe_bars_data(ep)
    rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=4), 1, 1, 1, 1, 1))
    rig.settle()
    newest = held[-1]  # rolled in with its marker, as CQG gave it
    assert newest.open == INVALID
    assert rig.bridge.get_subscribe_bars_data(ep) is held
    assert newest.open == 102 and [bar.open for bar in held] == [101, 102, 102]


def test_bars_rolled_while_a_reader_fills_and_copies_them(rig, varnex):
    """CQG's thread rolls a 30-bar window as fast as it can, every other new bar missing its open
    and volume, while the gateway's thread reads the list and copies it. Every read is the one
    stored list; every copy is a whole window of consecutive minutes; every bar that had arrived
    before a read began is filled in the copy taken after it."""
    ep = rig.gateway.securities["EPZ6"]
    size, rolls = 30, 3000
    rig.sim.set_bar_history("EPZ6", minute_bars(size + 1))
    rig.bridge.subscribe_bar("EPZ6", size)
    rig.settle()
    timedbars = rig.sim.timed_bars("EPZ6")[0]
    stored = rig.bridge.subscribe_bars_data[ep]
    rolled_to = [T0 + timedelta(minutes=size - 1)]  # time of the newest bar a roll has stored
    done, problems = threading.Event(), []

    def roll():
        try:
            for i in range(size + 1, size + 1 + rolls):
                gap = INVALID if i % 2 else None
                timedbars._add(SimTimedBar(T0 + timedelta(minutes=i), gap or 1, 2, 0, 1, gap or 5))
                rig.bridge.OnTimedBarsAdded(timedbars)
                rolled_to.append(T0 + timedelta(minutes=i - 1))
        except Exception as exc:
            problems.append(("roll", exc))
        finally:
            done.set()

    def whole_window(copy):
        times = [bar.datetime for bar in copy]
        if len(copy) != size or any(b - a != timedelta(minutes=1) for a, b in zip(times, times[1:])):
            problems.append(("window", times))

    def read():
        try:
            while not done.is_set():
                arrived = rolled_to[-1]
                bars = rig.bridge.get_subscribe_bars_data(ep)
                copy = list(bars)
                if bars is not stored:
                    problems.append(("another list", bars))
                whole_window(copy)
                unfilled = [bar for bar in copy if bar.datetime <= arrived
                            and INVALID in (bar.open, bar.volume)]
                if unfilled:
                    problems.append(("unfilled", unfilled))
                # A reader that keeps the list copies it while bars keep arriving.
                for _ in range(20):
                    whole_window(list(bars))
        except Exception as exc:
            problems.append(("read", exc))

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # threads change hands often, in the middle of each call
    try:
        threads = [threading.Thread(target=roll, daemon=True), threading.Thread(target=read, daemon=True)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    finally:
        sys.setswitchinterval(switch)
    assert not any(thread.is_alive() for thread in threads), "a thread hung"
    assert problems == []
    assert rig.bridge.subscribe_bars_data[ep] is stored and len(stored) == size
    assert stored[-1].datetime == T0 + timedelta(minutes=size + rolls - 1)


def test_a_late_bar_event_after_unsubscribing_is_ignored(rig, capsys):
    ep = rig.gateway.securities["EPZ6"]
    rig.bridge.subscribe_bar("EPZ6", 3)
    rig.settle()
    timedbars = rig.sim.timed_bars("EPZ6")[0]
    assert rig.bridge.unsubscribe_bar("EPZ6") is None
    capsys.readouterr()
    newest = timedbars.Item(timedbars.Count - 1).Timestamp
    timedbars._add(SimTimedBar(newest + timedelta(minutes=1), 1, 1, 1, 1, 1))
    rig.sim.emit("OnTimedBarsAdded", timedbars)
    rig.settle()
    assert rig.sim.event_errors == [] and ep not in rig.bridge.subscribe_bars_data
    assert capsys.readouterr().out == ""
