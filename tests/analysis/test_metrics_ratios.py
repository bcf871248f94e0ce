"""Ratios and drawdown of the metrics module against hand-computed values and pandas itself."""
import math

import numpy as np
import pandas as pd
import pytest

from lumora_trader.plugins.analysis import metrics as M

NAN = float("nan")


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def test_module_binds_its_dependencies_then_the_functions_in_order():
    import datetime

    names = [k for k in vars(M) if not k.startswith("__")]
    assert names == ["datetime", "np", "pd", "convert_time", "holding_period", "percentile",
                     "sharpe_ratio", "information_ratio", "modigliani_ratio",
                     "rolling_maximum_drawdown"]
    assert M.datetime is datetime.datetime and M.np is np and M.pd is pd


R = pd.Series([0.5, 1.0, 1.5])  # mean 1.0, sample standard deviation 0.5


@pytest.mark.parametrize("returns, days, expected", [
    (R, 4, 4.0),                                    # 2 * 1.0 / 0.5
    (pd.Series([0.5, NAN, 1.0, 1.5]), 4, 4.0),      # missing values skipped
    (R, 252.9, math.sqrt(252) * 2.0),               # cut toward zero
    (R, True, 2.0),                                 # a boolean counts as one period
    (pd.Series([-0.5, -1.0, -1.5]), 9, -6.0),
    (pd.Series([0.5, 0.5, 0.5]), 252, NAN),         # zero volatility
    (pd.Series([1.0]), 252, NAN),                   # one value: NaN volatility
    (pd.Series([], dtype=float), 252, NAN),
    (pd.Series([1, 2, 3]), 4, 4.0),                 # integer series (host path)
    (np.array([0.5, 1.0, 1.5]), 4, 2.0 / math.sqrt(1 / 6)),  # an array's own std(): divisor n
])
def test_sharpe_ratio(returns, days, expected):
    got = M.sharpe_ratio(returns, days)
    assert isinstance(got, float)
    assert same(got, pytest.approx(expected)) if not math.isnan(expected) else math.isnan(got)


def test_sharpe_ratio_defaults_to_252_periods_and_takes_keywords():
    assert M.sharpe_ratio(returns=R) == pytest.approx(math.sqrt(252) * 2.0)
    assert M.sharpe_ratio(R, days=4) == pytest.approx(4.0)


@pytest.mark.parametrize("returns, benchmark, days, expected", [
    (pd.Series([1.0, 2.0, 3.0]), R, 4, 4.0),        # difference 0.5, 1.0, 1.5
    (R, R, 252, NAN),                               # identical series: zero volatility
    # different indexes align on labels; unmatched labels give NaN and are skipped
    (pd.Series([9.0, 1.5, 2.5, 3.5], index=[0, 1, 2, 3]),
     pd.Series([1.0, 1.5, 2.0, 7.0], index=[1, 2, 3, 4]), 4, 4.0),
    (pd.Series([1.0, 2.0, 3.0], index=["a", "b", "c"]),
     pd.Series([1.5, 1.0, 0.5], index=["c", "b", "a"]), 4, 4.0),
    (pd.Series([1.0, 2.0, 3.0]), 0.5, 1, 1.5),      # a scalar benchmark
])
def test_information_ratio(returns, benchmark, days, expected):
    got = M.information_ratio(returns, benchmark, days)
    assert math.isnan(got) if math.isnan(expected) else got == pytest.approx(expected)


@pytest.mark.parametrize("returns, benchmark, days, expected", [
    # annualised Sharpe 4.0 times the benchmark's annualised volatility 1.0 * sqrt(4)
    (R, pd.Series([1.0, 2.0, 3.0]), 4, 8.0),
    # days reaches the square root unconverted: sqrt(2.25) = 1.5 -> 3.0 * 1.5
    (R, pd.Series([1.0, 2.0, 3.0]), 2.25, 4.5),
    (R, pd.Series([2.0, 2.0, 2.0]), 4, 0.0),        # constant benchmark: 0, not NaN
    (pd.Series([0.5, 0.5, 0.5]), None, 4, NAN),     # zero volatility: benchmark not looked at
    (pd.Series([1, 2, 3]), pd.Series([1, 2, 3]), 4, 8.0),  # integer series (host path)
    (R, np.array([1.0, 2.0, 3.0]), 4, 4.0 * math.sqrt(2 / 3) * 2),  # array's std(): divisor n
])
def test_modigliani_ratio(returns, benchmark, days, expected):
    got = M.modigliani_ratio(returns, benchmark, days)
    assert math.isnan(got) if math.isnan(expected) else got == pytest.approx(expected)


def test_modigliani_days_goes_to_numpy_as_given():
    with pytest.raises(TypeError):
        M.modigliani_ratio(R, R, "252")


# The zero-volatility rule is an exact comparison, so the native reductions must give pandas'
# own numbers bit for bit: on a constant 0.1 series pandas' mean is not exactly 0.1 and the
# volatility is tiny but not zero.
def _reference_sharpe(s, days=252):
    vol = s.std()
    return NAN if vol == 0 else float(np.sqrt(days) * s.mean() / vol)


def _series(n, seed, nan_every=0, scale=0.01, offset=0.0):
    values = np.random.default_rng(seed).standard_normal(n) * scale + offset
    if nan_every:
        values[::nan_every] = np.nan
    return pd.Series(values)


@pytest.mark.parametrize("series", [
    pd.Series([0.1, 0.1, 0.1]),
    pd.Series([0.1] * 1000),
    _series(7, 1), _series(9, 2), _series(129, 3, nan_every=5), _series(1000, 4, offset=3.0),
    _series(8193, 5, nan_every=11), _series(40000, 6, scale=1e5),
    _series(300, 7)[::2], _series(40000, 8, nan_every=13)[::3],  # strided values
    _series(1000, 9)[::-1], _series(1000, 10, nan_every=3)[::-1],  # reversed (host path)
])
def test_native_reductions_match_pandas_exactly(series):
    assert same(M.sharpe_ratio(series), _reference_sharpe(series))
    bench = series * 0.5 + 0.001
    diff = series - bench
    assert same(M.information_ratio(series, bench), _reference_sharpe(diff))


def _outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        return ("error", type(e), str(e))


def test_ratios_take_pandas_reductions_when_it_uses_its_accelerator(monkeypatch):
    # With pandas switched to reduce through its optional accelerator, its standard deviation is
    # no longer NumPy's two-pass one: the ratios must then be pandas' own (here, with the
    # accelerator switched on but not installed, pandas' own failure).
    nanops = pytest.importorskip("pandas.core.nanops")
    monkeypatch.setattr(nanops, "_USE_BOTTLENECK", True)
    series = _series(1000, 11)
    got, want = _outcome(lambda: M.sharpe_ratio(series)), _outcome(lambda: _reference_sharpe(series))
    if want[0] == "error":
        assert got == want
    else:
        assert got[0] == "ok" and same(got[1], want[1])


def test_ratios_leave_their_arguments_alone():
    s = pd.Series([0.5, NAN, 1.5], name="r")
    b = pd.Series([0.1, 0.2, 0.4])
    before = (s.copy(), b.copy())
    M.sharpe_ratio(s), M.information_ratio(s, b), M.modigliani_ratio(s, b)
    pd.testing.assert_series_equal(s, before[0])
    pd.testing.assert_series_equal(b, before[1])


@pytest.mark.parametrize("call, message", [
    (lambda: M.sharpe_ratio(R, "252"),
     "Argument 'days' has incorrect type (expected int, got str)"),
    (lambda: M.sharpe_ratio(R, None),
     "Argument 'days' has incorrect type (expected int, got NoneType)"),
    (lambda: M.information_ratio(R, R, days="x"),
     "Argument 'days' has incorrect type (expected int, got str)"),
    (lambda: M.rolling_maximum_drawdown([1.0], "2"),
     "Argument 'window' has incorrect type (expected int, got str)"),
    (lambda: M.sharpe_ratio(),
     "sharpe_ratio() takes at least 1 positional argument (0 given)"),
    (lambda: M.sharpe_ratio(R, 1, 2),
     "sharpe_ratio() takes at most 2 positional arguments (3 given)"),
    (lambda: M.information_ratio(R),
     "information_ratio() takes at least 2 positional arguments (1 given)"),
    (lambda: M.modigliani_ratio(R, R, 4, 5),
     "modigliani_ratio() takes at most 3 positional arguments (4 given)"),
    (lambda: M.rolling_maximum_drawdown(),
     "rolling_maximum_drawdown() takes at least 1 positional argument (0 given)"),
    (lambda: M.sharpe_ratio(R, period=4),
     "sharpe_ratio() got an unexpected keyword argument 'period'"),
    # a keyword the host accepts, lone surrogate included, is named in the host's words
    (lambda: M.sharpe_ratio(R, **{"\udcff": 4}),
     "sharpe_ratio() got an unexpected keyword argument '\udcff'"),
    (lambda: M.convert_time(**{"\udcff": "09:30"}),
     "convert_time() got an unexpected keyword argument '\udcff'"),
    (lambda: M.percentile(5)(**{"\udcff": R}),
     "percentile_() got an unexpected keyword argument '\udcff'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("values, window, expected", [
    ([100, 120, 90, 130], 252, [0.0, 0.0, -0.25, -0.25]),
    # a drawdown older than the window no longer shows
    ([100, 75, 90, 95, 96], 2, [0.0, -0.25, -0.25, 0.0, 0.0]),
    ([100.0], 252, [0.0]),
    ([100, 80, 60, 90], 1, [0.0, 0.0, 0.0, 0.0]),   # each row is its own peak
    ([100, 120, 90, 130], 2.7, [0.0, 0.0, -0.25, -0.25]),  # window cut toward zero
    # a missing value keeps its row but is skipped by the rolling extremes
    ([100, np.nan, 50, 100], 3, [0.0, 0.0, -0.5, -0.5]),
    ([np.nan, 100, 50], 2, [NAN, 0.0, -0.5]),
    (np.array([10.0, 5.0, 20.0, 15.0]), 252, [0.0, -0.5, -0.5, -0.5]),
    ([True, False, True], 252, [0.0, -1.0, -1.0]),
    ([100.0, np.inf, 50.0], 2, [0.0, 0.0, 0.0]),
    ([], 252, []),
])
def test_rolling_maximum_drawdown(values, window, expected):
    got = M.rolling_maximum_drawdown(values, window)
    assert isinstance(got, pd.Series) and got.name == "pv" and got.dtype == np.float64
    assert list(got.index) == list(range(len(expected)))
    np.testing.assert_array_equal(got.to_numpy(), np.array(expected, dtype=float))


def test_drawdown_keeps_a_series_index_and_leaves_the_series_alone():
    index = pd.date_range("2024-01-01", periods=4, freq="D")
    pv = pd.Series([100.0, 120.0, 90.0, 130.0], index=index, name="equity")
    got = M.rolling_maximum_drawdown(pv)
    assert got.index.equals(index) and got.name == "pv"
    assert pv.name == "equity" and pv.tolist() == [100.0, 120.0, 90.0, 130.0]


def _reference_drawdown(values, window):
    col = pd.Series(values, name="pv").to_frame()["pv"]
    roll_max = col.rolling(window, min_periods=1).max()
    return (col / roll_max - 1.0).rolling(window, min_periods=1).min()


@pytest.mark.parametrize("window", [1, 2, 5, 252])
def test_drawdown_matches_pandas_rolling(window):
    rng = np.random.default_rng(window)
    values = 100 * np.cumprod(1 + rng.standard_normal(600) * 0.02)
    values[rng.integers(0, 600, 40)] = np.nan
    values[100:110] = np.nan  # a stretch longer than small windows
    values[200] = 0.0         # a zero peak divides as pandas does
    values[300] = np.inf      # pandas' rolling extremes skip infinite values like missing ones
    values[400] = -np.inf
    pd.testing.assert_series_equal(M.rolling_maximum_drawdown(values, window),
                                   _reference_drawdown(values, window))


def test_drawdown_of_other_dtypes_goes_through_pandas():
    from decimal import Decimal

    got = M.rolling_maximum_drawdown(pd.Series([100, 50], dtype=object))
    assert got.dtype == np.float64 and got.tolist() == [0.0, -0.5]
    with pytest.raises(TypeError):  # pandas cannot divide Decimal by float
        M.rolling_maximum_drawdown(pd.Series([Decimal(100), Decimal(50)]))
    with pytest.raises(ValueError):  # pandas refuses a zero window
        M.rolling_maximum_drawdown([1.0, 2.0], 0)
