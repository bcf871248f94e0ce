"""timeit, safe_call, run_function and cast_value."""
import functools
import gc
import inspect
import sys
import time
import weakref

import pytest

from lumora_trader.core import utility
from lumora_trader.core.utility import cast_value, run_function, safe_call, timeit


def fails(x):
    """Raises."""
    raise ValueError(x)


def test_safe_call_returns_the_error_and_timeit_raises_it(capsys):
    err = safe_call(fails)(3)
    assert type(err) is ValueError and err.args == (3,)
    assert err.__traceback__ is not None
    with pytest.raises(ValueError):
        timeit(fails)(3)
    assert capsys.readouterr().out == ""


def test_safe_call_none_result_and_plain_results():
    assert safe_call(lambda: None)() is None
    assert safe_call(lambda *a, **k: (a, k))(1, 2, z=3) == ((1, 2), {"z": 3})


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_safe_call_lets_non_ordinary_errors_through(error):
    def stop():
        raise error()

    with pytest.raises(error):
        safe_call(stop)()


class Bridge:
    """A class that wraps its methods while it is defined, as the bridge does."""

    def __init__(self):
        self.calls = []

    @safe_call
    def unsubscribe(self, code):
        self.calls.append(code)
        return utility.get_kline_dfield_from_seconds(code)

    @timeit
    def load(self, n, *, scale=1):
        self.calls.append(n)
        return n * scale


def test_wrapped_methods_bind_to_the_instance(capsys):
    b = Bridge()
    assert b.unsubscribe(60) == "K_1M"
    err = b.unsubscribe("sixty")  # wrong declared kind: the type error comes back
    assert type(err) is TypeError and "Argument 'time_step'" in str(err)
    assert b.load(4, scale=2) == 8
    assert b.calls == [60, "sixty", 4]
    assert capsys.readouterr().out.startswith("load Elapsed time: ")


@pytest.mark.parametrize("decorator", [timeit, safe_call])
def test_wrappers_take_over_the_wrapped_functions_identity(decorator):
    def original(a: int) -> str:
        """Help text."""

    original.tag = "kept"
    w = decorator(original)
    assert inspect.isfunction(w)
    assert (w.__name__, w.__doc__, w.__module__, w.__qualname__) == (
        "original", "Help text.", __name__, original.__qualname__)
    assert w.__annotations__ == {"a": int, "return": str}
    assert w.tag == "kept" and w.__wrapped__ is original
    assert decorator(original) is not w


def test_timeit_line_uses_the_module_timer(monkeypatch, capsys):
    readings = iter([10.0, 11.2346])
    monkeypatch.setattr(utility, "timer", lambda: next(readings))

    def load():
        return "done"

    assert timeit(load)() == "done"
    assert capsys.readouterr().out == "load Elapsed time: 1.235 seconds\n"


def test_timeit_short_call_prints_zero(monkeypatch, capsys):
    readings = iter([5.0, 5.0004])
    monkeypatch.setattr(utility, "timer", lambda: next(readings))
    timeit(lambda: None)()
    assert capsys.readouterr().out == "<lambda> Elapsed time: 0.000 seconds\n"


def test_timeit_on_nameless_callable_fails_after_the_call(capsys):
    calls = []
    wrapped = timeit(functools.partial(calls.append, 1))
    with pytest.raises(AttributeError):
        wrapped()
    assert calls == [1] and capsys.readouterr().out == ""


def test_timer_and_time_aliases():
    import datetime
    import timeit as host_timeit

    assert utility.timer is host_timeit.default_timer
    assert utility.Time is datetime.time


def test_run_function_result_timeout_and_errors():
    assert run_function(lambda a, b=0: a + b, (1,), {"b": 2}, 2, "default") == 3
    start = time.monotonic()
    assert run_function(time.sleep, (2,), {}, 0.2, "default") == "default"
    assert time.monotonic() - start < 1.5

    def missing():
        return {}["k"]

    with pytest.raises(KeyError):
        run_function(missing, (), {}, 2, "default")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'default_value'"):
        run_function(missing, (), {}, 2)


@pytest.mark.parametrize("args,kwargs,expected", [
    ((5, 5, 0), {}, 0),
    ((5, 6, 0), {}, 5),
    ((None,), {}, None),
    ((1, True, "then"), {}, "then"),
    ((0.0,), {"if_": 0, "then": "zero"}, "zero"),
])
def test_cast_value(args, kwargs, expected):
    assert cast_value(*args, **kwargs) == expected


def test_cast_value_returns_the_very_objects():
    value, then = [1], object()
    assert cast_value(value, [2], then) is value
    assert cast_value(value, [1], then) is then


def test_cast_value_comparison_errors_pass_through():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("ambiguous")

    class Weird:
        def __eq__(self, other):
            return NoTruth()

    with pytest.raises(RuntimeError, match="ambiguous"):
        cast_value(Weird(), 1)


# Wrappers made and dropped at run time, as a strategy that wraps a callable per tick does.
SOAK_WRAPPERS = 20_000


class _Target:
    def method(self, x):
        return x


def _heap_type_refcounts():
    return {id(t): (t, sys.getrefcount(t)) for t in gc.get_objects() if isinstance(t, type)}


@pytest.mark.parametrize("decorator", [timeit, safe_call])
@pytest.mark.parametrize("target", ["function", "bound method", "lambda"])
def test_wrappers_made_and_dropped_leave_nothing_behind(decorator, target, capsys):
    def function(x):
        return x

    wrapped = {"function": function, "bound method": _Target().method,
               "lambda": lambda x: x}[target]

    def soak(n):
        for i in range(n):
            assert decorator(wrapped)(i) == i
        capsys.readouterr()  # timeit's lines

    soak(100)  # first-use caches settle before measuring
    gc.collect()
    types_before = _heap_type_refcounts()
    blocks_before = sys.getallocatedblocks()  # 0 throughout when the host allocator is off
    soak(SOAK_WRAPPERS)
    gc.collect()
    blocks_grown = sys.getallocatedblocks() - blocks_before
    # Every instance holds its type: a type whose count grew with the soak has lost instances.
    grown = {t.__qualname__: sys.getrefcount(t) - before
             for t, before in types_before.values()
             if sys.getrefcount(t) - before > SOAK_WRAPPERS // 10}
    assert grown == {}
    assert blocks_grown < SOAK_WRAPPERS // 10


@pytest.mark.parametrize("decorator", [timeit, safe_call])
def test_wrapper_reached_again_through_its_function_is_collected(decorator, capsys):
    # A recursive function wrapped in place refers back to its wrapper: a cycle through the
    # wrapper's native part, which the collector must see through.
    def make():
        def countdown(n):
            return n if n == 0 else wrapper(n - 1)

        wrapper = decorator(countdown)
        assert wrapper(3) == 0
        return weakref.ref(countdown)

    ref = make()
    capsys.readouterr()
    gc.collect()
    assert ref() is None
