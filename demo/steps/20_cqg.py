"""The CQG bridge in a simulated CQG session: the framework's gateway hands itself to the bridge,
logs on, sees CQG's status and data-error events arrive on CQG's own thread, and logs off."""
import time

TITLE = "CQG bridge: a simulated CQG session"


def run(output_dir):
    from lumora_trader.gateways.cqg.sim_gateway import SimGateway
    from lumora_trader.gateways.cqg.simulator import SimulatedCQGCEL
    from lumora_trader.gateways.cqg.wrapper import CELEnvironment as cel
    from lumora_trader.gateways.cqg.wrapper import varnex
    import win32com.client

    cel.reset()
    # CQG answers every command 0.2 s later, on its own event thread.
    sim = SimulatedCQGCEL(delay=0.2, credentials=("demo-user", "demo-password"))
    sim.add_account(GWAccountID=1001, GWAccountName="SIM-1001")
    sim.add_account(GWAccountID=1002, GWAccountName="SIM-1002")
    gateway = SimGateway(celEnvironment=cel.CELEnvironment(sim))
    bridge = gateway.connect(varnex.VARNEX())

    try:
        started = time.monotonic()
        bridge.Logon("demo-user", "demo-password")
        elapsed = time.monotonic() - started
        sim.wait_idle()  # let CQG's event thread finish its own printing first
        print(f"logged on after {elapsed:.2f} s (TIMEOUT {varnex.TIMEOUT} s)")

        # CQG's own reports: a troubled connection, a data error, the data feed's status.
        sim.gateway_status("csConnectionTrouble")
        sim.data_error(code=17, description="Symbol XYZ is not found")
        sim.data_status("csConnectionDelayed")
        sim.wait_idle()

        # The connection drops and comes back: a logon in between waits for CQG's real up status.
        sim.gateway_status("csConnectionDown")
        sim.wait_idle()
        print(f"after a lost connection the bridge's up event is {bridge.eventGatewayIsUp.is_set()}")
        started = time.monotonic()
        bridge.Logon("demo-user", "demo-password")
        elapsed = time.monotonic() - started
        sim.wait_idle()
        print(f"logged on again after {elapsed:.2f} s")

        # The account is normally chosen by account selection; the demo names it directly.
        bridge.GWAccountID = 1001
        started = time.monotonic()
        bridge.Logoff()
        elapsed = time.monotonic() - started
        sim.wait_idle()
        print(f"logged off after {elapsed:.2f} s")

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
        print(f"  {condition!s:5}  {message}")
    if sim.event_errors:
        raise RuntimeError(f"CQG event methods failed: {sim.event_errors}")
