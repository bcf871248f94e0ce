"""The simulated CQG that the bridge's tests and demo run against: every event with CQG's argument
list, delivered in order on its own thread, and answers shaped per command."""
import threading
import time
from datetime import datetime

import pytest

from lumora_trader.gateways.cqg.simulator import (EVENTS, SimComError, SimError, SimPosition,
                                                   SimSummary, SimTimedBar, SimulatedCQGCEL)


class Recorder:
    """A sink with every CQG event method, recording (event, args, thread)."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name not in EVENTS:
            raise AttributeError(name)

        def record(*args):
            assert len(args) == len(EVENTS[name]), (name, args)
            self.calls.append((name, args, threading.current_thread()))
        return record

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def sim(constants):
    sim = SimulatedCQGCEL()
    sim.attach(Recorder())
    yield sim
    sim.close()


def settle(sim):
    assert sim.wait_idle(5)


def test_every_event_in_order_on_one_other_thread(sim, constants):
    sink = sim._sink
    account = sim.add_account(GWAccountID=1, GWAccountName="A",
                              positions=[SimPosition("F.US.EPZ6", 2), SimPosition("F.US.NQZ6", 0)])
    sim.GWLogon("u", "p")
    sim.NewInstrument("EPZ6")
    ticks = sim.CreateTicksRequest()
    ticks.Symbol = "EPZ6"
    sim.RequestTicks(ticks)
    bars = sim.CreateTimedBarsRequest()
    bars.Symbol, bars.RangeStart, bars.RangeEnd = "EPZ6", 0, -4
    sim.RequestTimedBars(bars)
    sim.AccountSubscriptionLevel = constants.aslAccountUpdatesAndOrders
    account.PositionSubcriptionLevel = constants.pslSnapshotAndUpdates
    settle(sim)
    sim.push_quotes("EPZ6", [("qtBid", 1.0)])
    sim.push_ticks("EPZ6", [("tptAsk", 1.25, 3)])
    sim.remove_tick("EPZ6", 0)
    sim.push_bar("EPZ6", SimTimedBar(datetime(2024, 1, 2, 10, 0), 1, 1, 1, 1, 1))
    sim.update_bar("EPZ6", 0, Close=2)
    sim.remove_bar("EPZ6", 0)
    sim.change_position(1, 0, Quantity=3)
    order = sim.CreateOrder(constants.otMarket, sim.instrument("EPZ6"), account, 2, constants.osdBuy)
    order.Place()
    settle(sim)
    sim.fill(order.GUID, quantity=1, price=10.0)
    order.Cancel()
    sim.data_error(7, "bad")
    sim.GWLogoff()
    settle(sim)
    assert sink.names() == [
        "OnGWConnectionStatusChanged", "OnDataConnectionStatusChanged", "OnInstrumentResolved",
        "OnTicksResolved", "OnTimedBarsResolved", "OnAccountChanged", "OnAccountChanged",
        "OnInstrumentChanged", "OnTicksAdded", "OnTicksRemoved", "OnTimedBarsAdded",
        "OnTimedBarsUpdated", "OnTimedBarsRemoved", "OnAccountChanged",
        "OnOrderChanged", "OnOrderChanged", "OnOrderChanged", "OnOrderChanged", "OnDataError",
        "OnGWConnectionStatusChanged", "OnDataConnectionStatusChanged"]
    assert set(sink.names()) == set(EVENTS)
    threads = {c[2] for c in sink.calls}
    assert len(threads) == 1 and threading.current_thread() not in threads
    args = dict((c[0], c[1]) for c in sink.calls)
    assert args["OnGWConnectionStatusChanged"] == (constants.csConnectionDown,)
    assert sink.calls[5][1] == (constants.actAccountsReloaded, None, None)
    assert sink.calls[6][1] == (constants.actPositionAdded, account, account.Positions.Item(0))
    # Five bars resolved (RangeEnd -4), then one pushed into the same live set.
    assert args["OnTimedBarsResolved"][0].Count == 6 and args["OnTimedBarsResolved"][1] is None
    assert args["OnTicksAdded"][1] == 1
    changes = [c[1] for c in sink.calls if c[0] == "OnOrderChanged"]
    assert [c[0] for c in changes] == [constants.ctAdded, constants.ctChanged, constants.ctChanged,
                                       constants.ctChanged]
    fill = changes[2][3]
    assert (fill.Status, fill.Price, fill.Quantity, fill.Order.GUID) == (constants.fsNormal, 10.0, 1, order.GUID)
    assert order.Properties(constants.opGWStatus).Value == constants.osCanceled
    assert order.Properties(constants.opFilledQuantity).Value == 1
    assert args["OnDataError"][0].Code == 7


def test_delayed_answer_keeps_the_queue_order(sim):
    sim.reply("GWLogon", delay=0.2)
    started = time.monotonic()
    sim.GWLogon("u", "p")
    sim.data_status("csConnectionTrouble")  # produced later, undelayed: must not overtake
    settle(sim)
    assert time.monotonic() - started >= 0.2
    assert sim._sink.names() == ["OnGWConnectionStatusChanged", "OnDataConnectionStatusChanged",
                                 "OnDataConnectionStatusChanged"]


def test_never_answering_for_a_number_of_commands(sim):
    sim.reply("GWLogoff", never=True, times=1)
    sim.GWLogoff()
    settle(sim)
    assert sim._sink.calls == []
    sim.GWLogoff()
    settle(sim)
    assert sim._sink.names() == ["OnGWConnectionStatusChanged", "OnDataConnectionStatusChanged"]


def test_answers_with_errors(sim, constants):
    error = SimError(Code=9, Description="no such symbol")
    for command in ("NewInstrument", "RequestTicks", "RequestTimedBars", "Place"):
        sim.reply(command, error=error)
    sim.NewInstrument("XX")
    request = sim.CreateTicksRequest()
    request.Symbol = "XX"
    sim.RequestTicks(request)
    request = sim.CreateTimedBarsRequest()
    request.Symbol = "XX"
    sim.RequestTimedBars(request)
    order = sim.CreateOrder(constants.otMarket, None, None, 1, constants.osdSell)
    order.Place()
    settle(sim)
    calls = sim._sink.calls
    assert calls[0][1] == ("XX", None, error)
    assert calls[1][1][1] is error and calls[2][1][1] is error
    assert calls[3][1] == (constants.ctAdded, order, None, None, error)
    assert list(sim.Instruments) == list(sim.AllTicks) == list(sim.AllTimedBars) == []


def test_wrong_credentials_are_refused(sim, constants):
    sim.credentials = ("right", "pw")
    sim.GWLogon("wrong", "pw")
    settle(sim)
    names = sim._sink.names()
    assert names == ["OnDataError", "OnGWConnectionStatusChanged"]
    assert sim._sink.calls[1][1] == (constants.csConnectionNotLoggedOn,)


def test_answers_for_another_symbol(sim):
    for command in ("NewInstrument", "RequestTicks", "RequestTimedBars"):
        sim.reply(command, other_symbol="NQZ6")
    sim.NewInstrument("EPZ6")
    request = sim.CreateTicksRequest()
    request.Symbol = "EPZ6"
    sim.RequestTicks(request)
    request = sim.CreateTimedBarsRequest()
    request.Symbol, request.RangeStart, request.RangeEnd = "EPZ6", 0, -2
    sim.RequestTimedBars(request)
    settle(sim)
    resolved, ticks, bars = (c[1] for c in sim._sink.calls)
    assert resolved[0] == "NQZ6" and resolved[1].FullName == "F.US.NQZ6"
    assert ticks[0].Request.Symbol == "NQZ6" and bars[0].Request.Symbol == "NQZ6"
    assert bars[0].Request.RangeEnd == -2 and request.Symbol == "EPZ6"


def test_event_method_errors_are_recorded_and_delivery_goes_on(capsys):
    boom = RuntimeError("sink failed")

    class Failing:
        def __init__(self):
            self.seen = []

        def OnDataConnectionStatusChanged(self, newStatus):
            raise boom

        def OnGWConnectionStatusChanged(self, connectionStatus):
            self.seen.append(connectionStatus)

    sim = SimulatedCQGCEL()
    sink = Failing()
    sim.attach(sink)
    try:
        sim.GWLogon("u", "p")
        sim.GWLogoff()
        settle(sim)
    finally:
        sim.close()
    assert len(sink.seen) == 2
    assert sim.event_errors == [("OnDataConnectionStatusChanged", boom)] * 2
    assert "sink failed" in capsys.readouterr().err
    with pytest.raises(RuntimeError) as info:
        sim.raise_event_errors()
    assert info.value is boom and sim.event_errors == []


def test_requests_record_their_settings_in_order(sim, constants):
    request = sim.CreateTimedBarsRequest()
    request.Symbol = "EPZ6"
    request.RangeEnd = -3
    request.IncludeOutput(constants.tbrContractVolume, True)
    request.SessionsFilter = "all"
    assert request.assignments == [("Symbol", "EPZ6"), ("RangeEnd", -3),
                                   ("IncludeOutput", (constants.tbrContractVolume, True)),
                                   ("SessionsFilter", "all")]
    history = [SimTimedBar(datetime(2024, 1, 2, 9, m), m, m, m, m, m) for m in range(10)]
    sim.set_bar_history("EPZ6", history)
    request.RangeStart = 0
    sim.RequestTimedBars(request)
    settle(sim)
    bars = sim._sink.calls[0][1][0]
    assert [bars.Item(i) for i in range(bars.Count)] == history[-4:]


def test_account_summary_positions_and_orders(sim, constants):
    summary = SimSummary(Balance=1000, Collaterals=200)
    account = sim.add_account(GWAccountID=5, GWAccountName="five", summary=summary,
                              positions=[SimPosition("F.US.EPZ6", -3, Side="osdSell")])
    assert account.Summary.Balance(0) - account.Summary.Collaterals(1) == 800
    assert summary.calls == [("Balance", 0), ("Collaterals", 1)]
    position = account.Positions.ItemByIndex(0)
    assert position.Side == constants.osdSell and account.Positions.Count == 1
    order = sim.CreateOrder(constants.otStop, None, account, 4, constants.osdBuy, 99.0, 98.5)
    order.Manual = 0
    assert sim.created_orders == [(constants.otStop, None, account, 4, constants.osdBuy, 99.0, 98.5)]
    assert order.assignments == [("Manual", 0)]
    with pytest.raises(SimComError):
        sim.Orders.ItemByGuid(order.GUID)  # not placed yet
    order.Place()
    assert sim.Orders.ItemByGuid(order.GUID) is order
    props = order.Properties
    assert props(constants.opGUID).Value == order.GUID
    assert isinstance(props(constants.opEventServerTimestamp).Value, datetime)
    settle(sim)


def test_members_are_found_whatever_their_case(sim):
    sim.NewInstrument("EPZ6")
    settle(sim)
    sim.push_quotes("EPZ6", [("qtTrade", 12.5)])
    settle(sim)
    quote = next(iter(sim._sink.calls[-1][1][1]))
    assert quote.price == quote.Price == 12.5
    assert bool(sim.Instruments) and bool(sim.AllTicks)  # automation objects are always true


def test_held_answers_arrive_when_released_after_later_happenings(sim, constants):
    """A held answer is overtaken by everything produced before its release, and released ones
    keep the order they are let go in."""
    for command in ("NewInstrument", "Place"):
        sim.reply(command, hold=True)
    sim.NewInstrument("EPZ6")
    sim.NewInstrument("NQZ6")
    order = sim.CreateOrder(constants.otMarket, None, None, 1, constants.osdBuy)
    order.Place()
    assert sim.wait_held("NewInstrument", 2, timeout=1) and sim.held("Place") == 1
    other = sim.add_external_order()
    settle(sim)
    assert sim._sink.names() == ["OnOrderChanged"] and list(sim.Instruments) == []
    assert sim.release("NewInstrument", index=1) == 1
    assert sim.release("Place") == 2  # the added order, then its way into the book
    assert sim.release("NewInstrument") == 1
    settle(sim)
    calls = sim._sink.calls
    assert [c[1][1] for c in calls if c[0] == "OnOrderChanged"] == [other, order, order]
    assert [c[1][0] for c in calls if c[0] == "OnInstrumentResolved"] == ["NQZ6", "EPZ6"]
    assert sim.held("NewInstrument") == sim.held("Place") == 0
    assert not sim.wait_held("Place", 1, timeout=0.01)
    with pytest.raises(LookupError):
        sim.release("Place")
