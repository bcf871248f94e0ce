"""Stand-in for the CQG environment module.

`CELEnvironment` owns the CQG root object (`cqgCEL`, the simulated one here) and connects an
event sink to it. `Trace` keeps every progress line in `trace_lines`; `AssertMessage` keeps every
(condition, message) pair in `assert_messages` and otherwise returns, so the caller goes on.
`reset()` empties both; `echo(True)` also prints each line as it is traced.
"""
import threading

trace_lines = []
assert_messages = []
_echo = False
_lock = threading.Lock()


class CELSinkBase:
    """Base of an event sink: CQG's events reach the sink as calls of its methods named after them
    (OnGWConnectionStatusChanged, OnOrderChanged, ...), with CQG's arguments in CQG's order, on the
    thread that delivers CQG's events."""


def Trace(text):
    with _lock:
        trace_lines.append(text)
    if _echo:
        print(f"[trace] {text}")


def AssertMessage(condition, message):
    with _lock:
        assert_messages.append((condition, message))
    if _echo and not condition:
        print(f"[assert] {message}")


def reset():
    with _lock:
        trace_lines.clear()
        assert_messages.clear()


def echo(on=True):
    global _echo
    _echo = bool(on)


class CELEnvironment:
    """Holds the CQG root object; `attach(sink)` makes `sink` the receiver of its events."""

    def __init__(self, cqgCEL=None):
        if cqgCEL is None:
            from lumora_trader.gateways.cqg.simulator import SimulatedCQGCEL

            cqgCEL = SimulatedCQGCEL()
        self.cqgCEL = cqgCEL

    def attach(self, sink):
        self.cqgCEL.attach(sink)

    def shutdown(self):
        self.cqgCEL.close()
