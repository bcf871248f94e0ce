"""What the bridge prints on CQG's thread: a writer that stalls, or that serialises on a lock of its
own, never holds up a reader of bars, and a stream swapped back and dropped while an event prints
to it leaves the process running."""
import io
import os
import subprocess
import sys
import threading
from datetime import datetime, timedelta

import pytest

from lumora_trader.gateways.cqg.simulator import SimTimedBar

INVALID = -2147483648
T0 = datetime(2024, 3, 4, 9, 30)
CQG_THREAD = "CQG events"  # the simulator's delivering thread


class GatedWriter(io.StringIO):
    """sys.stdout for a test: a write on CQG's thread first says so (`writing`), then passes
    `gate`, as a console paused by a selection or a tee that serialises its writers would."""

    def __init__(self, gate):
        super().__init__()
        self.gate, self.writing, self.gave_up = gate, threading.Event(), False

    def write(self, text):
        if threading.current_thread().name == CQG_THREAD:
            self.writing.set()
            # Bounded, so a test of a faulty bridge fails instead of hanging for good.
            self.gave_up |= not self.gate(5)
        return super().write(text)


def stalled():
    released = threading.Event()
    return released.wait, released.set


def serialised():
    lock = threading.Lock()

    def take_and_give_back(timeout):
        if not lock.acquire(timeout=timeout):
            return False
        lock.release()
        return True
    return take_and_give_back, lock


WINDOWS = {
    "whole": [],
    "with gaps to fill": [(1, "Open"), (2, "ActualVolume")],
}


@pytest.mark.parametrize("gaps", WINDOWS.values(), ids=WINDOWS)
@pytest.mark.parametrize("writer", ["stalled", "serialised on a lock the reader holds"])
def test_a_reader_of_bars_never_waits_for_the_output_of_a_bar_event(rig, monkeypatch, gaps, writer):
    """CQG's thread rolls in a new bar and prints its line to a writer that does not return: a
    strategy thread reading the window is not held up, and reads the rolled, filled window."""
    ep = rig.gateway.securities["EPZ6"]
    history = [SimTimedBar(T0 + timedelta(minutes=i), 100 + i, 101 + i, 99 + i, 100 + i, 10)
               for i in range(4)]
    for index, field in gaps:
        setattr(history[index], field, INVALID)
    rig.sim.set_bar_history("EPZ6", history)
    rig.bridge.subscribe_bar("EPZ6", 3)
    rig.settle()

    reader_holds = threading.Event()
    if writer == "stalled":
        gate, release = stalled()

        def read():
            return rig.bridge.get_subscribe_bars_data(ep)
    else:
        gate, lock = serialised()
        release = lambda: None  # noqa: E731 - the reader lets go of the lock itself

        def read():
            # A thread that holds the writer's lock (inside a logging call, say) reads bars.
            with lock:
                reader_holds.set()
                assert out.writing.wait(5)
                return rig.bridge.get_subscribe_bars_data(ep)

    out = GatedWriter(gate)
    monkeypatch.setattr(sys, "stdout", out)
    result = {}
    reader = threading.Thread(target=lambda: result.setdefault("bars", read()), daemon=True)
    try:
        if writer == "stalled":
            rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=4), 1, 1, 1, 1, 1))
            assert out.writing.wait(5)
            reader.start()
        else:
            reader.start()
            assert reader_holds.wait(5)
            rig.sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=4), 1, 1, 1, 1, 1))
        reader.join(2)
        assert not reader.is_alive(), "the reader waited for CQG's output"
    finally:
        release()
        reader.join(10)
    rig.settle()
    bars = result["bars"]
    assert bars is rig.bridge.subscribe_bars_data[ep]
    assert [bar.datetime for bar in bars] == [T0 + timedelta(minutes=i) for i in (1, 2, 3)]
    assert not any(INVALID in (bar.open, bar.volume) for bar in bars)
    assert not out.gave_up
    assert out.getvalue() == f"[2] OnTimedBarsAdded: {bars[-1]}\n"


# Each event that prints, as CQG delivers it to a bridge subscribed to EPZ6's bars.
SWAPPED_STREAM = r"""
import contextlib, gc, io, sys, threading
from datetime import datetime, timedelta

from lumora_trader.gateways.cqg.sim_gateway import SimGateway
from lumora_trader.gateways.cqg.simulator import SimTimedBar, SimulatedCQGCEL
from lumora_trader.gateways.cqg.wrapper import CELEnvironment as cel
from lumora_trader.gateways.cqg.wrapper import varnex

sim = SimulatedCQGCEL()
gateway = SimGateway(securities={"EPZ6": "EPZ6"}, celEnvironment=cel.CELEnvironment(sim))
bridge = gateway.connect(varnex.VARNEX())
T0 = datetime(2024, 3, 4, 9, 30)
sim.set_bar_history("EPZ6", [SimTimedBar(T0 + timedelta(minutes=i), 1, 1, 1, 1, 1) for i in range(3)])
bridge.subscribe_bar("EPZ6", 2)
assert sim.wait_idle(5)
EVENTS = {
    "data connection status": lambda: sim.data_status("csConnectionUp"),
    "completed bar": lambda: sim.push_bar("EPZ6", SimTimedBar(T0 + timedelta(minutes=3), 1, 1, 1, 1, 1)),
    "order added elsewhere": lambda: sim.add_external_order(),
}
entered, go = threading.Event(), threading.Event()


class Slow(io.StringIO):
    def write(self, text):
        if threading.current_thread().name == "CQG events" and not entered.is_set():
            entered.set()
            go.wait(5)
        return super().write(text)


with contextlib.redirect_stdout(Slow()):
    EVENTS[sys.argv[1]]()
    assert entered.wait(5)
# sys.stdout is back; nothing but the print under way on CQG's thread holds the stream now.
gc.collect()
go.set()
assert sim.wait_idle(5)
assert not sim.event_errors, sim.event_errors
print("still running")
"""


@pytest.mark.parametrize("event", ["data connection status", "completed bar", "order added elsewhere"])
def test_a_stream_swapped_back_and_dropped_during_an_event_print(event):
    """A redirect_stdout block ends while CQG's thread is inside a write to its stream. With the
    debug allocator a print that only borrowed the stream writes its line end to freed memory."""
    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", SWAPPED_STREAM, event], capture_output=True,
                          text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "still running\n"


@pytest.mark.parametrize("stdout, error", [(None, None), ("missing", "lost sys.stdout")])
def test_event_output_without_a_stream(rig, monkeypatch, stdout, error):
    """As the host's print does: nothing is written to a None stdout, and a missing one fails."""
    if stdout == "missing":
        monkeypatch.delattr(sys, "stdout")
    else:
        monkeypatch.setattr(sys, "stdout", stdout)
    if error is None:
        assert rig.bridge.OnDataConnectionStatusChanged(0) is None
    else:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            rig.bridge.OnDataConnectionStatusChanged(0)
