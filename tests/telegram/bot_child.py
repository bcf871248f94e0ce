"""Runs one bot scenario in a fresh interpreter.

The bot module can be loaded once per process, so scenarios that need their own configuration (or
a failed load) run in a child. The child starts a fake Bot API server, points the chat library at
it, applies the configuration, runs the scenario body, closes whatever it started and reports a
JSON result on its last stdout line, plus the HTTP client the chat library used and the names of
any threads still alive at the end.
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

SUPPORT_DIR = Path(__file__).resolve().parent
TOKEN = "123456789:stand-in-token"

_PRELUDE = '''
import json, logging, sys, threading, time, traceback
{before}
sys.path.insert(0, {support!r})
from fake_bot_api import FakeBotApi, point_library_at
import lumora_trader_config as cfg

TOKEN = {token!r}
result = {{}}
api = None
mod = None

def load():
    """Imports the bot module; returns it, or records the error and returns None."""
    global mod
    import importlib
    try:
        mod = importlib.import_module("lumora_trader.plugins.telegram.bot")
        return mod
    except BaseException as exc:
        result["load_error"] = [type(exc).__module__ + "." + type(exc).__qualname__, str(exc),
                                "".join(traceback.format_exception(exc))]
        return None

def error_of(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except BaseException as exc:
        return [type(exc).__module__ + "." + type(exc).__qualname__, str(exc),
                "".join(traceback.format_exception(exc))]
    return None

# The set-up runs under the finally too: whatever it started is stopped when it fails half-way.
try:
    api = FakeBotApi(TOKEN).start()
    point_library_at(api.base_url)
    cfg.TELEGRAM_TOKEN = TOKEN
    cfg.TELEGRAM_CHAT_ID = 10001
'''

_EPILOGUE = '''
finally:
    try:
        if mod is not None and hasattr(mod, "bot"):
            mod.bot.close()
    finally:
        if api is not None:
            api.close()
            result["api_calls"] = api.calls
            result["sent"] = api.sent
        request = sys.modules.get("telegram.utils.request")
        result["http_client"] = getattr(getattr(request, "urllib3", None), "__name__", None)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and threading.active_count() > 1:
            time.sleep(0.05)
        result["threads"] = [t.name for t in threading.enumerate()
                             if t is not threading.main_thread()]
        sys.stdout.flush()
        print("\\nRESULT " + json.dumps(result, default=repr))
'''

# Code that makes the chat library use one HTTP client: it takes its bundled one when that
# imports and falls back on the standalone one otherwise.
HTTP_CLIENTS = {
    "bundled": "",
    "standalone": 'sys.modules["telegram.vendor.ptb_urllib3"] = None',
}


def run_child(body, config="", timeout=60, http_client="bundled"):
    """Runs `config` (before loading) and `body` in a child, the chat library using the HTTP
    client named by `http_client` (a key of HTTP_CLIENTS); returns (result, completed)."""
    code = (_PRELUDE.format(support=str(SUPPORT_DIR), token=TOKEN,
                            before=HTTP_CLIENTS[http_client])
            + textwrap.indent(textwrap.dedent(config), "    ")
            + "\n"
            + textwrap.indent(textwrap.dedent(body), "    ")
            + "\n    pass\n"
            + _EPILOGUE)
    env = dict(os.environ)
    for proxy in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
        env.pop(proxy, None)
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                               timeout=timeout, env=env)
    lines = [ln for ln in completed.stdout.splitlines() if ln.startswith("RESULT ")]
    assert completed.returncode == 0 and lines, (
        f"child failed ({completed.returncode}):\n{completed.stdout}\n{completed.stderr}")
    return json.loads(lines[-1][len("RESULT "):]), completed
