"""Order placement and cancellation, and CQG's order events turned into the gateway's order
updates and deals, through the simulated CQG answering on its own thread."""
import time
from datetime import datetime

import pytest
import win32com.client

from lumora_trader.core.constants import Direction, OrderStatus, OrderType
from lumora_trader.core.order import Order
from lumora_trader.gateways.cqg.simulator import SimError, SimFill


def order_for(rig, order_type=OrderType.LIMIT, direction=Direction.LONG, **fields):
    fields = dict(price=101.25, quantity=3) | fields
    return Order(security=rig.gateway.securities["EPZ6"], direction=direction,
                 order_type=order_type, **fields)


def order_event(rig, guid, change="ctChanged", fill=None, error=None):
    order = rig.sim.order(guid)
    rig.sim.emit("OnOrderChanged", getattr(win32com.client.constants, change), order, None, fill, error)
    rig.settle()


# ---- placing --------------------------------------------------------------------------------------

@pytest.mark.parametrize("order_type, extra, cqg_type", [
    (OrderType.MARKET, (), "otMarket"),
    (OrderType.LIMIT, (101.25,), "otLimit"),
    (OrderType.STOP, (101.25, 100.5), "otStop"),
])
@pytest.mark.parametrize("direction, side", [(Direction.LONG, "osdBuy"), (Direction.SHORT, "osdSell")])
def test_create_order_arguments(ready, constants, order_type, extra, cqg_type, direction, side):
    order = order_for(ready, order_type, direction, stop_price=100.5)
    guid = ready.bridge.place_order(order)
    args, = ready.sim.created_orders
    assert args == (getattr(constants, cqg_type), ready.instrument, ready.account, 3,
                    getattr(constants, side)) + extra
    assert type(guid) is str and ready.sim.order(guid).assignments == [("Manual", 0)]


def test_place_order_hands_over_the_id(ready, trace, main_thread):
    ready.sim.reply("Place", delay=0.2)
    trace.reset()
    order = order_for(ready)
    started = time.monotonic()
    guid = ready.bridge.place_order(order=order)
    assert 0.15 <= time.monotonic() - started < 2
    placed = ready.sim.Orders._list()[-1]
    assert guid == placed.GUID and placed.places == 1
    assert ready.bridge.order_id is None and ready.bridge.eventOrderPlaced.is_set()
    assert trace.assert_messages == [(True, f"Order placing timeout!\n{order} ")]
    # The account look-up is the only thing traced.
    assert trace.trace_lines == ["GW Account id: 7 name: Main", "[Found] GW Account id: 7 name: Main"]
    added = [d for d in ready.sim.delivered if d[0] == "OnOrderChanged"][0]
    assert added[2] != main_thread.ident


def test_the_event_is_first_touched_just_before_placing(ready, monkeypatch):
    """Nothing before the CQG order is made touches the hand-over; the pending id is emptied and
    the event cleared before Place, so only this order's answer can end the wait."""
    bridge, sim = ready.bridge, ready.sim
    bridge.eventOrderPlaced.set()
    bridge.order_id = "stale"
    seen = []
    create, place = sim.CreateOrder, sim._place
    monkeypatch.setattr(sim, "CreateOrder", lambda *a: seen.append(
        ("create", bridge.eventOrderPlaced.is_set(), bridge.order_id)) or create(*a))
    monkeypatch.setattr(sim, "_place", lambda order: seen.append(
        ("place", bridge.eventOrderPlaced.is_set(), bridge.order_id)) or place(order))
    guid = bridge.place_order(order_for(ready))
    assert seen == [("create", True, "stale"), ("place", False, None)]
    assert guid == sim.Orders._list()[-1].GUID


def test_place_order_times_out(ready, trace, timeout):
    timeout(0.2)
    ready.sim.reply("Place", never=True)
    trace.reset()
    order = order_for(ready)
    started = time.monotonic()
    with pytest.raises(ValueError) as info:
        ready.bridge.place_order(order)
    assert 0.19 <= time.monotonic() - started < 1.2
    assert str(info.value) == f"Order id can not be obtained!\n{order}"
    assert trace.assert_messages == [(False, f"Order placing timeout!\n{order} ")]
    assert ready.sim.Orders._list()[-1].places == 1  # the order may still be working at CQG


def test_a_late_answer_is_never_taken_for_the_next_order(ready, trace, timeout):
    """The first placement times out and its added event comes late; the second placement gets
    no answer at all and must fail too, not return the first order's id."""
    timeout(0.2)
    ready.sim.reply("Place", delay=0.5, times=1)
    with pytest.raises(ValueError):
        ready.bridge.place_order(order_for(ready))
    ready.settle()
    first = ready.sim.Orders._list()[-1]
    assert ready.bridge.order_id == first.GUID  # the late answer is kept as the pending id
    ready.sim.reply("Place", never=True)
    with pytest.raises(ValueError, match="^Order id can not be obtained!"):
        ready.bridge.place_order(order_for(ready))
    assert ready.bridge.order_id is None


def test_a_late_answer_then_a_good_placement(ready, timeout):
    timeout(0.2)
    ready.sim.reply("Place", delay=0.5, times=1)
    with pytest.raises(ValueError):
        ready.bridge.place_order(order_for(ready))
    ready.settle()
    timeout(5)
    guid = ready.bridge.place_order(order_for(ready))
    assert guid == ready.sim.Orders._list()[-1].GUID


@pytest.mark.parametrize("change", [
    dict(order_type="odd"), dict(direction="odd"), dict(order_type="odd", direction="odd")])
def test_unsupported_order_type_or_side(ready, change):
    order = order_for(ready, **{k: v for k, v in change.items()})
    ready.bridge.eventOrderPlaced.set()
    with pytest.raises(ValueError) as info:
        ready.bridge.place_order(order)
    if "order_type" in change:
        assert str(info.value) == "Unsupported order type odd"
    else:
        assert str(info.value) == "Unsupported order side odd"
    assert ready.sim.created_orders == [] and ready.bridge.eventOrderPlaced.is_set()


def test_order_for_an_instrument_that_is_not_subscribed(ready):
    ready.bridge.eventOrderPlaced.set()
    ready.bridge.order_id = "pending"
    order = Order(security=ready.gateway.securities["NQZ6"], price=1, quantity=1,
                  direction=Direction.LONG, order_type="odd")
    with pytest.raises(ValueError) as info:
        ready.bridge.place_order(order)
    assert str(info.value) == "cqg_symbol NQZ6 has not been subscribed."
    assert ready.bridge.eventOrderPlaced.is_set() and ready.bridge.order_id == "pending"
    assert ready.sim.created_orders == []


def test_order_for_a_security_the_gateway_does_not_know(ready):
    order = Order(security="unknown", price=1, quantity=1, direction=Direction.LONG)
    with pytest.raises(TypeError, match="^Argument 'cqg_symbol' has incorrect type"):
        ready.bridge.place_order(order)


def test_place_order_needs_a_selected_account(rig):
    rig.sim.add_instrument("EPZ6")
    with pytest.raises(AttributeError, match="GWAccountID"):
        rig.bridge.place_order(order_for(rig))
    assert rig.sim.created_orders == []


def test_unknown_account_goes_to_cqg_as_none(ready):
    ready.bridge.GWAccountID = 99
    ready.bridge.place_order(order_for(ready))
    assert ready.sim.created_orders[0][2] is None


def test_pending_id_must_be_text(ready, varnex, monkeypatch):
    real = ready.sim._guid
    monkeypatch.setattr(ready.sim, "_guid", lambda: 12345)
    with pytest.raises(TypeError) as info:
        ready.bridge.place_order(order_for(ready))
    assert str(info.value) == "Expected str, got int"
    assert ready.bridge.order_id is None
    monkeypatch.setattr(ready.sim, "_guid", real)


def test_place_order_before_init(varnex):
    with pytest.raises(AttributeError, match="gateway"):
        varnex.VARNEX().place_order(None)
    with pytest.raises(AttributeError, match="celEnvironment"):
        varnex.VARNEX().cancel_order("x")


# ---- order events -----------------------------------------------------------------------------------

def test_the_road_of_one_order(ready, main_thread):
    ready.sim.auto_fill = True
    ready.sim.clock = lambda: datetime(2024, 5, 6, 14, 7, 9, 750000)
    guid = ready.bridge.place_order(order_for(ready, quantity=2, price=99.5))
    ready.settle()
    orders = ready.gateway.calls_of("process_order")
    deals = ready.gateway.calls_of("process_deal")
    when = datetime(2024, 5, 6, 14, 7, 9)
    assert [list(c.value.items()) for c in orders] == [
        [("order_id", guid), ("updated_time", when), ("filled_avg_price", 0.0),
         ("filled_quantity", 0), ("status", OrderStatus.SUBMITTED)],
        [("order_id", guid), ("updated_time", when), ("filled_avg_price", 99.5),
         ("filled_quantity", 2), ("status", OrderStatus.FILLED)]]
    fill_id = deals[0].value["deal_id"]
    assert [list(c.value.items()) for c in deals] == [
        [("deal_id", fill_id), ("order_id", guid), ("updated_time", when),
         ("filled_avg_price", 99.5), ("filled_quantity", 2)]]
    assert type(orders[0].value) is dict and type(deals[0].value) is dict
    assert {c.thread for c in orders + deals} != {main_thread}
    assert [c.name for c in ready.gateway.calls] == ["process_order", "process_order", "process_deal"]


def fill_for(rig, order, status="fsNormal"):
    return SimFill("F-1", order, getattr(win32com.client.constants, status),
                   datetime(2024, 5, 6, 14, 7, 9, 250000), 101.0, 1)


def test_added_order_while_the_event_is_set_is_not_ours(ready, capsys):
    ready.bridge.place_order(order_for(ready))
    ready.settle()
    capsys.readouterr()
    ready.gateway.calls.clear()
    other = ready.sim.add_external_order(ready.instrument)
    ready.settle()
    fill = fill_for(ready, other)
    order_event(ready, other.GUID, "ctAdded", fill=fill)
    assert capsys.readouterr().out == f"orderid {other.GUID} is not placed by algo\n" * 2
    assert ready.gateway.calls == [] and ready.bridge.order_id is None


def test_added_order_while_no_placement_waits_is_not_ours(ready, capsys):
    """An order the bridge never placed is not taken for its own, even with the event clear and no
    pending id: it is printed, and its fill is not passed on."""
    ready.bridge.eventOrderPlaced.clear()
    order = ready.sim.add_external_order(ready.instrument)
    ready.settle()
    order_event(ready, order.GUID, "ctAdded", fill=fill_for(ready, order))
    assert capsys.readouterr().out == f"orderid {order.GUID} is not placed by algo\n" * 2
    assert ready.bridge.order_id is None and not ready.bridge.eventOrderPlaced.is_set()
    assert ready.gateway.calls == []


@pytest.mark.parametrize("change", ["ctChanged", "ctRemoved"])
@pytest.mark.parametrize("fill_status, calls", [
    (None, ["process_order"]), ("fsNormal", ["process_order", "process_deal"]),
    ("fsCanceled", ["process_order"]), ("fsBusted", ["process_order"])])
def test_changed_and_removed_orders(ready, change, fill_status, calls):
    guid = ready.bridge.place_order(order_for(ready))
    ready.settle()
    ready.gateway.calls.clear()
    order = ready.sim.order(guid)
    fill = None if fill_status is None else fill_for(ready, order, fill_status)
    order_event(ready, guid, change, fill=fill)
    assert [c.name for c in ready.gateway.calls] == calls
    if "process_deal" in calls:
        deal = ready.gateway.calls[1].value
        assert deal == {"deal_id": "F-1", "order_id": guid,
                        "updated_time": datetime(2024, 5, 6, 14, 7, 9),
                        "filled_avg_price": 101.0, "filled_quantity": 1}


@pytest.mark.parametrize("fill_status, calls", [("fsNormal", ["process_deal"]), ("fsModified", [])])
def test_other_change_types_pass_only_the_fill(ready, constants, fill_status, calls):
    guid = ready.bridge.place_order(order_for(ready))
    ready.settle()
    ready.gateway.calls.clear()
    order = ready.sim.order(guid)
    ready.sim.emit("OnOrderChanged", 42, order, None, fill_for(ready, order, fill_status), None)
    ready.settle()
    assert [c.name for c in ready.gateway.calls] == calls


@pytest.mark.parametrize("change", ["ctAdded", "ctChanged", "ctRemoved"])
def test_an_event_with_an_error_does_nothing(ready, change, capsys):
    guid = ready.bridge.place_order(order_for(ready))
    ready.settle()
    ready.gateway.calls.clear()
    ready.bridge.eventOrderPlaced.clear()
    order = ready.sim.order(guid)
    order_event(ready, guid, change, fill=fill_for(ready, order), error=SimError())
    assert ready.gateway.calls == [] and ready.bridge.order_id is None
    assert not ready.bridge.eventOrderPlaced.is_set() and capsys.readouterr().out == ""


@pytest.mark.parametrize("change", ["ctAdded", "ctChanged", "ctRemoved", 42])
def test_unknown_order_status_fails_the_event(ready, change):
    guid = ready.bridge.place_order(order_for(ready))
    ready.settle()
    ready.gateway.calls.clear()
    ready.bridge.eventOrderPlaced.clear()
    order = ready.sim.order(guid)
    object.__setattr__(order, "_status", 999)
    change = change if isinstance(change, int) else getattr(win32com.client.constants, change)
    ready.sim.emit("OnOrderChanged", change, order, None, fill_for(ready, order), None)
    ready.settle()
    (event, error), = ready.sim.event_errors
    ready.sim.event_errors.clear()
    assert event == "OnOrderChanged" and isinstance(error, ValueError)
    assert str(error) == "Order status 999 is not valid to be handled by lumora_trader."
    assert ready.gateway.calls == [] and ready.bridge.order_id is None


def test_order_status_failure_of_the_added_event_times_the_placement_out(ready, trace, timeout,
                                                                          monkeypatch):
    timeout(0.2)
    monkeypatch.setattr(ready.sim, "_set_order",
                        lambda order, **kw: object.__setattr__(order, "_status", 999))
    with pytest.raises(ValueError, match="^Order id can not be obtained!"):
        ready.bridge.place_order(order_for(ready))
    ready.settle()
    assert all(isinstance(e, ValueError) for _, e in ready.sim.event_errors)
    ready.sim.event_errors.clear()


def test_a_failing_process_order_keeps_the_fill_back(ready, monkeypatch):
    guid = ready.bridge.place_order(order_for(ready))
    ready.settle()
    ready.gateway.calls.clear()
    boom = RuntimeError("gateway failed")

    def fail(update):
        raise boom

    monkeypatch.setattr(ready.gateway, "process_order", fail)
    order_event(ready, guid, fill=fill_for(ready, ready.sim.order(guid)))
    assert ready.sim.event_errors == [("OnOrderChanged", boom)]
    ready.sim.event_errors.clear()
    assert ready.gateway.calls == []


# ---- cancelling ----------------------------------------------------------------------------------------

def test_cancel_order(ready):
    guid = ready.bridge.place_order(order_for(ready))
    ready.settle()
    ready.gateway.calls.clear()
    started = time.monotonic()
    assert ready.bridge.cancel_order(guid) is None
    assert ready.bridge.cancel_order(orderid=guid) is None
    assert time.monotonic() - started < 0.1  # no wait
    assert ready.sim.order(guid).cancels == 2
    ready.settle()
    statuses = [c.value["status"] for c in ready.gateway.calls_of("process_order")]
    assert statuses == [OrderStatus.CANCELLED, OrderStatus.CANCELLED]


@pytest.mark.parametrize("bad", [None, 5, b"{guid}"])
def test_cancel_order_id_must_be_text(ready, bad):
    with pytest.raises(TypeError, match=r"^Argument 'orderid' has incorrect type"):
        ready.bridge.cancel_order(bad)


def test_cancel_of_an_unknown_id_passes_cqgs_error(ready):
    from lumora_trader.gateways.cqg.simulator import SimComError
    with pytest.raises(SimComError):
        ready.bridge.cancel_order("{nope}")
