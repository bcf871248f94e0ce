"""A simulated CQG session for the bridge's tests: the bridge, a recording gateway and the
simulated CQG, which answers on its own thread after a short delay, so every wait in the bridge
really waits for another thread."""
import threading
from dataclasses import dataclass

import pytest
import win32com.client

from lumora_trader.core.constants import Exchange
from lumora_trader.gateways.cqg.sim_gateway import SimGateway
from lumora_trader.gateways.cqg.simulator import SimulatedCQGCEL
from lumora_trader.gateways.cqg.wrapper import CELEnvironment as cel


@dataclass(frozen=True)
class Sec:
    """A hashable security with an exchange, as the gateway hands them out."""
    code: str
    exchange: Exchange = Exchange.CME


@pytest.fixture(scope="session")
def varnex():
    from lumora_trader.gateways.cqg.wrapper import varnex as module

    return module


@pytest.fixture
def constants():
    yield win32com.client.constants
    win32com.client.constants.reset()


@pytest.fixture
def trace():
    """The CQG environment's records: .trace_lines and .assert_messages, emptied per test."""
    cel.reset()
    yield cel
    cel.reset()


@pytest.fixture
def timeout(varnex, monkeypatch):
    """Sets the bridge's TIMEOUT for this test (restored afterwards)."""
    def set_timeout(seconds):
        monkeypatch.setattr(varnex, "TIMEOUT", seconds)
    set_timeout(5)  # far above the simulator's delay: a success path never comes near it
    return set_timeout


class Rig:
    def __init__(self, varnex, sim, gateway, bridge):
        self.varnex, self.sim, self.gateway, self.bridge = varnex, sim, gateway, bridge

    def settle(self):
        assert self.sim.wait_idle(5), "the simulated CQG did not finish delivering"

    def logged_on(self, user="trader", password="pw"):
        self.bridge.Logon(user, password)
        self.settle()
        return self


@pytest.fixture
def rig(varnex, trace, constants, timeout):
    sim = SimulatedCQGCEL(delay=0.05)
    gateway = SimGateway(securities={"EPZ6": Sec("EPZ6"), "NQZ6": Sec("NQZ6")},
                         celEnvironment=cel.CELEnvironment(sim))
    bridge = gateway.connect(varnex.VARNEX())
    rig = Rig(varnex, sim, gateway, bridge)
    yield rig
    sim.close()
    # Errors an event method raised are part of the outcome: a test that expects one takes it
    # out of the list; anything left over fails the test.
    assert not sim.event_errors, f"event methods raised: {sim.event_errors}"


@pytest.fixture
def main_thread():
    return threading.current_thread()


@pytest.fixture
def sleeps(varnex, monkeypatch):
    """Stands in for the bridge's `time` module: records each pause instead of taking it."""
    taken = []

    class Clock:
        @staticmethod
        def sleep(seconds):
            taken.append(seconds)

    monkeypatch.setattr(varnex, "time", Clock)
    return taken


@pytest.fixture
def ready(rig, sleeps):
    """Logged on, the account (7, "Main") selected and EPZ6's quotes subscribed: the road a
    gateway takes before it places orders."""
    rig.sim.delay = 0.005  # still answered on CQG's thread, just sooner
    rig.account = rig.sim.add_account(GWAccountID=7, GWAccountName="Main")
    rig.logged_on()
    rig.bridge.subscribe_account_and_positions(7)
    rig.bridge.subscribe_quote("EPZ6")
    rig.settle()
    rig.instrument = rig.sim.instrument("EPZ6")
    return rig
