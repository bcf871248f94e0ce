"""Argument binding shared by every module: bad calls fail with the host's own texts, in the host's
order, checked against the same signature written in Python."""
import pytest

from lumora_trader.core.utility import DefaultQueue


class Reference:
    """The pure-Python twin of DefaultQueue.get's signature, named so its qualname matches."""


def _get(self, block=True, timeout=None, default_item=None, raise_error=False):
    return default_item


Reference.get = _get
_get.__qualname__ = "DefaultQueue.get"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((False, None, 1, 2, 3), {}),                    # too many positional
        ((False, None, 1, 2, 3), {"bogus": 1}),          # bad keyword wins over the count
        ((False, None, 1, 2, 3), {"block": True}),       # duplicate wins over the count
        ((False,), {"block": True}),                     # duplicate
        ((), {"nope": 1}),                               # unknown keyword
    ],
)
def test_bad_calls_fail_like_the_host(args, kwargs):
    with pytest.raises(TypeError) as expected:
        Reference().get(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        DefaultQueue().get(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_a_number_with_only_an_integer_conversion_is_a_float_argument():
    class Seconds:
        def __int__(self):
            return 0

    assert DefaultQueue().get(False, Seconds(), "default") == "default"


def test_a_value_that_is_no_number_is_refused_by_name():
    with pytest.raises(TypeError, match=r"^Argument 'timeout' has incorrect type \(expected float, got str\)$"):
        DefaultQueue().get(False, "1")
