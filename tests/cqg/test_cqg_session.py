"""The bridge module's load, a new bridge, Init, Logon, Logoff and CQG's connection and data-error
events, driven through the simulated CQG answering on its own thread."""
import os
import subprocess
import sys
import threading
import time

import pytest
import pytz
import win32com.client

from lumora_trader.core.balance import AccountBalance
from lumora_trader.gateways.cqg.simulator import SimError
from lumora_trader.gateways.cqg.wrapper.CELEnvironment import CELSinkBase

EVENTS = ["eventGatewayIsUp", "eventGatewayIsDown", "eventAccountIsReady", "eventOrderPlaced",
          "eventQuoteDone", "eventOrderbookDone", "eventBarDone"]


def run_fresh(code):
    """Runs `code` in a new interpreter (the module loads once per process)."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=60)


# ---- the module -------------------------------------------------------------------------------

def test_module_constants_and_lock(varnex):
    assert type(varnex.TIMEOUT) is int and varnex.TIMEOUT == 10
    assert varnex.TIMEZONE is pytz.timezone("Asia/Hong_Kong")
    assert type(varnex.INVALID_VALUE) is int and varnex.INVALID_VALUE == -2147483648
    # One plain lock: a second acquire by the same thread does not succeed.
    assert varnex.lock.acquire(blocking=False)
    try:
        assert not varnex.lock.acquire(blocking=False)
    finally:
        varnex.lock.release()
    assert varnex.VARNEX.__bases__ == (CELSinkBase,)
    assert varnex.VARNEX.__doc__ == "CQG Integrated Client API"
    assert varnex.VARNEX.__module__ == "lumora_trader.gateways.cqg.wrapper.varnex"
    # unsubscribe_bar is the safe_call wrapper around the bridge's own function.
    assert varnex.VARNEX.unsubscribe_bar.__name__ == "unsubscribe_bar"
    assert hasattr(varnex.VARNEX.unsubscribe_bar, "__wrapped__")


def test_load_imports_in_order():
    code = r"""
import sys
seen = []
class Recorder:
    def find_spec(self, name, path=None, target=None):
        seen.append(name)
        return None
sys.meta_path.insert(0, Recorder())
import lumora_trader.gateways.cqg.wrapper.varnex
wanted = ["pytz", "win32com.client", "lumora_trader.core.order", "lumora_trader.core.position",
          "lumora_trader.core.balance", "lumora_trader.core.data", "lumora_trader.core.utility",
          "lumora_trader.gateways.cqg.wrapper.CELEnvironment"]
print([n for n in seen if n in wanted])
"""
    out = run_fresh(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str([
        "pytz", "win32com.client", "lumora_trader.core.order", "lumora_trader.core.position",
        "lumora_trader.core.balance", "lumora_trader.core.data", "lumora_trader.core.utility",
        "lumora_trader.gateways.cqg.wrapper.CELEnvironment"])


@pytest.mark.parametrize("sabotage, expected", [
    ("sys.modules['pytz'] = None", "ModuleNotFoundError: import of pytz halted"),
    ("import lumora_trader.gateways.cqg.wrapper.CELEnvironment as m; del m.AssertMessage",
     "ImportError: cannot import name 'AssertMessage' from "
     "'lumora_trader.gateways.cqg.wrapper.CELEnvironment'"),
    ("import lumora_trader.core.data as m; del m.Bar",
     "ImportError: cannot import name 'Bar' from 'lumora_trader.core.data'"),
])
def test_load_has_no_fallback(sabotage, expected):
    out = run_fresh(f"import sys\n{sabotage}\nimport lumora_trader.gateways.cqg.wrapper.varnex\n")
    assert out.returncode != 0
    assert expected in out.stderr


# ---- a new bridge and Init -----------------------------------------------------------------------

def test_new_bridge_first_state(varnex):
    bridge = varnex.VARNEX()
    events = [getattr(bridge, name) for name in EVENTS]
    assert all(isinstance(e, threading.Event) and not e.is_set() for e in events)
    assert len({id(e) for e in events}) == 7
    assert bridge.subscribe_bars_data == {} and type(bridge.subscribe_bars_data) is dict
    assert bridge.positions == [] and bridge.order_id is None
    assert bridge.account_balance == AccountBalance()
    for missing in ("gateway", "celEnvironment", "GWAccountID"):
        with pytest.raises(AttributeError):
            getattr(bridge, missing)
    # Two bridges share nothing.
    assert varnex.VARNEX().eventGatewayIsUp is not bridge.eventGatewayIsUp


def test_construction_takes_no_arguments(varnex):
    with pytest.raises(TypeError, match=r"^VARNEX.__init__\(\) takes 1 positional argument but 2 were given$"):
        varnex.VARNEX(1)


def test_init_keeps_gateway_and_its_environment(varnex, trace):
    class Gateway:
        celEnvironment = object()

    bridge, first, second = varnex.VARNEX(), Gateway(), Gateway()
    second.celEnvironment = object()
    assert bridge.Init(first) is None
    assert bridge.gateway is first and bridge.celEnvironment is first.celEnvironment
    bridge.Init(gateway=second)
    assert bridge.gateway is second and bridge.celEnvironment is second.celEnvironment
    assert trace.trace_lines == []


def test_init_without_environment_stores_nothing(varnex):
    bridge = varnex.VARNEX()
    with pytest.raises(AttributeError):
        bridge.Init(object())
    assert not hasattr(bridge, "gateway") and not hasattr(bridge, "celEnvironment")


# ---- Logon ----------------------------------------------------------------------------------------

def test_logon_waits_for_the_up_status_from_another_thread(rig, trace, main_thread):
    rig.sim.reply("GWLogon", delay=0.3)
    user, password = "trader-7", "s3cr3t-pw"
    started = time.monotonic()
    assert rig.bridge.Logon(user, password) is None
    elapsed = time.monotonic() - started
    # The answer comes 0.3 s later on the simulator's thread; a wait that kept the GIL would run
    # into the 5-second limit instead.
    assert 0.25 <= elapsed < 2
    assert rig.sim.logons == [(user, password)]
    assert rig.sim.logons[0][0] is user and rig.sim.logons[0][1] is password
    rig.settle()
    assert trace.trace_lines == ["Connecting to GW", "Waiting for GW connection...", "GW connection is UP!"]
    assert trace.assert_messages == [(True, "GW connection timeout!")]
    assert rig.bridge.eventGatewayIsUp.is_set() and not rig.bridge.eventGatewayIsDown.is_set()
    status_event = [d for d in rig.sim.delivered if d[0] == "OnGWConnectionStatusChanged"][0]
    assert status_event[2] != main_thread.ident


@pytest.mark.parametrize("limit", [0.1, 0.4])
def test_logon_time_out_uses_the_current_timeout(rig, trace, timeout, limit):
    timeout(limit)
    rig.sim.reply("GWLogon", never=True)
    started = time.monotonic()
    assert rig.bridge.Logon("u", "p") is None
    elapsed = time.monotonic() - started
    assert limit - 0.01 <= elapsed < limit + 1.0
    assert trace.assert_messages == [(False, "GW connection timeout!")]
    assert trace.trace_lines == ["Connecting to GW", "Waiting for GW connection..."]


def test_second_logon_returns_at_once_and_still_sends(rig, trace, timeout):
    rig.logged_on()
    timeout(3)
    rig.sim.reply("GWLogon", never=True)
    started = time.monotonic()
    rig.bridge.Logon("u", "p")
    assert time.monotonic() - started < 0.5
    assert len(rig.sim.logons) == 2
    assert trace.assert_messages == [(True, "GW connection timeout!")] * 2


def test_logon_after_logoff_waits_for_a_new_up_status(rig, trace, timeout):
    rig.sim.add_account(GWAccountID=7, GWAccountName="Acct7")
    rig.logged_on()
    rig.bridge.GWAccountID = 7
    rig.bridge.Logoff()
    rig.settle()
    assert not rig.bridge.eventGatewayIsUp.is_set()
    # CQG does not come back: the logon must not report success.
    timeout(0.2)
    rig.sim.reply("GWLogon", never=True, times=1)
    rig.bridge.Logon("u", "p")
    assert trace.assert_messages[-1] == (False, "GW connection timeout!")
    # It does come back: the logon waits for it and succeeds.
    timeout(5)
    rig.bridge.Logon("u", "p")
    assert trace.assert_messages[-1] == (True, "GW connection timeout!")


def test_lost_connection_lowers_up_and_raises_down(rig, trace):
    rig.logged_on()
    rig.sim.gateway_status("csConnectionDown")
    rig.settle()
    assert not rig.bridge.eventGatewayIsUp.is_set() and rig.bridge.eventGatewayIsDown.is_set()
    assert trace.trace_lines[-1] == "GW connection is DOWN!"


@pytest.mark.parametrize("status", ["csConnectionDelayed", "csConnectionTrouble", "csConnectionNotLoggedOn"])
def test_other_statuses_change_nothing(rig, trace, status):
    rig.logged_on()
    before = list(trace.trace_lines)
    rig.sim.gateway_status(status)
    rig.settle()
    assert trace.trace_lines == before
    assert rig.bridge.eventGatewayIsUp.is_set() and not rig.bridge.eventGatewayIsDown.is_set()


def test_up_status_while_up_traces_again(rig, trace):
    rig.logged_on()
    rig.sim.gateway_status("csConnectionUp")
    rig.settle()
    assert trace.trace_lines.count("GW connection is UP!") == 2
    assert rig.bridge.eventGatewayIsUp.is_set()


@pytest.mark.parametrize("bad", [b"trader", None, 7, type("Text", (str,), {})("trader")])
@pytest.mark.parametrize("which", ["user_name", "password"])
def test_logon_argument_errors_come_before_anything_else(rig, trace, bad, which):
    args = {"user_name": "trader", "password": "pw", which: bad}
    with pytest.raises(TypeError) as info:
        rig.bridge.Logon(**args)
    assert str(info.value) == (f"Argument '{which}' has incorrect type "
                               f"(expected str, got {type(bad).__name__})")
    assert trace.trace_lines == [] and rig.sim.logons == []


def test_credentials_appear_in_no_text(rig, trace, timeout, capsys):
    user, password = "u-9f3e1", "p-7c2ab"
    secret_text = type("Secret", (str,), {})(password)
    rig.sim.credentials = ("someone-else", "other")
    rig.sim.add_account(GWAccountID=1, GWAccountName="A1")
    timeout(0.2)
    rig.bridge.Logon(user, password)              # refused by CQG: data error, not logged on
    rig.settle()
    for call in (lambda: rig.bridge.Logon(user, secret_text),
                 lambda: rig.bridge.Logon(user, password, password),
                 lambda: rig.bridge.Logon(user, password, extra=password),
                 lambda: rig.bridge.Logon(user_name=user, password=password, user=user)):
        with pytest.raises(TypeError) as info:
            call()
        assert user not in str(info.value) and password not in str(info.value)
    rig.sim.credentials = None
    timeout(5)
    rig.bridge.Logon(user, password)
    rig.bridge.GWAccountID = 1
    rig.bridge.Logoff()
    rig.settle()
    captured = capsys.readouterr()
    texts = trace.trace_lines + [m for _, m in trace.assert_messages] + [captured.out, captured.err]
    assert any("OnDataError" in t for t in trace.trace_lines)
    assert not [t for t in texts if user in str(t) or password in str(t)]


def test_logon_keywords_bind_by_name(rig):
    rig.bridge.Logon(password="pw", user_name="trader")
    assert rig.sim.logons == [("trader", "pw")]


# ---- Logoff ---------------------------------------------------------------------------------------

def test_logoff_clears_down_first_and_waits_for_a_new_down(rig, trace, timeout):
    rig.sim.add_account(GWAccountID=3, GWAccountName="Main")
    rig.logged_on()
    rig.bridge.GWAccountID = 3
    rig.sim.gateway_status("csConnectionDown")  # lost before: down already set
    rig.settle()
    rig.sim.gateway_status("csConnectionUp")
    rig.settle()
    assert rig.bridge.eventGatewayIsDown.is_set()
    trace.reset()
    timeout(0.2)
    rig.sim.reply("GWLogoff", never=True)
    assert rig.bridge.Logoff() is None
    assert trace.assert_messages == [(False, "GW disconnection timeout!")]
    assert trace.trace_lines == ["Logoff from GW", "GW Account id: 3 name: Main",
                                 "[Found] GW Account id: 3 name: Main", "Successfully logoff account Main"]
    assert rig.sim.logoffs == 1 and not rig.bridge.eventGatewayIsDown.is_set()


def test_logoff_completes_when_the_down_status_comes(rig, trace):
    rig.sim.add_account(GWAccountID=3, GWAccountName="Main")
    rig.logged_on()
    rig.bridge.GWAccountID = 3
    rig.sim.reply("GWLogoff", delay=0.2)
    started = time.monotonic()
    rig.bridge.Logoff()
    assert 0.15 <= time.monotonic() - started < 2
    rig.settle()
    assert trace.assert_messages[-1] == (True, "GW disconnection timeout!")
    assert trace.trace_lines[-3:] == ["[Found] GW Account id: 3 name: Main", "GW connection is DOWN!",
                                      "Successfully logoff account Main"]
    # Logoff leaves the account id and the rest alone.
    assert rig.bridge.GWAccountID == 3 and rig.bridge.positions == []


def test_second_logoff_times_out_without_a_new_down(rig, trace, timeout):
    rig.sim.add_account(GWAccountID=3, GWAccountName="Main")
    rig.logged_on()
    rig.bridge.GWAccountID = 3
    rig.bridge.Logoff()
    rig.settle()
    timeout(0.2)
    rig.sim.reply("GWLogoff", never=True)
    rig.bridge.Logoff()
    assert trace.assert_messages[-1] == (False, "GW disconnection timeout!")


def test_logoff_before_an_account_is_selected(rig, trace):
    rig.logged_on()
    rig.sim.gateway_status("csConnectionDown")
    rig.settle()
    trace.reset()
    with pytest.raises(AttributeError, match="GWAccountID"):
        rig.bridge.Logoff()
    assert trace.trace_lines == ["Logoff from GW"]
    assert rig.sim.logoffs == 0 and rig.bridge.eventGatewayIsDown.is_set()


def test_logoff_with_an_unknown_account_fails_after_logging_off(rig, trace):
    rig.sim.add_account(GWAccountID=3, GWAccountName="Main")
    rig.logged_on()
    rig.bridge.GWAccountID = 99
    with pytest.raises(AttributeError, match="GWAccountName"):
        rig.bridge.Logoff()
    rig.settle()
    assert rig.sim.logoffs == 1
    assert trace.assert_messages[-1] == (True, "GW disconnection timeout!")
    assert not [t for t in trace.trace_lines if t.startswith("Successfully logoff")]


def test_calls_before_init_fail_on_the_environment(varnex, trace):
    bridge = varnex.VARNEX()
    with pytest.raises(AttributeError, match="celEnvironment"):
        bridge.Logon("u", "p")
    assert trace.trace_lines == ["Connecting to GW"]


# ---- data connection and data errors --------------------------------------------------------------

def test_data_connection_status_is_printed_not_traced(rig, trace, capsys):
    rig.sim.data_status("csConnectionUp")
    rig.settle()
    assert capsys.readouterr().out == "DataConnectionStatus=0\n"
    assert trace.trace_lines == []
    rig.bridge.OnDataConnectionStatusChanged(newStatus="odd")
    assert capsys.readouterr().out == "DataConnectionStatus=odd\n"


def test_data_error_is_traced_once(rig, trace, main_thread):
    rig.sim.data_error(code=5, description="ignored by the bridge",
                       error=SimError(Code=5, Description="Bad symbol"))
    rig.settle()
    assert trace.trace_lines == ["OnDataError: Code: 5 Description: Bad symbol"]
    assert rig.sim.delivered[-1][2] != main_thread.ident
    rig.bridge.OnDataError(None, "something")
    assert len(trace.trace_lines) == 1


def test_data_error_goes_through_dispatch(rig, trace, monkeypatch):
    wrapped = SimError(Code=8, Description="wrapped")
    seen = []
    monkeypatch.setattr(win32com.client, "Dispatch", lambda obj: seen.append(obj) or wrapped)
    raw = object()
    rig.bridge.OnDataError(raw, None)
    assert seen == [raw]
    assert trace.trace_lines == ["OnDataError: Code: 8 Description: wrapped"]


# ---- outside errors pass through; constants are read at each use -----------------------------------

class Boom(Exception):
    pass


def test_errors_of_cqg_and_the_environment_pass_through(rig, varnex, monkeypatch):
    boom = Boom("from outside")

    def fail(*args, **kwargs):
        raise boom

    monkeypatch.setattr(rig.sim, "GWLogon", fail)
    with pytest.raises(Boom) as info:
        rig.bridge.Logon("u", "p")
    assert info.value is boom
    monkeypatch.undo()

    for name in ("Trace", "AssertMessage"):
        with monkeypatch.context() as m:
            m.setattr(varnex, name, fail)
            with pytest.raises(Boom) as info:
                rig.bridge.Logon("u", "p")
            assert info.value is boom
    rig.settle()

    with monkeypatch.context() as m:
        m.setattr(win32com.client, "Dispatch", fail)
        with pytest.raises(Boom) as info:
            rig.bridge.get_account_from_gwaccountid(1)
        assert info.value is boom


def test_errors_in_event_methods_reach_the_environment(rig, monkeypatch):
    boom = Boom("dispatch failed")

    def fail(obj):
        raise boom

    monkeypatch.setattr(win32com.client, "Dispatch", fail)
    rig.sim.data_error(code=1)
    rig.settle()
    assert rig.sim.event_errors == [("OnDataError", boom)]
    rig.sim.event_errors.clear()


def test_connection_constants_are_read_at_each_event(rig, trace, constants, monkeypatch):
    monkeypatch.setattr(constants, "csConnectionUp", 10)
    reads = constants.reads["csConnectionUp"]
    rig.bridge.OnGWConnectionStatusChanged(0)  # the old value means nothing now
    assert not rig.bridge.eventGatewayIsUp.is_set()
    rig.logged_on()  # the simulator reports 10 now
    assert rig.bridge.eventGatewayIsUp.is_set()
    # Each event read each of the two names anew.
    assert constants.reads["csConnectionUp"] - reads >= 3


def test_status_handler_help_lists_cqg_statuses(varnex):
    for handler in (varnex.VARNEX.OnGWConnectionStatusChanged, varnex.VARNEX.OnDataConnectionStatusChanged):
        doc = handler.__doc__
        names = ["csConnectionDelayed", "csConnectionDown", "csConnectionNotLoggedOn",
                 "csConnectionTrouble", "csConnectionUp"]
        assert [doc.index(n) for n in names] == sorted(doc.index(n) for n in names)
        assert "Connected but not logged on Gateway." in doc
