"""string_to_numbers against the host's literal parser with the rule that only a bare nan (a name
of its own, outside quoted texts) reads as None."""
import pytest
from hypothesis import strategies as st

import fuzz_reference as ref
from fuzz_harness import corpus_test, expect_same, fuzz_test, literal_error, outcome, text_bytes
from fuzz_strategies import literal_texts, scalars

import lumora_trader.plugins.analysis.performance as perf


def check(x):
    native = outcome(perf.string_to_numbers, x, error=literal_error)
    reference = outcome(ref.string_to_numbers, x, error=literal_error)
    expect_same("literal", native, reference, text_bytes(x if isinstance(x, str) else repr(x)))


test_literal_corpus = corpus_test("literal", check)


@pytest.mark.parametrize("text,expected", [
    ("['banana', nan]", ["banana", None]),
    ("['nan']", ["nan"]),
    ("[nan, nanx, 'a nan']", "not a literal"),
    ("{'nan': nan, \"nan\": (nan,)}", {"nan": (None,)}),
    ("r'nan' b'nan'", "not a literal"),
    ("rb'nan'", b"nan"),
])
def test_reference_reads_only_bare_nan(text, expected):
    # The reference itself, on cases whose answer is plain from the rule.
    got = outcome(ref.string_to_numbers, text, error=literal_error, result=lambda v: v)
    assert got[1] == expected


test_literal_fuzz = fuzz_test("literal", check,
                              st.one_of(literal_texts(), literal_texts(), scalars))
