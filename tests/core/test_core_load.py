"""Loading the utility module: its names and what it needs."""
import os
import subprocess
import sys

from lumora_trader.core import utility


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=60)


def test_definitions_in_load_order():
    names = [n for n in vars(utility) if not n.startswith("__")]
    defined = [n for n in names if n not in ("timer", "Time", "dt_formats", "dt_fallback_formats")]
    assert defined == [
        "BlockingDict", "DefaultQueue", "timeit", "safe_call", "try_parsing_datetime",
        "cast_value", "get_kline_dfield_from_seconds", "run_function", "is_trading_time",
        "read_row_from_csv"]


def test_load_fails_without_func_timeout():
    out = run("import sys; sys.modules['func_timeout'] = None\n"
              "try:\n    import lumora_trader.core.utility\n"
              "except ImportError as e:\n    print('import error')\n")
    assert out.stdout == "import error\n", out.stderr


def test_second_initialisation_is_refused():
    out = run("import sys, importlib\n"
              "import lumora_trader.core.utility\n"
              "del sys.modules['lumora_trader.core.utility']\n"
              "try:\n    importlib.import_module('lumora_trader.core.utility')\n"
              "except ImportError as e:\n    print('refused')\n")
    assert out.stdout == "refused\n", out.stderr
