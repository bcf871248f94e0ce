"""Account selection, the balance and position snapshots and CQG's account events, through the
simulated CQG answering on its own thread."""
import re
import threading
import time
from datetime import datetime

import pytest

from lumora_trader.core.balance import AccountBalance
from lumora_trader.core.constants import Direction
from lumora_trader.core.position import PositionData
from lumora_trader.gateways.cqg.simulator import SimPosition, SimSummary

BALANCE_FIELDS = ["cash", "cash_by_currency", "available_cash", "max_power_short", "net_cash_power",
                  "maintenance_margin", "realized_pnl", "unrealized_pnl"]
PRINTED_ERROR = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?: (.*)\n$")


@pytest.fixture
def account(rig):
    rig.sim.delay = 0.005
    rig.sim.add_account(GWAccountID=1, GWAccountName="Other")
    return rig.sim.add_account(
        GWAccountID=7, GWAccountName="Main",
        summary=SimSummary(Balance=1000, Collaterals=200, NLV=1500, MaintenanceMargin=300,
                           ProfitLoss=25.5, UPL=-4.25),
        positions=[SimPosition("F.US.EPZ6", 0), SimPosition("F.US.EPZ6", 5, "osdBuy", 101.5),
                   SimPosition("F.US.NQZ6", -3, "osdSell", 17000.25)])


def balance_of(record):
    return {f: getattr(record, f) for f in BALANCE_FIELDS}


# ---- selection -------------------------------------------------------------------------------------

def test_selection_fetches_balance_and_positions(rig, trace, constants, account, sleeps):
    before = datetime.now()
    assert rig.bridge.subscribe_account_and_positions(7) is None
    rig.settle()
    assert sleeps == [2]
    assert rig.sim.account_levels == [constants.aslNone, constants.aslAccountUpdatesAndOrders]
    assert account.assignments == [("AutoSubscribeInstruments", True),
                                   ("PositionSubcriptionLevel", constants.pslSnapshotAndUpdates)]
    assert rig.bridge.GWAccountID == 7 and type(rig.bridge.GWAccountID) is int
    assert trace.assert_messages == [(True, "Accounts coming timeout!")]
    walk = ["GW Account id: 1 name: Other", "GW Account id: 7 name: Main",
            "[Found] GW Account id: 7 name: Main"]
    # The selection's look-up, then the balance refresh's, then the position refresh's.
    own = [t for t in trace.trace_lines if not t.startswith("OnAccountChanged")]
    assert own == (["Waiting for accounts coming...",
                    "Select account 7, subscribe to open positions."] + walk * 3)
    assert trace.trace_lines.count("OnAccountChanged - Accounts are ready!") == 1
    assert balance_of(rig.bridge.account_balance) == dict(
        cash=1000, cash_by_currency=None, available_cash=800, max_power_short=None,
        net_cash_power=1500, maintenance_margin=300, realized_pnl=25.5, unrealized_pnl=-4.25)
    assert account.Summary.calls == [("Balance", 0), ("Collaterals", 1), ("NLV", 0),
                                      ("MaintenanceMargin", 1), ("ProfitLoss", 0), ("UPL", 0)]
    ep, nq = rig.gateway.securities["EPZ6"], rig.gateway.securities["NQZ6"]
    positions = rig.bridge.positions
    assert [(p.security, p.direction, p.holding_price, p.quantity) for p in positions] == [
        (ep, Direction.LONG, 101.5, 5), (nq, Direction.SHORT, 17000.25, 3)]
    assert all(isinstance(p, PositionData) and before <= p.update_time <= datetime.now()
               and p.update_time.tzinfo is None for p in positions)
    # CQG then reports the open positions: traced only, the snapshot stays as it is.
    added = [t for t in trace.trace_lines if "open position is added" in t]
    assert added == [
        "OnAccountChanged - open position is added for Main account - instrument: F.US.EPZ6 "
        "average price: 101.5 quantity: 5 OTE: 0.0 PL: 0.0",
        "OnAccountChanged - open position is added for Main account - instrument: F.US.NQZ6 "
        "average price: 17000.25 quantity: -3 OTE: 0.0 PL: 0.0"]
    assert rig.bridge.positions is positions


def test_selection_switches_off_pauses_then_switches_on(rig, varnex, constants, account, monkeypatch):
    at_pause = []

    class Clock:
        @staticmethod
        def sleep(seconds):
            at_pause.append((seconds, list(rig.sim.account_levels)))

    monkeypatch.setattr(varnex, "time", Clock)
    rig.bridge.subscribe_account_and_positions(7)
    assert at_pause == [(2, [constants.aslNone])]
    assert rig.sim.account_levels == [constants.aslNone, constants.aslAccountUpdatesAndOrders]
    rig.bridge.unsubscribe_account_and_positions(7)
    assert len(at_pause) == 1  # switching off alone takes no pause


def test_a_later_selection_pauses_then_finds_the_accounts_ready(rig, trace, account, timeout):
    """The real pause: 2 seconds on the caller's thread, during which other threads run."""
    rig.bridge.eventAccountIsReady.set()
    timeout(3)
    rig.sim.reply("AccountSubscriptionLevel", never=True)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.wait(0.05):
            ticks.append(1)

    counter = threading.Thread(target=count)
    counter.start()
    started = time.monotonic()
    try:
        rig.bridge.subscribe_account_and_positions(GWAccountID=7)
    finally:
        stop.set()
        counter.join()
    elapsed = time.monotonic() - started
    assert 2.0 <= elapsed < 2.8
    assert len(ticks) >= 20
    assert trace.assert_messages == [(True, "Accounts coming timeout!")]


def test_first_selection_without_accounts_ready_times_out_and_goes_on(rig, trace, account, timeout,
                                                                      sleeps):
    timeout(0.2)
    rig.sim.reply("AccountSubscriptionLevel", never=True)
    started = time.monotonic()
    rig.bridge.subscribe_account_and_positions(7)
    assert 0.19 <= time.monotonic() - started < 1.2
    assert trace.assert_messages == [(False, "Accounts coming timeout!")]
    assert rig.bridge.account_balance.cash == 1000 and len(rig.bridge.positions) == 2


def test_selection_takes_the_integer_value(rig, trace, account, sleeps):
    rig.bridge.subscribe_account_and_positions(7.9)
    assert rig.bridge.GWAccountID == 7 and "Select account 7, subscribe to open positions." in trace.trace_lines


@pytest.mark.parametrize("method", ["subscribe_account_and_positions", "unsubscribe_account_and_positions"])
@pytest.mark.parametrize("bad", ["7", None])
def test_account_id_must_be_a_number(rig, trace, sleeps, method, bad):
    with pytest.raises(TypeError, match=r"^Argument 'GWAccountID' has incorrect type"):
        getattr(rig.bridge, method)(bad)
    assert rig.sim.account_levels == [] and sleeps == [] and trace.trace_lines == []


def test_selecting_an_unknown_account(rig, trace, constants, account, sleeps, capsys):
    rig.bridge.subscribe_account_and_positions(7)
    rig.settle()
    good_balance, good_positions = rig.bridge.account_balance, rig.bridge.positions
    trace.reset()
    with pytest.raises(ValueError) as info:
        rig.bridge.subscribe_account_and_positions(99)
    assert str(info.value) == "GWAccountID 99 can not be found!"
    assert rig.bridge.GWAccountID == 99
    assert rig.sim.account_levels[-1] == constants.aslAccountUpdatesAndOrders
    assert "Select account 99, subscribe to open positions." in trace.trace_lines
    assert rig.bridge.account_balance is good_balance and rig.bridge.positions is good_positions
    # Later refreshes fail on the unknown account and keep the last good snapshots.
    capsys.readouterr()
    assert rig.bridge.update_account_balance() is None
    message = PRINTED_ERROR.match(capsys.readouterr().out).group(2)
    assert "Summary" in message
    with pytest.raises(AttributeError, match="Positions"):
        rig.bridge.update_positions()
    assert rig.bridge.account_balance is good_balance and rig.bridge.positions is good_positions


def test_unsubscribe(rig, trace, constants, account, sleeps):
    rig.bridge.subscribe_account_and_positions(7)
    rig.settle()
    balance, positions = rig.bridge.account_balance, rig.bridge.positions
    trace.reset()
    assert rig.bridge.unsubscribe_account_and_positions(7) is None
    assert rig.sim.account_levels[-1] == constants.aslNone
    assert account.assignments[-2:] == [("AutoSubscribeInstruments", False),
                                        ("PositionSubcriptionLevel", constants.pslNoPositions)]
    assert trace.trace_lines[-1] == "Unsubscribe account 7."
    assert rig.bridge.GWAccountID == 7 and rig.bridge.eventAccountIsReady.is_set()
    assert rig.bridge.account_balance is balance and rig.bridge.positions is positions
    with pytest.raises(ValueError, match="^GWAccountID 8 can not be found!$"):
        rig.bridge.unsubscribe_account_and_positions(8)
    assert rig.sim.account_levels[-1] == constants.aslNone


# ---- refreshes -----------------------------------------------------------------------------------------

def test_balance_refresh_before_any_selection(rig, capsys):
    first = rig.bridge.account_balance
    assert rig.bridge.update_account_balance() is None
    out = capsys.readouterr().out
    assert PRINTED_ERROR.match(out) and "GWAccountID" in out
    assert rig.bridge.account_balance is first
    with pytest.raises(AttributeError, match="GWAccountID"):
        rig.bridge.update_positions()
    assert rig.bridge.positions == []


def test_balance_refresh_prints_a_failing_read_and_keeps_the_last_balance(rig, account, capsys):
    rig.bridge.GWAccountID = 7
    rig.bridge.update_account_balance()
    good = rig.bridge.account_balance
    account.Summary.failing = "UPL"
    rig.bridge.update_account_balance()
    assert PRINTED_ERROR.match(capsys.readouterr().out).group(2) == "Summary.UPL is not available"
    assert rig.bridge.account_balance is good


def test_balance_refresh_replaces_the_record(rig, account):
    rig.bridge.GWAccountID = 7
    rig.bridge.update_account_balance()
    first = rig.bridge.account_balance
    rig.bridge.update_account_balance()
    assert rig.bridge.account_balance is not first and rig.bridge.account_balance == first
    assert isinstance(first, AccountBalance)


@pytest.mark.parametrize("name, asked", [("F.US.EPZ6", "EPZ6"), ("EPZ6", "EPZ6"), ("F.US.", ""),
                                         ("A.B.NQZ6", "NQZ6")])
def test_position_instrument_is_mapped_by_its_last_part(rig, name, asked):
    rig.sim.add_account(GWAccountID=3, GWAccountName="x", positions=[SimPosition(name, 2)])
    rig.bridge.GWAccountID = 3
    rig.bridge.update_positions()
    assert rig.gateway.symbol_lookups == [asked]
    assert len(rig.bridge.positions) == (0 if asked == "" else 1)


def test_position_with_an_invalid_side(rig, account):
    rig.bridge.GWAccountID = 7
    rig.bridge.update_positions()
    good = rig.bridge.positions
    account.Positions._add(SimPosition("F.US.EPZ6", 1, Side="osdUndefined"))
    account.Positions._add(SimPosition("F.US.NQZ6", 1))
    rig.gateway.symbol_lookups.clear()
    with pytest.raises(ValueError) as info:
        rig.bridge.update_positions()
    assert str(info.value) == "Return CQG Position Side 0 is invalid!"
    assert rig.gateway.symbol_lookups == ["EPZ6", "NQZ6", "EPZ6"]  # the position after it is not read
    assert rig.bridge.positions is good


def test_invalid_side_ends_a_selection_after_the_balance(rig, account, sleeps):
    account.Positions._add(SimPosition("F.US.EPZ6", 1, Side=5))
    with pytest.raises(ValueError, match="^Return CQG Position Side 5 is invalid!$"):
        rig.bridge.subscribe_account_and_positions(7)
    assert rig.bridge.account_balance.cash == 1000 and rig.bridge.positions == []
    rig.settle()


def test_refreshes_hold_the_module_lock(rig, varnex, account, monkeypatch, capsys):
    """The lock is held across the gateway's look-up and the printed error, and readers that take
    no lock see the last complete snapshot while a refresh runs."""
    rig.bridge.GWAccountID = 7
    rig.bridge.update_account_balance()
    rig.bridge.update_positions()
    old_balance, old_positions = rig.bridge.account_balance, rig.bridge.positions
    seen = []
    real_lookup = rig.gateway.get_lm_security_from_cqg_symbol
    real_summary = account.Summary._read

    def lookup(symbol):
        seen.append(("lookup", varnex.lock.locked(), rig.bridge.positions is old_positions))
        return real_lookup(symbol)

    def read(name, index):
        seen.append(("summary", varnex.lock.locked(), rig.bridge.account_balance is old_balance))
        return real_summary(name, index)

    monkeypatch.setattr(rig.gateway, "get_lm_security_from_cqg_symbol", lookup)
    monkeypatch.setattr(account.Summary, "_read", read)
    rig.bridge.update_account_balance()
    rig.bridge.update_positions()
    assert seen and all(locked and old for _, locked, old in seen)
    assert not varnex.lock.locked()
    assert rig.bridge.positions is not old_positions
    assert [(p.security, p.direction, p.quantity) for p in rig.bridge.positions] == \
        [(p.security, p.direction, p.quantity) for p in old_positions]

    # Released on every way out, and the printed error is written while it is held.
    printed = []
    monkeypatch.setattr(varnex, "AccountBalance",
                        lambda: (_ for _ in ()).throw(RuntimeError("no record")))
    monkeypatch.setattr("builtins.print", lambda *a, **k: printed.append(varnex.lock.locked()))
    rig.bridge.update_account_balance()
    assert printed == [True] and not varnex.lock.locked()
    monkeypatch.undo()
    account.Positions._add(SimPosition("F.US.EPZ6", 1, Side=5))
    with pytest.raises(ValueError):
        rig.bridge.update_positions()
    assert not varnex.lock.locked()


def test_a_refresh_waits_for_the_lock_without_holding_the_interpreter(rig, varnex, account):
    rig.bridge.GWAccountID = 7
    done = threading.Event()
    varnex.lock.acquire()
    try:
        worker = threading.Thread(target=lambda: (rig.bridge.update_positions(), done.set()))
        worker.start()
        assert not done.wait(0.2)  # blocked on the lock, and this thread still runs
    finally:
        varnex.lock.release()
    assert done.wait(2)
    worker.join()
    assert len(rig.bridge.positions) == 2


def test_errors_that_are_not_ordinary_pass_the_balance_refresh(rig, account, monkeypatch):
    rig.bridge.GWAccountID = 7

    def interrupt(index):
        raise KeyboardInterrupt

    monkeypatch.setattr(account.Summary, "Balance", interrupt)
    with pytest.raises(KeyboardInterrupt):
        rig.bridge.update_account_balance()


# ---- account events -----------------------------------------------------------------------------------

def test_account_events(rig, trace, constants, account):
    position = account.Positions.Item(1)
    rig.bridge.OnAccountChanged(constants.actAccountsReloaded, None, None)
    rig.sim.accounts_reloaded()
    rig.sim.change_position(7, 1, Quantity=6, OTE=12.5, ProfitLoss=3)
    rig.sim.emit("OnAccountChanged", constants.actAccountChanged, account, position)
    rig.settle()
    assert trace.trace_lines == [
        "OnAccountChanged - Accounts are ready!", "OnAccountChanged - Accounts are ready!",
        "OnAccountChanged - open position is changed for Main account - instrument: F.US.EPZ6 "
        "average price: 101.5 quantity: 6 OTE: 12.5 PL: 3"]
    assert rig.bridge.eventAccountIsReady.is_set() and rig.bridge.positions == []
