"""get_signal_from_action against the signal text written in plain Python over the host's literal
parser."""
import pytest
from hypothesis import given, strategies as st

import fuzz_reference as ref
from fuzz_harness import (corpus, corpus_ids, expect_same, fuzz_settings, literal_error, outcome,
                          read_text, run_for, text_bytes, time_limit)
from fuzz_strategies import action_cells, literal_texts

perf = pytest.importorskip("lumora_trader.plugins.analysis.performance")


def error(e):
    kind = literal_error(e)
    return (kind, e.args) if kind == "KeyError" else kind


def check(cell):
    native = outcome(perf.get_signal_from_action, cell, error=error)
    reference = outcome(ref.get_signal_from_action, cell, error=error)
    expect_same("signal", native, reference, text_bytes(cell))


@pytest.mark.parametrize("path", corpus("signal"), ids=corpus_ids(corpus("signal")))
def test_signal_corpus(path):
    check(read_text(path))


@time_limit("signal")
def test_signal_fuzz():
    def make(examples):
        @fuzz_settings(examples)
        @given(st.one_of(action_cells(), action_cells(), action_cells(), literal_texts()))
        def prop(cell):
            check(cell)
        return prop
    run_for("signal", make)
