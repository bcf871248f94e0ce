"""Timed-bar subscriptions, the per-security bar store rolled by CQG's bar events, and gap filling
when the gateway reads a list, driven through the simulated CQG on its own thread."""
import os
import subprocess
import sys
import time
from datetime import datetime, timedelta

import pytest

from lumora_trader.core.data import Bar
from lumora_trader.gateways.cqg.simulator import SimError, SimTimedBar

INVALID = -2147483648
T0 = datetime(2024, 3, 4, 9, 30)


def cqg_bars(count, start=T0, step=timedelta(minutes=1)):
    return [SimTimedBar(start + step * i, 100 + i, 101 + i, 99 + i, 100.5 + i, 10 + i)
            for i in range(count)]


def as_bar(cqg_bar, security):
    t = cqg_bar.Timestamp
    return Bar(datetime(t.year, t.month, t.day, t.hour, t.minute, t.second), security,
               cqg_bar.Open, cqg_bar.High, cqg_bar.Low, cqg_bar.Close, cqg_bar.ActualVolume)


@pytest.fixture
def ep(rig):
    return rig.gateway.securities["EPZ6"]


def subscribed(rig, bars, symbol="EPZ6", **kwargs):
    rig.sim.set_bar_history(symbol, bars)
    rig.bridge.subscribe_bar(symbol, len(bars), **kwargs)
    rig.settle()


# ---- subscribe_bar ----------------------------------------------------------------------------------

@pytest.mark.parametrize("freq, lookback, period", [
    ("1Min", 100, ("IntradayPeriod", "pfds1Min")),
    ("1Day", 2.7, ("HistoricalPeriod", "hpDaily")),
    (None, 0, ("IntradayPeriod", "pfds1Min")),
    ("1Min", -5, ("IntradayPeriod", "pfds1Min")),
])
def test_subscribe_bar_request(rig, trace, constants, freq, lookback, period):
    seen = {}
    real = rig.sim.RequestTimedBars

    def request_timed_bars(request):
        seen["done"] = rig.bridge.eventBarDone.is_set()
        seen["settings"] = len(request.assignments)
        return real(request)

    rig.sim.RequestTimedBars = request_timed_bars
    rig.bridge.eventBarDone.set()
    kwargs = {} if freq is None else {"freq": freq}
    started = time.monotonic()
    assert rig.bridge.subscribe_bar("EPZ6", lookback, **kwargs) is None
    assert time.monotonic() - started < 2
    request, = rig.sim.requests
    assert request.assignments == [
        ("Symbol", "EPZ6"), ("RangeStart", 0), ("RangeEnd", -int(lookback) - 1),
        (period[0], getattr(constants, period[1])),
        ("DailyBarClose", constants.dbcLastQuoteOrSettlement), ("UpdatesEnabled", True),
        ("IncludeOutput", (constants.tbrContractVolume, True)),
        ("IncludeOutput", (constants.tbrCommodityVolume, True)),
        ("SessionsFilter", "all")]
    # The event is cleared after every setting and before the request goes out.
    assert seen == {"done": False, "settings": 9}
    freq = freq or "1Min"
    assert trace.trace_lines == [f"Create {freq} timed bars request for EPZ6",
                                 "Waiting for eventBarDone in subscribe_bar(EPZ6)...",
                                 "eventBarDone is done."]


@pytest.mark.parametrize("freq", ["5Min", "1min", "1D"])
def test_subscribe_bar_refuses_other_bar_lengths(rig, trace, freq):
    rig.bridge.eventBarDone.set()
    with pytest.raises(ValueError) as info:
        rig.bridge.subscribe_bar("EPZ6", 10, freq)
    assert str(info.value) == f"Parameter freq={freq} is Not supported. Only ('1Day', '1Min') are allowed."
    assert trace.trace_lines == [] and rig.sim.requests == [] and rig.bridge.eventBarDone.is_set()


@pytest.mark.parametrize("args, message", [
    ((5, 10), "Argument 'cqg_symbol' has incorrect type (expected str, got int)"),
    (("EPZ6", "10"), "Argument 'lookback_period' has incorrect type (expected int, got str)"),
    (("EPZ6", 10, None), "Argument 'freq' has incorrect type (expected str, got NoneType)"),
])
def test_subscribe_bar_argument_checks(rig, trace, args, message):
    with pytest.raises(TypeError) as info:
        rig.bridge.subscribe_bar(*args)
    assert str(info.value) == message and trace.trace_lines == []


@pytest.mark.parametrize("shape", [dict(never=True), dict(error=True)])
def test_subscribe_bar_goes_on_without_a_good_answer(rig, trace, timeout, ep, shape):
    timeout(0.2)
    rig.sim.reply("RequestTimedBars", **shape)
    started = time.monotonic()
    rig.bridge.subscribe_bar("EPZ6", 5)
    elapsed = time.monotonic() - started
    assert (0.19 <= elapsed < 1.2) if "never" in shape else elapsed < 1
    assert trace.trace_lines[-1] == "eventBarDone is done."
    rig.settle()
    assert rig.bridge.subscribe_bars_data == {}


# ---- resolving a window ------------------------------------------------------------------------------

def test_resolve_stores_every_bar_but_the_forming_one(rig, ep, main_thread):
    history = cqg_bars(5)
    history[1].Timestamp = history[1].Timestamp.replace(second=9, microsecond=750000)
    history[2].Close = INVALID  # stored as CQG gave it
    subscribed(rig, history)
    stored = rig.bridge.subscribe_bars_data[ep]
    assert stored == [as_bar(b, ep) for b in history[:4]]
    assert stored[1].datetime == T0.replace(minute=31, second=9) and stored[1].datetime.tzinfo is None
    assert stored[2].close == INVALID
    assert rig.bridge.eventBarDone.is_set()
    assert rig.gateway.symbol_lookups == ["EPZ6"]


@pytest.mark.parametrize("history, error", [([], None), (cqg_bars(3), SimError())])
def test_resolve_without_bars_or_with_an_error_adds_nothing(rig, history, error):
    timedbars = rig.sim.add_timed_bars_set("EPZ6", history)
    rig.sim.emit("OnTimedBarsResolved", timedbars, error)
    rig.settle()
    assert rig.bridge.subscribe_bars_data == {} and rig.bridge.eventBarDone.is_set()


def test_second_resolve_keeps_the_stored_list(rig, ep):
    subscribed(rig, cqg_bars(4))
    stored = rig.bridge.subscribe_bars_data[ep]
    kept = list(stored)
    subscribed(rig, cqg_bars(9, start=T0 + timedelta(hours=1)))
    assert rig.bridge.subscribe_bars_data[ep] is stored and stored == kept
    assert rig.bridge.eventBarDone.is_set()


def test_resolve_that_fails_part_way_stores_nothing(rig, ep, timeout):
    """A bar CQG cannot deliver: no truncated window is left behind, so the next resolve builds
    the whole one."""
    timeout(0.2)
    history = cqg_bars(5)
    del history[2].Open
    subscribed(rig, history)
    (event, error), = rig.sim.event_errors
    rig.sim.event_errors.clear()
    assert event == "OnTimedBarsResolved" and isinstance(error, AttributeError)
    assert ep not in rig.bridge.subscribe_bars_data and not rig.bridge.eventBarDone.is_set()
    timeout(5)
    subscribed(rig, cqg_bars(5))
    assert len(rig.bridge.subscribe_bars_data[ep]) == 4


# ---- new bars ------------------------------------------------------------------------------------------

def test_new_completed_bars_roll_the_list(rig, ep, capsys):
    history = cqg_bars(4)
    subscribed(rig, history)
    stored = rig.bridge.subscribe_bars_data[ep]
    capsys.readouterr()
    # A new bar starts: the one before it (the former forming bar) has completed.
    rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=4), 1, 1, 1, 1, 1))
    rig.settle()
    expected = [as_bar(b, ep) for b in history[1:4]]
    rolled = rig.bridge.subscribe_bars_data[ep]
    assert rolled is stored and rolled == expected  # the list handed out is the live one
    assert capsys.readouterr().out == f"[2] OnTimedBarsAdded: {expected[-1]}\n"
    # A completed bar not later than the last stored one changes nothing; nor does a changed bar.
    rig.sim.update_bar("EPZ6", 3, Close=555)
    timedbars = rig.sim.timed_bars("EPZ6")[0]
    timedbars.Item(4).Timestamp = T0 + timedelta(minutes=3)
    rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=5), 1, 1, 1, 1, 1))
    rig.settle()
    assert rig.bridge.subscribe_bars_data[ep] is rolled and rolled == expected
    assert capsys.readouterr().out == ""


def test_added_event_with_a_single_bar_does_nothing(rig, ep):
    rig.bridge.subscribe_bars_data[ep] = ["untouched"]
    timedbars = rig.sim.add_timed_bars_set("EPZ6", cqg_bars(1))
    rig.sim.emit("OnTimedBarsAdded", timedbars)
    rig.settle()
    assert rig.bridge.subscribe_bars_data[ep] == ["untouched"]


def test_window_without_completed_bars_starts_with_the_first_completed_one(rig, ep, capsys):
    subscribed(rig, cqg_bars(1))
    window = rig.bridge.subscribe_bars_data[ep]
    assert window == []
    rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=1), 1, 1, 1, 1, 1))
    rig.settle()
    assert rig.bridge.subscribe_bars_data[ep] is window and window == [as_bar(cqg_bars(1)[0], ep)]
    assert capsys.readouterr().out.startswith("[2] OnTimedBarsAdded: ")
    rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=2), 1, 1, 1, 1, 1))
    rig.settle()
    assert [b.datetime for b in rig.bridge.subscribe_bars_data[ep]] == [T0 + timedelta(minutes=1)]


def test_added_bars_without_a_list(rig, ep):
    timedbars = rig.sim.add_timed_bars_set("EPZ6", cqg_bars(3))
    rig.sim.emit("OnTimedBarsAdded", timedbars)
    rig.settle()
    rig.bridge.subscribe_bars_data[ep] = None
    rig.sim.emit("OnTimedBarsAdded", timedbars)
    rig.settle()
    (_, missing), (_, none_entry) = rig.sim.event_errors
    rig.sim.event_errors.clear()
    assert isinstance(missing, KeyError)
    assert isinstance(none_entry, AssertionError)
    assert str(none_entry) == "We should have initiated data in OnTimedBarsResolved first!"


def test_the_entry_check_is_skipped_without_assertions():
    code = r"""
from lumora_trader.gateways.cqg.simulator import SimulatedCQGCEL, SimTimedBar
from lumora_trader.gateways.cqg.sim_gateway import SimGateway
from lumora_trader.gateways.cqg.wrapper.CELEnvironment import CELEnvironment
from lumora_trader.gateways.cqg.wrapper.varnex import VARNEX
from datetime import datetime
sim = SimulatedCQGCEL()
gateway = SimGateway({"EP": "ep"}, CELEnvironment(sim))
bridge = gateway.connect(VARNEX())
bars = sim.add_timed_bars_set("EP", [SimTimedBar(datetime(2024, 1, 1), 1, 1, 1, 1, 1)] * 2)
bridge.subscribe_bars_data["ep"] = None
try:
    bridge.OnTimedBarsAdded(bars)
except Exception as e:
    print(type(e).__name__)
sim.close()
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "TypeError"


def test_both_bar_lengths_share_one_list(rig, ep):
    minutes = cqg_bars(3)
    subscribed(rig, minutes)
    rig.sim.set_bar_history("EPZ6", cqg_bars(5, start=T0 - timedelta(days=5), step=timedelta(days=1)))
    rig.bridge.subscribe_bar("EPZ6", 5, "1Day")
    rig.settle()
    stored = rig.bridge.subscribe_bars_data[ep]
    assert stored == [as_bar(b, ep) for b in minutes[:2]]
    assert len(rig.sim.timed_bars("EPZ6")) == 2
    # A new bar on either set appends when it is later than the last stored bar.
    rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=3), 1, 1, 1, 1, 1))
    rig.settle()
    assert [b.datetime for b in rig.bridge.subscribe_bars_data[ep]] == [
        T0 + timedelta(minutes=1), T0 + timedelta(minutes=2)]


def test_updated_and_removed_bars_are_ignored(rig, ep):
    history = cqg_bars(3)
    subscribed(rig, history)
    kept = list(rig.bridge.subscribe_bars_data[ep])
    rig.sim.update_bar("EPZ6", 0, Close=1)
    rig.sim.remove_bar("EPZ6", 1)
    rig.settle()
    assert rig.bridge.subscribe_bars_data[ep] == kept


def test_dump_bar(rig, trace):
    bar = SimTimedBar(T0, 1.5, 2, 1, 1.75, 30, TickVolume=7, ActualVolumeFractional=30.5)
    assert rig.bridge.dumpBar(bar, index=4) is None
    assert trace.trace_lines == [
        "Bar index: 4 Timestamp 2024-03-04 09:30:00 Open 1.5 High 2 Low 1 Close 1.75 "
        "ActualVolumeFractional 30.5 CommodityVolumeFractional 30 ContractVolumeFractional 30 TickVolume 7"]
    with pytest.raises(AttributeError):
        rig.bridge.dumpBar(object(), 0)


def test_subscribe_then_unsubscribe(rig, ep, trace):
    subscribed(rig, cqg_bars(3))
    assert rig.bridge.unsubscribe_bar("EPZ6") is None
    assert ep not in rig.bridge.subscribe_bars_data and rig.sim.timed_bars("EPZ6") == []
    assert trace.trace_lines[-1] == "Successfully unsubscribe timedbar for EPZ6"


# ---- gap filling ---------------------------------------------------------------------------------------

def bars_of(rows, security="ep"):
    """Bars from (open, high, low, close, volume) rows, one minute apart; None is INVALID."""
    return [Bar(T0 + timedelta(minutes=i), security,
                *(INVALID if v is None else v for v in row)) for i, row in enumerate(rows)]


def values(bars):
    return [tuple(None if getattr(b, f) == INVALID else getattr(b, f)
                  for f in ("open", "high", "low", "close", "volume")) for b in bars]


GAP_CASES = {
    "nothing missing": ([(1, 2, 0, 1, 5), (2, 3, 1, 2, 6)], [(1, 2, 0, 1, 5), (2, 3, 1, 2, 6)]),
    "one bar": ([(1, 2, 0, 1, 5)], [(1, 2, 0, 1, 5)]),
    "missing, present, missing": (
        [(None, 2, 0, 1, 5), (7, 3, 1, 2, 6), (None, 3, 1, 2, 6)],
        [(7, 2, 0, 1, 5), (7, 3, 1, 2, 6), (7, 3, 1, 2, 6)]),
    "first two lack high": (
        [(1, None, 0, 1, 5), (1, None, 0, 1, 5), (1, 9, 0, 1, 5)],
        [(1, 9, 0, 1, 5), (1, 9, 0, 1, 5), (1, 9, 0, 1, 5)]),
    "missing close takes the earlier value": (
        [(1, 2, 0, 4.5, 5), (1, 2, 0, None, 5), (1, 2, 0, 6.5, 5)],
        [(1, 2, 0, 4.5, 5), (1, 2, 0, 4.5, 5), (1, 2, 0, 6.5, 5)]),
    "each field on its own, volume like a price": (
        [(None, 2, None, 1, None), (3, None, 0.5, None, 8.0), (None, None, None, 2, None)],
        [(3, 2, 0.5, 1, 8.0), (3, 2, 0.5, 1, 8.0), (3, 2, 0.5, 2, 8.0)]),
    "a float marker counts as missing": (
        [(1, 2, 0, 1, 5), (float(INVALID), 2, 0, 1, 5)], [(1, 2, 0, 1, 5), (1, 2, 0, 1, 5)]),
}


@pytest.mark.parametrize("rows, expected", GAP_CASES.values(), ids=GAP_CASES)
def test_gap_filling(rig, rows, expected):
    """Filled in place: the stored list itself is handed out, holding the same bars, and a bar
    the caller held before the call shows its fills."""
    bars = bars_of(rows)
    held = list(bars)
    rig.bridge.subscribe_bars_data["ep"] = bars
    result = rig.bridge.get_subscribe_bars_data("ep")
    assert result is bars and rig.bridge.subscribe_bars_data["ep"] is bars
    assert all(a is b for a, b in zip(result, held)) and len(result) == len(held)
    assert values(held) == expected
    assert rig.bridge.get_subscribe_bars_data(security="ep") is bars and values(bars) == expected


@pytest.mark.parametrize("entry", ["absent", None, []])
def test_nothing_to_hand_out(rig, entry):
    if entry != "absent":
        rig.bridge.subscribe_bars_data["ep"] = entry
    assert rig.bridge.get_subscribe_bars_data("ep") is None


@pytest.mark.parametrize("rows, filled", [
    ([(1, 2, 0, 1, None), (2, 3, 1, 2, None)], [(1, 2, 0, 1, None), (2, 3, 1, 2, None)]),
    ([(None, 2, 0, 1, None)], [(None, 2, 0, 1, None)]),
    ([(None, 2, 0, 1, 5), (None, 3, None, 2, 5)], [(None, 2, 0, 1, 5), (None, 3, 0, 2, 5)]),
])
def test_newest_bar_still_missing_a_field(rig, rows, filled):
    bars = bars_of(rows)
    held = list(bars)
    rig.bridge.subscribe_bars_data["ep"] = bars
    with pytest.raises(ValueError) as info:
        rig.bridge.get_subscribe_bars_data("ep")
    assert str(info.value) == f"The latest bar is INVALID: {bars[-1]}."
    # The fills made stay, in the stored bars themselves.
    assert rig.bridge.subscribe_bars_data["ep"] is bars and all(a is b for a, b in zip(bars, held))
    assert values(held) == filled


def test_a_refused_bar_is_told_as_it_was_checked(rig):
    """Another thread may complete the newest bar the moment the bar lock is let go: the refusal
    still tells the bar that was found missing a value."""
    bars = bars_of([(None, 2, 0, 1, 5), (None, 3, 1, 2, 6)])
    checked = f"The latest bar is INVALID: {bars[-1]}."
    lock = rig.bridge._bars_lock

    class CompletedOnRelease:
        def acquire(self, *args, **kwargs):
            return lock.acquire(*args, **kwargs)

        def release(self):
            lock.release()
            bars[-1].open = 3

    rig.bridge._bars_lock = CompletedOnRelease()
    rig.bridge.subscribe_bars_data["ep"] = bars
    with pytest.raises(ValueError) as info:
        rig.bridge.get_subscribe_bars_data("ep")
    assert str(info.value) == checked and bars[-1].open == 3


def test_gap_filling_reads_the_current_marker(rig, varnex, monkeypatch):
    monkeypatch.setattr(varnex, "INVALID_VALUE", -1)
    bars = bars_of([(1, 2, 0, 1, 5), (-1, 2, 0, 1, 5)])
    rig.bridge.subscribe_bars_data["ep"] = bars
    assert rig.bridge.get_subscribe_bars_data("ep")[1].open == 1


def test_gap_filling_of_bars_from_cqg(rig, ep):
    history = cqg_bars(4)
    history[0].High = INVALID
    history[1].ActualVolume = INVALID
    subscribed(rig, history)
    bars = rig.bridge.get_subscribe_bars_data(ep)
    assert bars[0].high == history[1].High and bars[1].volume == history[0].ActualVolume
