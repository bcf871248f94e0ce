"""Loading the performance module and constructing PerformanceCTA."""
import ast
import collections
import json
import os
import pathlib
import subprocess
import sys
import typing

import numpy as np
import pandas as pd
import pytest

from lumora_trader.plugins.analysis import metrics as M
from lumora_trader.plugins.analysis import performance as P

MODULE = "lumora_trader.plugins.analysis.performance"

# What the load binds, in its order.
DEPENDENCIES = ["os", "ast", "List", "Dict", "Any", "datetime", "Path", "literal_eval", "pd", "np",
                "pyautogui", "px", "go", "offline", "make_subplots", "try_parsing_datetime",
                "percentile", "convert_time", "holding_period", "sharpe_ratio",
                "information_ratio", "modigliani_ratio", "rolling_maximum_drawdown"]

LABELS = ["sum", "count", "mean", "max", "min", "std"] + [
    f"percentile_{float(p)}" for p in (5, 10, 15, 20, 80, 85, 90, 95)]


def test_load_binds_dependencies_in_order_then_the_class():
    import datetime

    import plotly.express
    import plotly.graph_objects
    import plotly.offline
    import plotly.subplots

    from lumora_trader.core import utility

    names = [k for k in vars(P) if not k.startswith("__")]
    assert names[:len(DEPENDENCIES) + 1] == DEPENDENCIES + ["PerformanceCTA"]
    expected = {
        "os": os, "ast": ast, "List": typing.List, "Dict": typing.Dict, "Any": typing.Any,
        "datetime": datetime.datetime, "Path": pathlib.Path, "literal_eval": ast.literal_eval,
        "pd": pd, "np": np, "px": plotly.express, "go": plotly.graph_objects,
        "offline": plotly.offline, "make_subplots": plotly.subplots.make_subplots,
        "try_parsing_datetime": utility.try_parsing_datetime,
    }
    for name, value in expected.items():
        assert getattr(P, name) is value, name
    for name in DEPENDENCIES[16:]:
        assert getattr(P, name) is getattr(M, name), name


def _load(tmp_path, stand_in=None, before=""):
    """Loads the module in a fresh process, with an optional stand-in `pyautogui` on the path."""
    env = dict(os.environ)
    if stand_in is not None:
        (tmp_path / "pyautogui.py").write_text(stand_in)
        env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    code = (
        "import json, sys\n" + before +
        "try:\n"
        f"    import {MODULE} as P\n"
        "except BaseException as e:\n"
        f"    print(json.dumps({{'error': type(e).__name__, 'message': str(e),\n"
        f"                      'loaded': '{MODULE}' in sys.modules}}))\n"
        "else:\n"
        "    g = P.pyautogui\n"
        "    print(json.dumps({'pyautogui': None if g is None else g.size()}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("stand_in, before, expected", [
    # not installed
    (None, "sys.modules['pyautogui'] = None\n", {"pyautogui": None}),
    # installed but unusable here, as on a host without a display: absent as well
    ("raise KeyError('DISPLAY')\n", "", {"pyautogui": None}),
    ("class DisplayConnectionError(Exception): pass\nraise DisplayConnectionError(':0')\n", "",
     {"pyautogui": None}),
    # installed and usable
    ("def size():\n    return (1920, 1080)\n", "", {"pyautogui": [1920, 1080]}),
    # an interrupt during the import is not swallowed
    ("raise KeyboardInterrupt\n", "",
     {"error": "KeyboardInterrupt", "message": "", "loaded": False}),
])
def test_optional_desktop_automation_package(tmp_path, stand_in, before, expected):
    assert _load(tmp_path, stand_in, before) == expected


def test_load_fails_without_try_parsing_datetime(tmp_path):
    before = ("import types\n"
              "sys.modules['lumora_trader.core.utility'] = types.ModuleType('lumora_trader.core.utility')\n")
    assert _load(tmp_path, before=before) == {
        "error": "ImportError",
        "message": "cannot import name 'try_parsing_datetime' from 'lumora_trader.core.utility' "
                   "(unknown location)",
        "loaded": False,
    }


def test_class_shape():
    cls = P.PerformanceCTA
    assert cls.__bases__ == (object,) and cls.__module__ == MODULE
    assert cls.__doc__ == "Performance of CTA strategies"
    assert "metrics" in vars(cls) and "__init__" in vars(cls)
    assert not hasattr(cls, "__slots__")


@pytest.mark.filterwarnings("ignore::FutureWarning")  # pandas' note on handing it np.std
def test_metrics_label_the_rows_of_a_profit_aggregation():
    metrics = P.PerformanceCTA.metrics
    assert metrics[:5] == ["sum", "count", "mean", "max", "min"] and metrics[5] is np.std
    got = pd.Series([1.0, -2.0, 4.0]).agg(metrics)
    assert list(got.index) == LABELS
    assert got.iloc[:5].tolist() == [3.0, 3, 1.0, 4.0, -2.0]
    quantiles = [pd.Series([1.0, -2.0, 4.0]).quantile(p / 100) for p in (5, 10, 15, 20, 80, 85, 90, 95)]
    assert got.iloc[6:].tolist() == pytest.approx(quantiles)
    assert got["percentile_5.0"] == pytest.approx(-1.7)


def test_instances_share_the_metrics_list():
    a = P.PerformanceCTA({}, "a.csv")
    b = P.PerformanceCTA({}, "b.csv")
    assert a.metrics is b.metrics is P.PerformanceCTA.metrics


def test_constructor_stores_both_arguments_as_given(tmp_path):
    instruments = {"security": {"gw": ["HK.00700"]}, "lot": {"gw": [100]},
                   "commission": {"gw": [0.0]}, "slippage": {"gw": [0.0]}}
    path = str(tmp_path / "no_such_dir" / "result.csv")  # nothing is opened yet
    for perf in (P.PerformanceCTA(instruments, path),
                 P.PerformanceCTA(result_path=path, instruments=instruments)):
        assert list(vars(perf).items()) == [("instruments", instruments), ("result_path", path)]
        assert perf.instruments is instruments


class Text(str):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((None, "result.csv"), {}, "Argument 'instruments' has incorrect type (expected dict, got NoneType)"),
    ((collections.OrderedDict(), "result.csv"), {},
     "Argument 'instruments' has incorrect type (expected dict, got collections.OrderedDict)"),
    (({}, pathlib.Path("result.csv")), {},
     "Argument 'result_path' has incorrect type (expected str, got PosixPath)"),
    (({}, Text("result.csv")), {}, "Argument 'result_path' has incorrect type (expected str, got Text)"),
    (({}, None), {}, "Argument 'result_path' has incorrect type (expected str, got NoneType)"),
    ((None, None), {}, "Argument 'instruments' has incorrect type (expected dict, got NoneType)"),
    (({},), {}, "__init__() takes exactly 3 positional arguments (2 given)"),
    (({}, "a", "b"), {}, "__init__() takes exactly 3 positional arguments (4 given)"),
    ((), {}, "__init__() takes exactly 3 positional arguments (1 given)"),
    (({}, "a"), {"path": "b"}, "__init__() got an unexpected keyword argument 'path'"),
    (({},), {"instruments": {}}, "__init__() got multiple values for keyword argument 'instruments'"),
])
def test_constructor_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        P.PerformanceCTA(*args, **kwargs)
    assert str(info.value) == message


def test_a_refused_construction_stores_nothing():
    perf = P.PerformanceCTA.__new__(P.PerformanceCTA)
    with pytest.raises(TypeError):
        P.PerformanceCTA.__init__(perf, {}, None)
    assert vars(perf) == {}
