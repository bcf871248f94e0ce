"""Test set-up shared by every module's tests.

The modules are imported from the staged tree (built modules beside the stand-in host layer);
scripts/test.sh points PYTHONPATH at it. Run directly, pytest falls back to the release stage
built for the running interpreter's version.

A run must end when its tests end: a thread that a test or fixture started and never stopped (a
test server whose set-up failed half-way, say) would otherwise keep the interpreter alive at exit
for ever. Such threads are named at the end of the session, fail the run, and the process exits
without waiting for them.
"""
import os
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
# The build under test: its staged import tree, kernel test programs and scratch folders.
os.environ.setdefault(
    "LT_BUILD_DIR",
    str(ROOT / "build" / f"py{sys.version_info[0]}.{sys.version_info[1]}"
        / os.environ.get("LT_BUILD_KIND", "release")))
if not os.environ.get("PYTHONPATH"):
    stage = Path(os.environ["LT_BUILD_DIR"]) / "stage"
    sys.path.insert(0, str(stage))
    os.environ["PYTHONPATH"] = str(stage)  # for subprocesses that load a module afresh

# How long threads still winding down at the end of the session get before they count as left.
_GRACE_SECONDS = 5.0
# Set when threads were left running: the session's exit status.
_exit_status = pytest.StashKey[int]()


def _non_daemon_threads():
    main = threading.main_thread()
    return [t for t in threading.enumerate() if t is not main and not t.daemon and t.is_alive()]


def pytest_sessionfinish(session, exitstatus):
    deadline = time.monotonic() + _GRACE_SECONDS
    for t in _non_daemon_threads():
        t.join(max(0.0, deadline - time.monotonic()))
    left = _non_daemon_threads()
    if not left:
        return
    names = ", ".join(f"{t.name!r} ({getattr(t, '_target', None)!r})" for t in left)
    message = f"threads left running at the end of the session, not waited for: {names}"
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.section("threads left running", sep="=", red=True, bold=True)
        reporter.line(message, red=True)
    else:
        print(message, file=sys.stderr)
    if session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    session.config.stash[_exit_status] = int(session.exitstatus)


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    # The interpreter joins every non-daemon thread at exit; leave without that wait once the
    # other plugins have written their reports.
    status = config.stash.get(_exit_status, None)
    if status is not None:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
