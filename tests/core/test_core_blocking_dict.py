"""BlockingDict: waiting readers, the shared iteration cursor, one overall deadline for get."""
import threading
import time

import pytest

from lumora_trader.core.utility import BlockingDict


def later(delay, fn, *args):
    t = threading.Timer(delay, fn, args)
    t.daemon = True
    t.start()
    return t


def in_thread(fn, *args):
    box = {}

    def run():
        box["result"] = fn(*args)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


@pytest.fixture
def ab():
    d = BlockingDict()
    d.put(1, "a")
    d.put(2, "b")
    return d


def test_new_dictionary():
    d = BlockingDict()
    assert d.queue == {} and d.count == 0
    assert type(d.cv) is threading.Condition
    assert list(d) == [] and d.count == 0
    assert BlockingDict.__doc__ == "Blocking dict can be used to store orders and deals in the gateway"
    assert BlockingDict.__bases__ == (object,)


def test_two_loops_and_get_keep_entries(ab):
    assert list(ab) == [1, 2]
    assert list(ab) == [1, 2]
    assert ab.get(1) == "a"
    assert ab.queue == {1: "a", 2: "b"}


def test_get_times_out_with_default(ab):
    start = time.monotonic()
    assert ab.get(3, 0.3, "cc") == "cc"
    assert 0.28 <= time.monotonic() - start < 2


@pytest.mark.parametrize("timeout", [0, -1, 0.0])
def test_get_without_time_returns_at_once(ab, timeout):
    start = time.monotonic()
    assert ab.get(3, timeout, default_item="d") == "d"
    assert ab.get(key=1, timeout=timeout) == "a"
    assert time.monotonic() - start < 0.1


def test_get_without_timeout_waits_only_for_its_key():
    d = BlockingDict()
    t, box = in_thread(d.get, "k")
    later(0.05, d.put, "other", 1)
    time.sleep(0.15)
    assert t.is_alive()  # woken by the other key, waiting again
    d.put("k", "v")
    t.join(2)
    assert box["result"] == "v"


def test_get_keeps_one_deadline_while_other_keys_arrive():
    d = BlockingDict()
    stop = threading.Event()

    def stream():
        i = 0
        while not stop.wait(0.05):
            d.put(("other", i), i)
            i += 1

    threading.Thread(target=stream, daemon=True).start()
    try:
        start = time.monotonic()
        assert d.get("k", 0.3, "late") == "late"
        assert 0.28 <= time.monotonic() - start < 0.6
        later(0.15, d.put, "k", "v")
        start = time.monotonic()
        assert d.get("k", 0.3, "late") == "v"
        assert time.monotonic() - start < 0.3
    finally:
        stop.set()


def test_pop_takes_newest_key_and_waits_when_empty():
    d = BlockingDict()
    d.put(1, 10)
    d.put(2, 20)
    d.put(1, 30)
    assert d.pop() == (2, 20)
    assert d.pop() == (1, 30)
    t, box = in_thread(d.pop)
    time.sleep(0.1)
    assert t.is_alive()
    d.put("x", "y")
    t.join(2)
    assert box["result"] == ("x", "y")


def test_loop_left_early_resumes_where_it_stopped():
    d = BlockingDict()
    for k in "abc":
        d.put(k, k.upper())
    for k in d:
        break
    assert d.count == 1
    assert list(d) == ["b", "c"]
    assert list(d) == ["a", "b", "c"]


def test_key_put_during_a_pass_comes_in_that_pass(ab):
    seen = []
    for k in ab:
        seen.append(k)
        if k == 1:
            ab.put(3, "c")
    assert seen == [1, 2, 3]


def test_removal_past_the_cursor_keeps_failing_until_refilled():
    d = BlockingDict()
    for k in "abc":
        d.put(k, 0)
    it = iter(d)
    next(it), next(it)
    del d.queue["a"], d.queue["b"]
    for _ in range(2):
        with pytest.raises(IndexError):
            next(it)
    assert d.count == 4
    for k in "wxyz":
        d.put(k, 0)
    assert next(it) == "z"  # the cursor, now 5, points at the fifth key
    with pytest.raises(StopIteration):
        next(it)
    assert d.count == 0


def test_timeout_of_wrong_kind_is_refused_before_waiting(ab):
    with pytest.raises(TypeError) as err:
        ab.get(1, "1")
    assert str(err.value) == "Argument 'timeout' has incorrect type (expected float, got str)"


def test_lock_is_released_when_an_error_passes():
    d = BlockingDict()
    with pytest.raises(TypeError):
        d.get([], 0.1)  # unhashable key
    t, box = in_thread(d.put, "k", 1)
    t.join(2)
    assert not t.is_alive() and d.queue == {"k": 1}


def test_waits_release_the_gil():
    d = BlockingDict()
    t, box = in_thread(d.get, "k", 5)
    # The main thread keeps running Python code while the reader waits.
    deadline = time.monotonic() + 0.2
    spins = 0
    while time.monotonic() < deadline:
        spins += 1
    d.put("k", spins)
    t.join(2)
    assert box["result"] == spins > 1000


@pytest.mark.parametrize("call,message", [
    (lambda d: d.put(1), "BlockingDict.put() missing 1 required positional argument: 'value'"),
    (lambda d: d.pop(1), "BlockingDict.pop() takes 1 positional argument but 2 were given"),
    (lambda d: d.get(1, 0, None, 4), "BlockingDict.get() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda d: BlockingDict(1), "BlockingDict.__init__() takes 1 positional argument but 2 were given"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call(BlockingDict())
    assert str(err.value) == message


def test_nested_loops_share_the_cursor():
    d = BlockingDict()
    for k in "abc":
        d.put(k, 0)
    outer = iter(d)
    assert next(outer) == "a"
    assert list(d) == ["b", "c"]  # the inner loop goes on with the outer pass and ends it
    assert d.count == 0
    assert next(outer) == "a"  # so the outer loop starts a new pass


def test_removing_a_key_before_the_cursor_skips_one():
    d = BlockingDict()
    for k in "abcd":
        d.put(k, 0)
    it = iter(d)
    assert [next(it), next(it)] == ["a", "b"]
    del d.queue["a"]
    assert list(it) == ["d"]  # "c" moved to where the cursor already was
    assert d.count == 0
