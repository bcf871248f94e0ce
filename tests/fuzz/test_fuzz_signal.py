"""get_signal_from_action against the signal text written in plain Python over the host's literal
parser."""
from hypothesis import strategies as st

import fuzz_reference as ref
from fuzz_harness import corpus_test, expect_same, fuzz_test, literal_error, outcome, text_bytes
from fuzz_strategies import action_cells, literal_texts

import lumora_trader.plugins.analysis.performance as perf


def error(e):
    kind = literal_error(e)
    return (kind, e.args) if kind == "KeyError" else kind


def check(cell):
    native = outcome(perf.get_signal_from_action, cell, error=error)
    reference = outcome(ref.get_signal_from_action, cell, error=error)
    expect_same("signal", native, reference, text_bytes(cell))


test_signal_corpus = corpus_test("signal", check)
test_signal_fuzz = fuzz_test("signal", check,
                             st.one_of(action_cells(), action_cells(), action_cells(), literal_texts()))
