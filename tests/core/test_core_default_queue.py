"""DefaultQueue: defaults instead of Empty, silent drops instead of Full, unless asked."""
import queue
import time

import pytest

from lumora_trader.core.utility import DefaultQueue


def test_empty_queue_gives_defaults():
    q = DefaultQueue()
    assert q.get(False) is None
    assert q.get(block=False, default_item="d") == "d"
    assert q.get(False, 5, "now") == "now"  # the time-out is ignored when not blocking
    with pytest.raises(queue.Empty) as err:
        q.get(False, raise_error=True)
    assert err.value.args == () and type(err.value.__context__) is queue.Empty
    assert err.value.__context__ is not err.value


@pytest.mark.parametrize("timeout,least", [(0.3, 0.28), (1, 0.98)])
def test_get_waits_its_timeout(timeout, least):
    q = DefaultQueue()
    start = time.monotonic()
    assert q.get(timeout=timeout, default_item="late") == "late"
    assert least <= time.monotonic() - start < least + 1


def test_full_queue_drops_or_raises():
    q = DefaultQueue(1)
    q.put("first")
    assert q.put("second", False) is None
    with pytest.raises(queue.Full) as err:
        q.put("second", block=False, raise_error=True)
    assert err.value.args == () and type(err.value.__context__) is queue.Full
    assert q.full() and q.qsize() == 1
    assert q.get() == "first" and q.empty()


def test_unbounded_queue_keeps_order_and_never_drops():
    q = DefaultQueue()
    for i in range(100):
        q.put(i, False)
    assert not q.full() and q.qsize() == 100
    assert [q.get(False) for _ in range(100)] == list(range(100))


def test_none_item_looks_like_the_default():
    q = DefaultQueue()
    q.put(None)
    assert q.get(False) is None and q.empty()


def test_constructor_arguments_go_to_the_host_queue():
    q = DefaultQueue(maxsize=2)
    assert type(q._queue) is queue.Queue and q._queue.maxsize == 2
    with pytest.raises(TypeError):
        DefaultQueue(1, 2)
    assert DefaultQueue.__doc__ == "Default Queue returns a default value if not available"


@pytest.mark.parametrize("call", [lambda q: q.get(True, "1"), lambda q: q.put(1, True, [1])])
def test_timeout_of_wrong_kind(call):
    q = DefaultQueue()
    with pytest.raises(TypeError, match=r"^Argument 'timeout' has incorrect type \(expected float"):
        call(q)
    assert q.empty()


def test_negative_timeout_is_the_host_queues_error():
    with pytest.raises(ValueError, match="non-negative"):
        DefaultQueue().get(True, -1)


def test_block_takes_truth_value():
    q = DefaultQueue()
    start = time.monotonic()
    assert q.get([], 5, "x") == "x"  # an empty list is false: no wait
    assert time.monotonic() - start < 0.5


def test_argument_count_errors():
    with pytest.raises(TypeError, match=r"^DefaultQueue.qsize\(\) takes 1 positional argument but 2 were given$"):
        DefaultQueue().qsize(1)
    with pytest.raises(TypeError, match=r"^DefaultQueue.put\(\) missing 1 required positional argument: 'item'$"):
        DefaultQueue().put()
