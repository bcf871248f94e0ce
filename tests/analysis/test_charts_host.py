"""The charts live in a host with other threads and with finalisers: a finaliser that decodes a cell
while a decode is building its values gets its own value and leaves the outer one intact, and a
host thread keeps running while a chart reads and decodes its result file."""
import ast
import datetime as dt
import os
import subprocess
import sys
import textwrap
import threading
import time
import webbrowser

import pytest

from lumora_trader.plugins.analysis import performance as P

# A finaliser in a reference cycle that decodes another cell; each run leaves a new cycle behind,
# so with the collector's threshold at 1 nearly every container the outer decode allocates can
# collect one and run the finaliser inside that allocation (3.11 collects there; later hosts
# collect only between bytecodes, where nothing of the decode is under way).
REENTRY = textwrap.dedent("""
    import ast, gc, sys
    from lumora_trader.plugins.analysis import performance as P

    INNER = "['x', ['x', 3]]"
    inner_results = []

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            inner_results.append(P.{inner}(INNER))
            Cycle()

    outer = {outer!r}
    Cycle()
    gc.set_threshold(1)
    got = [P.{outer_call}(outer) for _ in range(3)]
    gc.set_threshold(700)
    want = {want}
    assert all(g == want for g in got), (got[0], want)
    assert inner_results and all(r == {inner_want!r} for r in inner_results), inner_results[:3]
    print("ok", len(inner_results))
""")

_BIG_CELL = str([[i, [i + 1, float(i)], {"k": [i]}] for i in range(201)])
_ACTIONS = str(["".join(str({"sec": f"S{i}", "offset": "OPEN", "side": "LONG", "qty": [i]}) + "|"
                        for i in range(201)), ""])


@pytest.mark.parametrize("outer_call, outer, want, inner, inner_want", [
    ("string_to_numbers", _BIG_CELL, f"ast.literal_eval({_BIG_CELL!r})", "string_to_numbers",
     ["x", ["x", 3]]),
    ("get_signal_from_action", _ACTIONS, repr("|".join(f"gw1_S{i}_OPEN_LONG" for i in range(201))),
     "string_to_numbers", ["x", ["x", 3]]),
    ("string_to_numbers", _BIG_CELL, f"ast.literal_eval({_BIG_CELL!r})", "get_signal_from_action",
     ""),
], ids=["decode-in-decode", "decode-in-signal-text", "signal-text-in-decode"])
def test_a_finaliser_decoding_during_a_decode(outer_call, outer, want, inner, inner_want):
    if inner == "get_signal_from_action":
        inner_code = REENTRY.replace('INNER = "[\'x\', [\'x\', 3]]"', "INNER = \"['', '']\"")
    else:
        inner_code = REENTRY
    code = inner_code.format(outer=outer, outer_call=outer_call, want=want, inner=inner,
                             inner_want=inner_want)
    # A crash would end pytest's own process: the decode runs in a child.
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=os.environ.copy())
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-4000:])
    assert done.stdout.startswith("ok ")


T0 = dt.datetime(2024, 1, 2, 9, 30)


def _result_file(path, rows):
    lines = ["datetime,strategy_portfolio_value,close"]
    for i in range(rows):
        stamp = (T0 + dt.timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M:%S")
        lines.append(f"\"['{stamp}', '{stamp}']\",\"[{1e6 + (i * 7919) % 1000}, {i % 13}.5]\","
                     f"\"[[1.0], [2.0]]\"")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


class _Ticker:
    """A host thread that counts its ticks, one a millisecond when it gets the interpreter."""

    def __init__(self):
        self.ticks = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            time.sleep(0.001)
            self.ticks += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def test_a_host_thread_runs_while_plot_pnl_reads_and_decodes(tmp_path, monkeypatch, capsys):
    # A window of three rows: nearly all of the call before the figure is made is reading and
    # decoding the file. The ticker may get one tick in as the figure function is entered (the
    # host can switch threads there), never two: more show that it ran while the file was read
    # and decoded.
    path = _result_file(tmp_path / "result.csv", 200_000)
    monkeypatch.setattr(webbrowser, "open", lambda *a, **k: True)
    real = P.make_subplots
    during = []
    for attempt in range(5):
        with _Ticker() as ticker:
            def make_subplots(*a, **k):
                during.append(ticker.ticks - start)
                return real(*a, **k)

            monkeypatch.setattr(P, "make_subplots", make_subplots)
            start = ticker.ticks
            P.plot_pnl(path, T0, T0 + dt.timedelta(minutes=2))
        if during[-1] >= 2:
            break
    assert during[-1] >= 2, during
    assert "Saved to" in capsys.readouterr().out
