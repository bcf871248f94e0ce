"""Shared machinery of the differential fuzzers: time budget, corpus, outcome comparison.

Every target pits a native function against a plain-Python reading of the same input (the host's
own parsers) and fails on any difference, crash or hang. The default run is bounded so that the
whole fuzz suite costs about a minute per build; LT_FUZZ_SECONDS raises the budget for long runs.

Environment:
    LT_FUZZ_SECONDS  total seconds of generated cases over all targets (default 60; with 0 each
                     target still runs one small round)
    LT_FUZZ_DB       folder of hypothesis' example database, which replays earlier failures first
                     (default build/<kind>/hypothesis/fuzz-db; "off": none)
    LT_FUZZ_SHRINK_SECONDS  at most this long spent making a failing case smaller (default 30)
    LT_FUZZ_FOUND    folder where the smallest failing input of a run is written
                     (default build/fuzz-found); copy it into corpus/<target>/ once understood
"""
import contextlib
import hashlib
import io
import math
import os
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st
from hypothesis.control import current_build_context
from hypothesis.database import DirectoryBasedExampleDatabase
from hypothesis.internal.conjecture import engine as _engine

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
CORPUS = HERE / "corpus"

TOTAL_SECONDS = float(os.environ.get("LT_FUZZ_SECONDS", "60"))
# The result-file target is the slowest per case and covers the most code, so it gets the most.
SHARES = {"result_file": 0.25, "result_cell": 0.15, "literal": 0.15, "datetime": 0.15,
          "signal": 0.15, "csv_row": 0.15}

# A failing case found late in a bounded run must still be reported within the test's time limit.
_engine.MAX_SHRINKING_SECONDS = int(os.environ.get("LT_FUZZ_SHRINK_SECONDS", "30"))


def _database():
    where = os.environ.get("LT_FUZZ_DB", str(Path(os.environ["LT_BUILD_DIR"]) / "hypothesis" / "fuzz-db"))
    return None if where == "off" else DirectoryBasedExampleDatabase(where)


DATABASE = _database()


# Round k of a target runs from seed LT_FUZZ_SEED + k (0 by default), so the bounded run of the test
# command explores the same cases on every machine and a failure there can be replayed;
# LT_FUZZ_SEED=random explores afresh on every run (for the longer runs).
_SEED = os.environ.get("LT_FUZZ_SEED", "0")


def run_for(target, make_test):
    """Runs `make_test(max_examples)()` (a hypothesis test) in rounds until the target's share of
    the budget is spent. Rounds are sized from the measured cost of a case, so the run ends close
    to its budget on slow (sanitizer) builds as on fast ones; at least one round always runs."""
    budget = TOTAL_SECONDS * SHARES[target]
    begin = time.monotonic()
    end = begin + budget
    examples, cases, rounds = 10, 0, 0
    while True:
        started = time.monotonic()
        test = make_test(examples)
        if _SEED != "random":
            test = seed(int(_SEED) + rounds)(test)
        test()
        rounds += 1
        cases += examples
        now = time.monotonic()
        left = end - now
        if left <= 0:
            print(f"{target}: {cases} generated cases in {now - begin:.1f} s")
            return
        per_case = max((now - started) / examples, 1e-4)
        examples = int(min(2000, max(5, left / per_case)))


def time_limit(target):
    """The test's hang limit: its budget, the longest shrinking, and room for a slow round."""
    return pytest.mark.timeout(int(TOTAL_SECONDS * SHARES[target]) + _engine.MAX_SHRINKING_SECONDS
                               + 240)


def fuzz_settings(max_examples):
    return settings(max_examples=max_examples, deadline=None, database=DATABASE,
                    phases=[Phase.reuse, Phase.generate, Phase.shrink], print_blob=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])


def corpus_test(target, check, read=None):
    """A test that replays every stored input of `target` through `check`."""
    paths = corpus(target)

    @pytest.mark.parametrize("path", paths, ids=[p.name for p in paths])
    def test(path):
        check(*(read or (lambda p: (read_text(p),)))(path))
    return test


def fuzz_test(target, check, *strategies):
    """A test that feeds `check` generated arguments until the target's budget is spent."""
    @time_limit(target)
    def test():
        def make(examples):
            @fuzz_settings(examples)
            @given(st.tuples(*strategies))
            def prop(args):
                check(*args)
            return prop
        run_for(target, make)
    return test


def corpus(target):
    """The stored inputs of a target, replayed before any generated case."""
    folder = CORPUS / target
    return sorted(p for p in folder.iterdir() if p.is_file()) if folder.is_dir() else []


def read_text(path):
    # Lone surrogates are stored as their three-byte forms so that every host text fits a file.
    return path.read_bytes().decode("utf-8", "surrogatepass")


def text_bytes(text):
    return text.encode("utf-8", "surrogatepass")


def save_found(target, data, suffix):
    """Keeps the input of the final (smallest) failing case where a developer can pick it up."""
    try:
        final = current_build_context().is_final
    except Exception:  # noqa: BLE001 - outside a hypothesis run (corpus replay): nothing to keep
        return None
    if not final:
        return None
    folder = Path(os.environ.get("LT_FUZZ_FOUND", str(ROOT / "build" / "fuzz-found"))) / target
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / (hashlib.sha1(data).hexdigest()[:16] + suffix)
    path.write_bytes(data)
    print(f"failing input kept as {path}")
    return path


def expect_same(target, native, reference, data, suffix=".txt"):
    if native != reference:
        save_found(target, data, suffix)
    assert native == reference


def canon(value):
    """A comparable form of a decoded value: exact types, NaN equal to NaN, sets in a fixed order."""
    t = type(value)
    if t in (list, tuple):
        return (t.__name__, tuple(canon(v) for v in value))
    if t is dict:
        return ("dict", tuple((canon(k), canon(v)) for k, v in value.items()))
    if t in (set, frozenset):
        return (t.__name__, tuple(sorted((canon(v) for v in value), key=repr)))
    if t is float and math.isnan(value):
        return ("float", "nan")
    if t is float or t is complex:
        return (t.__name__, repr(value))  # keeps -0.0 apart from 0.0
    return (t.__name__, value)


def literal_error(e):
    """Error classes as a caller of the literal parser tells them apart: any value or syntax error
    means 'not a literal' (which of the two depends on how far the text parses)."""
    if isinstance(e, (ValueError, SyntaxError)):
        return "not a literal"
    return type(e).__name__


def outcome(fn, *args, error=lambda e: type(e).__name__, result=canon):
    """("ok", result, printed) or ("error", error class, printed) of one call."""
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            value = fn(*args)
    except Exception as e:  # noqa: BLE001 - the outcome under comparison is the error itself
        return ("error", error(e), out.getvalue())
    return ("ok", result(value), out.getvalue())
