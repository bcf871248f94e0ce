"""The build's promises: every deliverable loads by its dotted name from the staged tree, at most
once per process, with no complaint from its dependencies about how they were installed, and the
wheel carries exactly the compiled modules, built for the running interpreter."""
import importlib
import os
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

DELIVERABLES = [
    "lumora_trader.core.security",
    "lumora_trader.core.utility",
    "lumora_trader.gateways.cqg.wrapper.varnex",
    "lumora_trader.plugins.analysis.metrics",
    "lumora_trader.plugins.analysis.performance",
    "lumora_trader.plugins.sqlite3.db",
    "lumora_trader.plugins.telegram.bot",
]


def test_second_initialisation_is_refused():
    # A fresh process, so this test does not depend on what others loaded.
    code = (
        "import importlib, sys\n"
        "import lumora_trader.core.security\n"
        "del sys.modules['lumora_trader.core.security']\n"
        "try:\n"
        "    importlib.import_module('lumora_trader.core.security')\n"
        "except ImportError as e:\n"
        "    print('refused', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("refused module lumora_trader.core.security is already initialised")


@pytest.mark.skipif(not os.environ.get("LT_WHEEL_DIR"), reason="the wheel is built by scripts/test.sh")
def test_wheel_holds_every_deliverable_and_no_stand_in():
    wheels = sorted(Path(os.environ["LT_WHEEL_DIR"]).glob("*.whl"))
    assert len(wheels) == 1
    names = zipfile.ZipFile(wheels[0]).namelist()
    modules = {n.split(".cpython")[0].replace("/", ".") for n in names if n.endswith(".so")}
    assert modules == set(DELIVERABLES)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert all(n.endswith(suffix) for n in names if n.endswith(".so")), names
    python_tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    assert wheels[0].name.split("-")[2:4] == [python_tag, python_tag]
    assert not [n for n in names if n.endswith(".py")], "stand-ins must not ship in the wheel"


def test_every_deliverable_loads_cleanly_in_a_fresh_process():
    # The bot goes on line as it loads, so it loads against the stand-in Bot API of its tests.
    sys.path.insert(0, str(Path(__file__).resolve().parent / "telegram"))
    from bot_child import run_child

    result, completed = run_child(f"""
        import importlib
        for name in {DELIVERABLES[:-1]!r}:
            importlib.import_module(name)
        m = load()
        result["loaded"] = sorted(n for n in sys.modules if n in {DELIVERABLES!r})
    """)
    assert "load_error" not in result, result
    assert result["loaded"] == sorted(DELIVERABLES)
    assert "properly installed" not in completed.stderr
    assert "Traceback" not in completed.stderr, completed.stderr
