"""The build's promises: every deliverable loads by its dotted name from the staged tree, at most
once per process, with no complaint from its dependencies about how they were installed, and the
wheel carries exactly the compiled modules, built for the running interpreter, and installed with
pip into a new environment it brings everything the modules need: both the pinned releases and the
newest ones its ranges allow."""
import importlib
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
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


# Loads every deliverable from the installed wheel, the bot against the stand-in Bot API, stops
# what the bot started and reports where each module came from on its last stdout line.
_LOAD_FROM_INSTALL = """
import importlib, json, sys, threading, time
sys.path.insert(0, {support!r})
from fake_bot_api import FakeBotApi, point_library_at
import lumora_trader_config as cfg

result = {{"files": {{}}}}
api = FakeBotApi({token!r}).start()
bot = None
try:
    point_library_at(api.base_url)
    cfg.TELEGRAM_TOKEN = {token!r}
    for name in {deliverables!r}:
        result["files"][name] = importlib.import_module(name).__file__
    bot = sys.modules["lumora_trader.plugins.telegram.bot"].bot
    api.wait_calls("getUpdates")
finally:
    if bot is not None:
        bot.close()
    api.close()
    result["api_calls"] = sorted(set(api.calls))
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and threading.active_count() > 1:
        time.sleep(0.05)
    result["threads"] = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    print("RESULT " + json.dumps(result))
"""


# Two ways into a new environment: with the project's pins as constraints, so the run repeats; and
# as a user installs it, the wheel alone, which takes the newest releases its ranges allow, so a
# release that breaks a module within those ranges shows here before a user meets it.
INSTALLS = {
    "pinned": ["-c", ROOT / "requirements.txt"],
    "newest": [],
}


@pytest.mark.skipif(not os.environ.get("LT_WHEEL_DIR"), reason="the wheel is built by scripts/test.sh")
@pytest.mark.skipif(os.environ.get("LT_BUILD_KIND") == "asan",
                    reason="the wheel is a release build: the release run installs it")
@pytest.mark.timeout(600)  # a cold package cache downloads the libraries first
@pytest.mark.parametrize("install_args", list(INSTALLS.values()), ids=list(INSTALLS))
def test_wheel_installed_in_a_new_environment_loads_every_deliverable(tmp_path, install_args):
    wheel, = Path(os.environ["LT_WHEEL_DIR"]).glob("*.whl")
    # The children get none of this run's import path or sanitizer preloads.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "LD_PRELOAD", "ASAN_", "UBSAN_", "VIRTUAL_ENV"))}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"

    def run(*cmd, timeout=300, env=env):
        done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, env=env,
                              cwd=tmp_path, timeout=timeout)
        assert done.returncode == 0, f"{cmd} failed:\n{done.stdout}\n{done.stderr}"
        return done

    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv)
    python = venv / "bin" / "python"
    # Plain pip from the package index, the pip the new environment comes with.
    run(python, "-m", "pip", "install", "-q", wheel, *install_args)
    site = Path(run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])")
                .stdout.strip())
    # The framework's packages around the modules, as the host installs them.
    shutil.copytree(ROOT / "host", site, dirs_exist_ok=True)

    code = _LOAD_FROM_INSTALL.format(support=str(ROOT / "tests" / "telegram"),
                                     token="123456789:stand-in-token", deliverables=DELIVERABLES)
    # The chat library must reach the stand-in on this machine directly, not through a proxy.
    local = {k: v for k, v in env.items() if k.lower() not in ("http_proxy", "https_proxy")}
    done = run(python, "-I", "-c", textwrap.dedent(code), timeout=120, env=local)
    line, = [ln for ln in done.stdout.splitlines() if ln.startswith("RESULT ")]
    result = json.loads(line[len("RESULT "):])
    assert sorted(result["files"]) == sorted(DELIVERABLES)
    outside = {n: f for n, f in result["files"].items()
               if site.resolve() not in Path(f).resolve().parents}
    assert outside == {}, "modules loaded from outside the installed wheel"
    assert "getUpdates" in result["api_calls"]
    assert result["threads"] == []
    assert "properly installed" not in done.stderr
    assert "Traceback" not in done.stderr, done.stderr
