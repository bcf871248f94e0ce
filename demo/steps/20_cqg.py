"""The CQG bridge in a simulated CQG session: the framework's gateway hands itself to the bridge,
logs on, selects an account and reads its balance and positions, subscribes to quotes, the order
book and one-minute bars, places an order that fills, and logs off. CQG answers every command on
its own event thread, as the real one does."""
import threading
import time
from dataclasses import dataclass
from datetime import datetime, timedelta

TITLE = "CQG bridge: a simulated CQG session"


@dataclass(frozen=True)
class DemoFuture:
    """A security as the gateway hands them out: hashable, with an exchange."""
    code: str
    exchange: object


def run(output_dir):
    from lumora_trader.core.constants import Direction, Exchange, OrderType
    from lumora_trader.core.order import Order
    from lumora_trader.gateways.cqg.sim_gateway import SimGateway
    from lumora_trader.gateways.cqg.simulator import (SimPosition, SimSummary, SimTimedBar,
                                                       SimulatedCQGCEL)
    from lumora_trader.gateways.cqg.wrapper import CELEnvironment as cel
    from lumora_trader.gateways.cqg.wrapper import varnex
    import win32com.client

    cel.reset()
    # CQG answers every command 0.2 s later, on its own event thread; an order fills at once.
    sim = SimulatedCQGCEL(delay=0.2, credentials=("demo-user", "demo-password"), auto_fill=True)
    sim.add_account(GWAccountID=1001, GWAccountName="SIM-1001")
    sim.add_account(GWAccountID=1002, GWAccountName="SIM-1002",
                    summary=SimSummary(Balance=250_000.0, Collaterals=40_000.0, NLV=262_500.0,
                                       MaintenanceMargin=18_000.0, ProfitLoss=3_150.0, UPL=-420.0),
                    positions=[SimPosition("F.US.EPZ6", 2, "osdBuy", 6012.25),
                               SimPosition("F.US.NQZ6", -1, "osdSell", 21040.5),
                               SimPosition("F.US.CLZ6", 0)])
    # Five one-minute bars up to now, the last still forming; one close CQG did not deliver.
    start = datetime.now().replace(second=0, microsecond=0) - timedelta(minutes=4)
    history = [SimTimedBar(start + timedelta(minutes=i), 6010 + i, 6011 + i, 6009 + i, 6010.5 + i,
                           120 + 10 * i) for i in range(5)]
    history[1].Close = varnex.INVALID_VALUE
    sim.set_bar_history("EPZ6", history)

    es = DemoFuture("EPZ6", Exchange.CME)
    nq = DemoFuture("NQZ6", Exchange.CME)
    gateway = SimGateway(securities={"EPZ6": es, "NQZ6": nq}, celEnvironment=cel.CELEnvironment(sim))
    bridge = gateway.connect(varnex.VARNEX())

    def timed(label, call):
        started = time.monotonic()
        result = call()
        elapsed = time.monotonic() - started
        sim.wait_idle()  # let CQG's event thread finish its own printing first
        print(f"{label} after {elapsed:.2f} s (TIMEOUT {varnex.TIMEOUT} s)")
        return result

    try:
        timed("logged on", lambda: bridge.Logon("demo-user", "demo-password"))

        # CQG's own reports: a troubled connection, a data error, the data feed's status.
        sim.gateway_status("csConnectionTrouble")
        sim.data_error(code=17, description="Symbol XYZ is not found")
        sim.data_status("csConnectionDelayed")
        sim.wait_idle()

        # Account selection pauses 2 s between switching CQG's account subscription off and on.
        timed("account 1002 selected", lambda: bridge.subscribe_account_and_positions(1002))
        balance = bridge.account_balance
        print(f"balance: cash {balance.cash:,.2f}, available {balance.available_cash:,.2f}, "
              f"net liquidation {balance.net_cash_power:,.2f}, margin {balance.maintenance_margin:,.2f}, "
              f"realized {balance.realized_pnl:,.2f}, unrealized {balance.unrealized_pnl:,.2f}")
        for position in bridge.positions:
            print(f"position: {position.security.code} {position.direction.value} "
                  f"{position.quantity} @ {position.holding_price}")

        # Market data: quotes and the level-one book arrive as the gateway's records.
        timed("quotes of EPZ6 subscribed", lambda: bridge.subscribe_quote("EPZ6"))
        timed("order book of EPZ6 subscribed", lambda: bridge.subscribe_orderbook("EPZ6"))
        sim.push_quotes("EPZ6", [("qtBid", 6013.0), ("qtAsk", 6013.25), ("qtTrade", 6013.25)])
        sim.push_ticks("EPZ6", [("tptBid", 6013.0, 14), ("tptAsk", 6013.25, 9)])
        sim.wait_idle()
        for call in gateway.calls_of("process_quote") + gateway.calls_of("process_orderbook"):
            record = call.value
            if call.name == "process_quote":
                print(f"process_quote: last {record.last_price} bid {record.bid_price} "
                      f"ask {record.ask_price}")
            else:
                print(f"process_orderbook: {record.bid_volume_1} x {record.bid_price_1} / "
                      f"{record.ask_price_1} x {record.ask_volume_1}")

        # One-minute bars: the completed bars are kept; gaps are filled when they are read.
        timed("1Min bars of EPZ6 subscribed", lambda: bridge.subscribe_bar("EPZ6", 4))
        sim.push_bar("EPZ6", SimTimedBar(start + timedelta(minutes=5), 6015, 6016, 6014, 6015.5, 170))
        sim.wait_idle()
        bars = bridge.get_subscribe_bars_data(es)
        for bar in bars:
            print(f"bar {bar.datetime:%H:%M} O {bar.open} H {bar.high} L {bar.low} "
                  f"C {bar.close} V {bar.volume}")
        # The list handed out is live: the next completed bar rolls it in place.
        sim.push_bar("EPZ6", SimTimedBar(start + timedelta(minutes=6), 6015.5, 6017, 6015, 6016.75, 95))
        sim.wait_idle()
        print(f"same list after the next bar: {bridge.get_subscribe_bars_data(es) is bars}, "
              f"{len(bars)} bars from {bars[0].datetime:%H:%M} to {bars[-1].datetime:%H:%M}")

        # An order: placed, its id handed back, then its updates and fill reach the gateway.
        order = Order(security=es, price=6013.25, quantity=1, direction=Direction.LONG,
                      order_type=OrderType.LIMIT)
        order_id = timed("order placed", lambda: bridge.place_order(order))
        print(f"place_order returned {order_id}")

        # Two threads placing at once (a strategy and the chat bot, say): each gets its own id.
        second = Order(security=es, price=6012.75, quantity=2, direction=Direction.SHORT,
                       order_type=OrderType.LIMIT)
        placed = {}
        threads = [threading.Thread(target=lambda o=o: placed.__setitem__(o.quantity, bridge.place_order(o)))
                   for o in (order, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sim.wait_idle()
        print(f"placed at once: quantity 1 -> {placed[1]}, quantity 2 -> {placed[2]}")
        for call in gateway.calls_of("process_order") + gateway.calls_of("process_deal"):
            fields = ", ".join(f"{k}={getattr(v, 'value', v)}" for k, v in call.value.items())
            print(f"{call.name}({fields})")

        # A placement whose acknowledgement comes late, then a Logoff that CQG does not confirm:
        # the session may still be live, so the late acknowledgement is still the bridge's own
        # and the order's fill reaches the gateway. (Short waits, so the demo does not dawdle.)
        varnex.TIMEOUT = 0.5
        sim.reply("Place", hold=True, times=1)
        sim.reply("GWLogoff", never=True, times=1)
        late = Order(security=es, price=6013.0, quantity=3, direction=Direction.LONG,
                     order_type=OrderType.LIMIT)
        try:
            bridge.place_order(late)
        except ValueError as exc:
            print(f"placement without an answer in time: {str(exc).splitlines()[0]}")
        timed("logoff not confirmed", bridge.Logoff)
        sim.release("Place")
        sim.wait_idle()
        late_id = bridge.order_id
        deals = [call.value for call in gateway.calls_of("process_deal")
                 if call.value["order_id"] == late_id]
        print(f"late acknowledgement taken as the bridge's own order {late_id}; "
              f"its fill reached process_deal: {len(deals) == 1}")
        varnex.TIMEOUT = 10

        timed("logged off", bridge.Logoff)

        status = win32com.client.constants.osInOrderBook
        print("CQG quote type qtYesterdaySettlement reads:",
              repr(varnex.QuoteType2String(win32com.client.constants.qtYesterdaySettlement)))
        print(f"CQG order status osInOrderBook ({status}) becomes",
              varnex.convert_orderstatus_cqg2lm(status))
    finally:
        sim.close()

    print("\nTrace:")
    for line in cel.trace_lines:
        print(f"  {line}")
    print("Wait results handed to AssertMessage:")
    for condition, message in cel.assert_messages:
        print(f"  {condition!s:5}  {message!r}")
    if sim.event_errors:
        raise RuntimeError(f"CQG event methods failed: {sim.event_errors}")
