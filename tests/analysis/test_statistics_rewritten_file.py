"""calc_statistics and plot_pnl while another process starts the result file afresh (a restarted
run writing the same path): each call ends with a host error or a result, and the process lives on.

The race is a plain one: a child process empties the file and writes it back, over and over,
while another child runs the call on it a number of times, each call started on the whole
file. Both run as child processes, so a crash shows as a failed test and not as a dead test run.
"""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "statistics"))
import generate  # noqa: E402
import pytest  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402

# Big enough that every call spends a while among the file's bytes, small enough to stay quick.
ROWS = 10_000
CALLS = 25

REWRITER = """
import os, sys, time
path, stop = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    content = f.read()
deadline = time.monotonic() + 60  # bounded even when nobody stops it
while not os.path.exists(stop) and time.monotonic() < deadline:
    with open(path, "wb") as f:  # emptied, then written whole again
        f.write(content)
    time.sleep(0.003)
"""

# One call on the file at `path`: whether it finished with all that it makes.
CALLS_UNDER_TEST = {
    "calc_statistics": """
def call(path):
    cta = PerformanceCTA(instruments, path)
    cta.calc_statistics()
    return len(cta.strategy_metrics) == 23
""",
    "plot_pnl": """
def call(path):
    plot_pnl(path)
    return True
""",
}

CALLER = """
import contextlib, io, json, os, sys, time
from lumora_trader.plugins.analysis.performance import PerformanceCTA, plot_pnl
path, size, calls, instruments = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
exec(sys.argv[5])
outcomes = []
for _ in range(calls):
    # Each call starts on the whole file, so it reads it natively and the next emptying falls
    # inside the call.
    deadline = time.monotonic() + 5
    while os.stat(path).st_size != size and time.monotonic() < deadline:
        time.sleep(0.0002)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            outcomes.append(call(path))
    except Exception as e:  # the host error a changing file may give
        outcomes.append(type(e).__name__)
print(json.dumps(outcomes))
"""


def metrics_of(path, capsys):
    cta = perf.PerformanceCTA(generate.INSTRUMENTS, str(path))
    cta.calc_statistics()
    capsys.readouterr()
    return cta.strategy_metrics.to_dict(), [t[9] for t in cta.win_trades + cta.loss_trades]


@pytest.mark.parametrize("name", sorted(CALLS_UNDER_TEST))
def test_a_file_started_afresh_during_the_call_never_kills_the_process(name, tmp_path, capsys):
    path = tmp_path / "result.csv"
    generate.generate(ROWS, path)
    content = path.read_bytes()
    reference = metrics_of(path, capsys)

    stop = tmp_path / "stop"
    rewriter = subprocess.Popen([sys.executable, "-c", REWRITER, str(path), str(stop)])
    try:
        time.sleep(0.05)  # the rewriter is under way before the first call
        caller = subprocess.run(
            [sys.executable, "-c", CALLER, str(path), str(len(content)), str(CALLS), json.dumps(generate.INSTRUMENTS),
             CALLS_UNDER_TEST[name]],
            capture_output=True, text=True, timeout=300, env=os.environ.copy())
    finally:
        stop.touch()
        rewriter.wait(timeout=30)

    assert caller.returncode == 0, f"the calling process ended with {caller.returncode}:\n" \
                                   f"{caller.stderr[-3000:]}"
    outcomes = json.loads(caller.stdout.strip().splitlines()[-1])
    assert len(outcomes) == CALLS
    for outcome in outcomes:
        # A finished call leaves all it makes (the full metrics table); an error is one the host
        # raised for what it read, never one of the module's own making.
        assert outcome is True or (isinstance(outcome, str) and
                                 outcome not in ("SystemError", "RuntimeError")), outcomes

    # Once the file stands still again the same call reads it whole.
    path.write_bytes(content)
    assert metrics_of(path, capsys) == reference
