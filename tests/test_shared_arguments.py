"""Argument binding shared by every module: bad calls fail with the host's own texts, in the host's
order, checked against the same signature written in Python."""
import pytest

from lumora_trader.core.utility import BlockingDict, DefaultQueue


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
        ((), {"\udc80": 1}),                             # unknown keyword holding a lone surrogate
        ((False,), {"\udc80": 1, "block": True}),        # duplicate reported after a bad keyword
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


@pytest.mark.parametrize("cls", [BlockingDict, DefaultQueue])
def test_native_initialisers_carry_their_own_name(cls):
    assert cls.__init__.__name__ == "__init__"
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'self'$"):
        cls.__init__()


def test_extra_initialiser_arguments_reach_the_queue_in_order():
    queue = DefaultQueue(1)
    queue.put("a")
    queue.put("b", block=False)  # dropped: the queue holds one item
    assert queue.qsize() == 1
    with pytest.raises(TypeError, match=r"^Queue.__init__\(\) got an unexpected keyword argument 'x\udc80'$"):
        DefaultQueue(**{"x\udc80": 1})
