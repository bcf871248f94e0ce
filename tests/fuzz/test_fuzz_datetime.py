"""try_parsing_datetime against the host's strptime tried in the order of the module's tables."""
from datetime import datetime

import pytest
from hypothesis import strategies as st

import fuzz_reference as ref
from fuzz_harness import corpus_test, expect_same, fuzz_test, outcome, text_bytes
from fuzz_strategies import datetime_texts, plain_text

import lumora_trader.core.utility as utility  # noqa: E402

DEFAULT = datetime(1999, 12, 31, 23, 59, 58)


def exact(value):
    # The very default object, or a date-time without zone and of the host's own type.
    if value is DEFAULT:
        return "default"
    return (type(value).__name__, repr(value), value.tzinfo, value.fold)


def check(text, default=DEFAULT):
    def reference(t, d):
        return ref.try_parsing_datetime(t, utility.dt_formats, utility.dt_fallback_formats, d)
    error = lambda e: (type(e).__name__, str(e))  # noqa: E731 - the messages are promised too
    native = outcome(utility.try_parsing_datetime, text, default, error=error, result=exact)
    expected = outcome(reference, text, default, error=error, result=exact)
    expect_same("datetime", native, expected, text_bytes(text))


test_datetime_corpus = corpus_test("datetime", check)
test_datetime_fuzz = fuzz_test(
    "datetime", check, st.one_of(datetime_texts(), datetime_texts(), plain_text(12)),
    st.sampled_from([DEFAULT, DEFAULT, DEFAULT, "not a date-time"]))
